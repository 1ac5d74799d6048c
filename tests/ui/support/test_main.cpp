// Runs the window tests inside one QApplication on Qt's offscreen platform. With
// --render-tabs=FOLDER it instead renders every tab of a fresh window to PNG files there.
#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <cstring>

#include <gtest/gtest.h>

#include "support/render_tabs.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    tavrin::ui::apply_theme(application);
    tavrin::ui::install_qt_translations(application);
    for (int i = 1; i < argc; ++i) {
        constexpr const char* LAPTOP = "--render-laptop=";
        if (std::strncmp(argv[i], LAPTOP, std::strlen(LAPTOP)) == 0) {
            return tavrin::testing::render_laptop_tabs(QString::fromLocal8Bit(argv[i] + std::strlen(LAPTOP)),
                                                       1366, 688);
        }
        constexpr const char* OPTION = "--render-tabs=";
        if (std::strncmp(argv[i], OPTION, std::strlen(OPTION)) == 0) {
            return tavrin::testing::render_tabs(QString::fromLocal8Bit(argv[i] + std::strlen(OPTION)));
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
