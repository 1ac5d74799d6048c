/*
 * Drives real windows through typical work and saves what they look like as PNG files. Both
 * functions set up temporary paths and a scripted desktop, act through the window's own methods,
 * let the event loop run until a state is reached, then grab the widget. Settings that point at a
 * provider are replaced before the work that uses them begins. The first picture that cannot be
 * saved ends the run with 1. Waits have time limits and do not fail, so a stuck job shows up in
 * its picture, not in the result.
 */
#include "support/render_tabs.h"

#include <functional>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>

#include "app/config.h"
#include "app/paths.h"
#include "support/fake_provider.h"
#include "support/scripted_platform.h"
#include "support/temp_dir.h"
#include "ui/ai_media_generator_app.h"

namespace tavrin::testing {

// Works in stages: every tab of an untouched window, then a second window that serves, generates a
// page and chats, first with an unreachable provider and then with a fake one.
int render_tabs(const QString& folder) {
    TempDir base;
    // One temporary folder serves for all three paths, so the run does not touch the user's own
    // files. It is declared before the windows and therefore destroyed after them.
    AppPaths paths{RunKind::development, base.path(), base.path(), base.path()};
    set_app_paths(paths);
    QDir().mkpath(folder);
    ui::WorkbenchEnvironment environment;
    environment.platform = std::make_shared<ScriptedPlatform>();
    ui::AIMediaGeneratorApp window(environment);
    window.show();
    for (int index = 0; index < window.tabs->count(); ++index) {
        window.tabs->setCurrentIndex(index);
        QApplication::processEvents();
        // File numbers start at 1 while tab indexes start at 0, so index 0 becomes tab_1.png.
        const auto file = QDir(folder).filePath(QString("tab_%1.png").arg(index + 1));
        if (!window.grab().save(file)) return 1;
    }

    // A few states worth a look: a running server with its code and projector view, a page
    // being generated, and a chat whose provider cannot be reached.
    const auto save = [&folder](QWidget& widget, const QString& name) {
        // Pending events are handled first, because a change just made to the widget may not have
        // been laid out yet.
        QApplication::processEvents();
        return widget.grab().save(QDir(folder).filePath(name));
    };
    auto settings = current_settings();
    // Port 1 on loopback is expected to have no listener, so a request fails quickly without
    // leaving the machine. The general address and the one for text are both changed.
    settings.base_url = settings.text.base_url = "http://127.0.0.1:1/v1";
    replace_settings(settings);
    // The copy shares the scripted platform through its shared pointer, so both windows record
    // into the same object. Only the server options differ.
    ui::WorkbenchEnvironment serving = environment;
    serving.server_options.bind_address = "127.0.0.1";
    serving.server_options.http_port = 0;
    serving.server_options.teacher_port = 0;
    serving.server_options.start_https = false;
    ui::AIMediaGeneratorApp running(serving);
    running.show();
    running.start_web_server(true);
    running.tabs->setCurrentIndex(4);
    if (!save(running, "state_serving.png")) return 1;
    running.show_projector_view();
    // Without a projector view the picture is skipped and the run goes on. Only a failed save
    // counts as an error.
    if (running.projector_view() && !save(*running.projector_view(), "state_projector.png")) return 1;
    if (running.projector_view()) running.projector_view()->close();

    running.tabs->setCurrentIndex(0);
    running.web_prompt_input->setPlainText("一个课堂小测验");
    running.use_ai_for_web();
    if (!save(running, "state_page_job.png")) return 1;
    // The picture shows the job under way, so it is not awaited. It is cancelled here before the
    // chat begins.
    running.cancel_job(ui::JobTab::web);

    running.tabs->setCurrentIndex(3);
    running.ai_input->setText("你好");
    running.send_ai_message();
    QElapsedTimer clock;
    clock.start();
    // Waits at most 20 seconds for the chat to end, handling events in slices of up to 20 ms. The
    // window only progresses while events are processed, so a plain sleep would not do.
    while (running.job_running(ui::JobTab::chat) && clock.elapsed() < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!save(running, "state_chat_failure.png")) return 1;
    // The clock still counts from the start of the chat, so this wait ends at 30 seconds in total.
    // It lets old workers finish before the settings change under them.
    while (running.running_workers() > 0 && clock.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);

    // A Markdown answer with formulas and code half written, then complete.
    FakeProvider provider;
    settings.base_url = settings.text.base_url = provider.base_url();
    replace_settings(settings);
    running.clear_chat();
    running.ai_input->setText("勾股定理是什么？ [[markdown]] [[hold]] [[slow:20]]");
    running.send_ai_message();
    clock.restart();
    // The word appears once the code part of the answer has begun. The reply is still held back at
    // that point, so the picture catches it half written.
    while (!running.chat_display->toPlainText().contains("import") && clock.elapsed() < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!save(running, "state_chat_streaming.png")) return 1;
    provider.release_held();
    while (running.job_running(ui::JobTab::chat) && clock.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!save(running, "state_chat_done.png")) return 1;
    // The provider is declared after the window and so is destroyed before it. Workers get time to
    // finish first, as they may still be talking to it.
    while (running.running_workers() > 0 && clock.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    running.stop_web_server();
    return 0;
}

// Takes one window through a page, a conversion, a picture, a video and a chat in turn. Each job
// is awaited before the next one starts, apart from the stop halfway through the video for a
// picture of its progress.
int render_laptop_tabs(const QString& folder, int width, int height) {
    TempDir base;
    AppPaths paths{RunKind::development, base.path(), base.path(), base.path()};
    set_app_paths(paths);
    QDir().mkpath(folder);
    FakeProvider provider;
    provider.set_polls_until_complete(2);
    auto settings = current_settings();
    // The loop goes over pointers so that the settings themselves are changed and not copies. The
    // general address and key are set separately below.
    for (auto* service : {&settings.text, &settings.image, &settings.video, &settings.vision}) {
        service->base_url = provider.base_url();
        service->api_key = "test-key";
    }
    settings.base_url = provider.base_url();
    settings.api_key = "test-key";
    replace_settings(settings);

    ui::WorkbenchEnvironment environment;
    environment.platform = std::make_shared<ScriptedPlatform>();
    environment.server_options.bind_address = "127.0.0.1";
    environment.server_options.http_port = 0;
    environment.server_options.start_https = false;
    // A short interval keeps the simulated video job from slowing down the run.
    environment.video_poll_interval_ms = 50;
    ui::AIMediaGeneratorApp window(environment);
    window.resize(width, height);
    window.show();
    QElapsedTimer clock;
    clock.start();
    // All steps share one clock, so the 60 seconds are a budget for the whole run and not for each
    // wait. Once it is used up, every later wait returns at once.
    const auto settle = [&](const std::function<bool()>& done) {
        while (!done() && clock.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    const auto save = [&](int tab, const QString& name) {
        window.tabs->setCurrentIndex(tab);
        // Several rounds are run because handling one event can post another, for instance a new
        // layout after the tab changes.
        for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
        return window.grab().save(QDir(folder).filePath(name));
    };
    window.start_web_server(true);

    window.web_prompt_input->setPlainText(
        "做一个“分数的加减法”随堂小测，5道选择题，学生填写姓名后提交，提交后显示得分。");
    window.use_ai_for_web();
    settle([&] { return !window.job_running(ui::JobTab::web); });
    if (!save(0, "laptop_1_web.png")) return 1;

    const auto page =
        base.write("page/index.html",
                   "<html><head><style>body{color:red}</style><script>var a=1;</script></head>"
                   "<body><p>你好</p><img src=\"data:image/png;base64,iVBORw0KGgo=\"></body></html>");
    window.web2local_url_var->setText(QString::fromStdString(path_to_utf8(page)));
    window.run_web2local_conversion();
    // The conversion is not awaited through job_running(). Its button being enabled again is the
    // sign that it has ended.
    settle([&] { return window.web2local_convert_btn->isEnabled(); });
    if (!save(1, "laptop_2_web2local.png")) return 1;

    window.text_input->setPlainText("一只在荷叶上休息的青蛙，水彩画风格");
    window.generate_image();
    settle([&] { return !window.job_running(ui::JobTab::media); });
    if (!save(2, "laptop_3_media_picture.png")) return 1;
    window.text_input->setPlainText("海浪拍打礁石，慢镜头 [[video-polls:6]]");
    window.generate_video();
    // The maximum is checked as well, since the value means percent only on a scale of 100. The
    // picture is taken from the half-way mark on.
    settle([&] { return window.media_progress->maximum() == 100 && window.media_progress->value() >= 50; });
    if (!save(2, "laptop_3b_media_video_progress.png")) return 1;
    settle([&] { return !window.job_running(ui::JobTab::media); });

    window.ai_input->setText("勾股定理是什么？ [[markdown]]");
    window.send_ai_message();
    settle([&] { return !window.job_running(ui::JobTab::chat); });
    if (!save(3, "laptop_4_chat.png")) return 1;

    if (!save(4, "laptop_5_publish.png")) return 1;
    // All workers must be done before the server stops and the locals go. The provider is declared
    // before the window here, so it outlives it.
    settle([&] { return window.running_workers() == 0; });
    window.stop_web_server();
    if (!save(0, "laptop_6_web_after_stop.png")) return 1;
    return 0;
}

}  // namespace tavrin::testing
