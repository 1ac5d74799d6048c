// The window's look: the Fusion style standing in for the "clam" theme, and the fonts the
// window names, each with CJK and colour-emoji fall-backs so Chinese text and emoji render
// where the named family is not installed.
#pragma once

#include <QFont>
#include <QString>

class QApplication;
class QWidget;

namespace tavrin::ui {

// "微软雅黑" at the given point size, with fall-backs.
QFont ui_font(int point_size, bool bold = false);
// "Consolas" at the given point size, with monospace and CJK fall-backs.
QFont log_font(int point_size);

// Fusion style, the application font with fall-backs, and 1.2 pixels per point.
void apply_theme(QApplication& application);

// Loads Qt's own Chinese translations (qtbase_zh_CN), so that standard buttons and dialogs
// read 确定/取消/是/否. False when the translation files are not installed.
bool install_qt_translations(QApplication& application);

// The width of `characters` characters of the widget's font (the width of "0", as entry widths
// are counted), plus room for an entry's frame.
int width_in_characters(const QWidget* widget, int characters);

// Sets a widget's text colour by name ("green", "blue", "red", "orange", "gray").
void set_text_colour(QWidget* widget, const QString& colour);
// The colour a widget's text was last given by set_text_colour.
QString text_colour(const QWidget* widget);

}  // namespace tavrin::ui
