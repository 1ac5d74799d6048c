#include "support/render_tabs.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTabWidget>
#include <QTextEdit>

#include "app/config.h"
#include "app/paths.h"
#include "support/fake_provider.h"
#include "support/scripted_platform.h"
#include "support/temp_dir.h"
#include "ui/ai_media_generator_app.h"

namespace tavrin::testing {

int render_tabs(const QString& folder) {
    TempDir base;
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
        const auto file = QDir(folder).filePath(QString("tab_%1.png").arg(index + 1));
        if (!window.grab().save(file)) return 1;
    }

    // A few states worth a look: a running server with its code and projector view, a page
    // being generated, and a chat whose provider cannot be reached.
    const auto save = [&folder](QWidget& widget, const QString& name) {
        QApplication::processEvents();
        return widget.grab().save(QDir(folder).filePath(name));
    };
    auto settings = current_settings();
    settings.base_url = settings.text.base_url = "http://127.0.0.1:1/v1";
    replace_settings(settings);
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
    if (running.projector_view() && !save(*running.projector_view(), "state_projector.png")) return 1;
    if (running.projector_view()) running.projector_view()->close();

    running.tabs->setCurrentIndex(0);
    running.web_prompt_input->setPlainText("一个课堂小测验");
    running.use_ai_for_web();
    if (!save(running, "state_page_job.png")) return 1;
    running.cancel_job(ui::JobTab::web);

    running.tabs->setCurrentIndex(3);
    running.ai_input->setText("你好");
    running.send_ai_message();
    QElapsedTimer clock;
    clock.start();
    while (running.job_running(ui::JobTab::chat) && clock.elapsed() < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!save(running, "state_chat_failure.png")) return 1;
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
    while (!running.chat_display->toPlainText().contains("import") && clock.elapsed() < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!save(running, "state_chat_streaming.png")) return 1;
    provider.release_held();
    while (running.job_running(ui::JobTab::chat) && clock.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!save(running, "state_chat_done.png")) return 1;
    while (running.running_workers() > 0 && clock.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    running.stop_web_server();
    return 0;
}

}  // namespace tavrin::testing
