/*
 * Builds the window's fonts, applies the application-wide style and translations, and colours
 * text. One shared fall-back list ends each family list, and a widget's colour is kept as a
 * property beside its style sheet so that it can be read back.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QStyleFactory>
#include <QTranslator>
#include <QWidget>

namespace tavrin::ui {

namespace {

const QStringList FALLBACK_FAMILIES = {"Noto Sans CJK SC", "WenQuanYi Micro Hei", "Noto Color Emoji"};

}  // namespace

QFont ui_font(int point_size, bool bold) {
    QFont font;
    font.setFamilies(QStringList{"微软雅黑", "Microsoft YaHei"} + FALLBACK_FAMILIES);
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

QFont log_font(int point_size) {
    QFont font;
    font.setFamilies(QStringList{"Consolas", "DejaVu Sans Mono", "Noto Sans Mono CJK SC"} +
                     FALLBACK_FAMILIES);
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(point_size);
    return font;
}

void apply_theme(QApplication& application) {
    if (auto* fusion = QStyleFactory::create("Fusion")) application.setStyle(fusion);
    QFont font = application.font();
    // The current family stays first, so the fall-backs serve only characters it lacks.
    font.setFamilies(QStringList{font.family()} + FALLBACK_FAMILIES);
    application.setFont(font);
}

bool install_qt_translations(QApplication& application) {
    // Qt does not copy an installed translator, so the application owns it and keeps it alive;
    // after a failed load it is deleted at once.
    auto* translator = new QTranslator(&application);
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), "qtbase", "_",
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QApplication::installTranslator(translator);
}

int width_in_characters(const QWidget* widget, int characters) {
    // Five characters with a "0" 8 pixels wide give 8 * 5 + 10 = 50 pixels.
    return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * characters + 10;
}

void set_text_colour(QWidget* widget, const QString& colour) {
    widget->setProperty("tavrinColour", colour);
    widget->setStyleSheet("color: " + colour + ";");
}

QString text_colour(const QWidget* widget) { return widget->property("tavrinColour").toString(); }

}  // namespace tavrin::ui
