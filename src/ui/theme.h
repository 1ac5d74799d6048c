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

// Sets a widget's text colour by name ("green", "blue", "red", "orange", "gray").
void set_text_colour(QWidget* widget, const QString& colour);
// The colour a widget's text was last given by set_text_colour.
QString text_colour(const QWidget* widget);

}  // namespace tavrin::ui
