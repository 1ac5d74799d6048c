// tavrin: the teacher's workbench. Fixes the paths, reads the settings, restores the shipped
// files, shows the window and starts the classroom web server half a second later.
#include <csignal>
#include <iostream>

#include <QApplication>
#include <QTimer>

#include "assembly/classroom_server.h"
#include "app/console.h"
#include "ui/ai_media_generator_app.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Before the window: paths, settings and restoration.
    try {
        tavrin::prepare_application(std::nullopt);
    } catch (const std::exception& error) {
        std::cerr << "[ERROR] " << error.what() << "\n";
        return 1;
    }
    QApplication application(argc, argv);
    // Ties the window to the menu entry, so that task bars show the entry's icon and name.
    QGuiApplication::setDesktopFileName("org.tavrin.Tavrin");
    tavrin::ui::apply_theme(application);
    if (!tavrin::ui::install_qt_translations(application))
        tavrin::console_line("[WARNING] 未找到 Qt 中文翻译（qt6-translations-l10n），标准按钮将显示英文");

    tavrin::ui::WorkbenchEnvironment environment;
    tavrin::ui::AIMediaGeneratorApp window(environment);
    window.show();
    QTimer::singleShot(500, &window, [&window] { window.auto_start_server(); });
    return application.exec();
}
