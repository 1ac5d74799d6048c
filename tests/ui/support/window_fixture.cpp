/*
 * Points the application's paths at a temporary folder, prepares the environment a workbench
 * window is built from, and takes the window down again. SetUp does not build the window:
 * create_window() does so later from `environment`, so a test can change it in between. wait_for()
 * runs the event loop by hand, and TearDown relies on it too. The provider variant also swaps the
 * process-wide settings.
 */
#include "support/window_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>

#include "app/paths.h"

namespace tavrin::testing {

void WindowTest::SetUp() {
    AppPaths paths;
    paths.kind = RunKind::development;
    paths.base_dir = base.path();
    paths.resource_dir = base.path();
    paths.executable_dir = base.path();
    set_app_paths(paths);
    std::filesystem::create_directories(courseware());
    environment.platform = platform;
    environment.server_options.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free port.
    environment.server_options.http_port = 0;
    environment.server_options.teacher_port = 0;
    environment.server_options.start_https = false;
    environment.video_poll_interval_ms = 10;
}

void WindowTest::create_window() { window = std::make_unique<ui::AIMediaGeneratorApp>(environment); }

void WindowTest::TearDown() {
    // Workers must have ended before the window they belong to is destroyed.
    if (window) wait_for([this] { return window->running_workers() == 0; });
    window.reset();
    QApplication::processEvents();
}

void ProviderWindowTest::SetUp() {
    WindowTest::SetUp();
    saved_settings = current_settings();
    Settings settings = saved_settings;
    for (auto* service : {&settings.text, &settings.image, &settings.video, &settings.vision}) {
        service->base_url = provider.base_url();
        service->api_key = "test-key";
    }
    settings.base_url = provider.base_url();
    settings.api_key = "test-key";
    replace_settings(settings);
}

void ProviderWindowTest::TearDown() {
    // The window goes first, so it is gone before the settings change back.
    WindowTest::TearDown();
    replace_settings(saved_settings);
}

void WindowTest::wait_for(const std::function<bool()>& done) {
    // A limit only against hanging forever; nothing here measures speed.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60000) {
            ADD_FAILURE() << "the window did not reach the expected state";
            return;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

std::filesystem::path WindowTest::courseware() const {
    return base.path() / path_from_utf8(COURSEWARE_DIR_NAME);
}

// The prefix is 4 characters long, so "状态: 测试" gives "测试".
QString status_text(const QLabel* label) { return label->text().mid(QString("状态: ").size()); }

QString status_text(const ui::AIMediaGeneratorApp& window) { return status_text(window.web_status_label); }

}  // namespace tavrin::testing
