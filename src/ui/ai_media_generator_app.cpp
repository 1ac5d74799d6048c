#include "ui/ai_media_generator_app.h"

#include <thread>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/console.h"
#include "app/paths.h"
#include "ui/link_label.h"
#include "ui/theme.h"

namespace tavrin::ui {

AIMediaGeneratorApp::AIMediaGeneratorApp(WorkbenchEnvironment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
    platform_ = environment_.platform;
    if (!platform_) platform_ = std::make_shared<QtDesktopPlatform>(this);
    setWindowTitle(WINDOW_TITLE);
    resize(800, 650);
    audio_devices_ = environment_.audio_devices ? environment_.audio_devices : speech::portaudio_devices();
    api_client_ = core::make_ai_client();
    recorder_ = std::make_shared<speech::AudioRecorder>(audio_devices_);
    feature_extractor_ = std::make_shared<speech::VoiceFeatureExtractor>();
    server_ = std::make_unique<ClassroomServer>(app_paths(), api_client_);
    // Page addresses name the configured port (a test server on port 0 still names 8000).
    if (environment_.server_options.http_port != 0) http_port_ = environment_.server_options.http_port;
    setup_ui();
}

AIMediaGeneratorApp::~AIMediaGeneratorApp() {
    *alive_ = false;
    if (is_recording_) recorder_->stop_recording();
    if (server_ && server_->running()) server_->stop();
}

void AIMediaGeneratorApp::setup_ui() {
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(10, 10, 10, 10);

    auto* header = new QLabel(QString("⚡ ") + WINDOW_TITLE, this);
    header->setFont(ui_font(18, true));
    header->setAlignment(Qt::AlignCenter);
    header->setContentsMargins(0, 10, 0, 10);
    frame->addWidget(header);

    tabs = new QTabWidget(this);
    frame->addWidget(tabs, 1);
    tabs->addTab(build_web_tab(), "🌐 网页生成");
    tabs->addTab(build_web2local_tab(), "📥 网页转本地");
    tabs->addTab(build_media_tab(), "🎨 多模态生成");
    tabs->addTab(build_chat_tab(), "💬 AI对话");
    tabs->addTab(build_publish_tab(), "🚀 网站发布");
    tabs->setCurrentIndex(0);
}

QHBoxLayout* AIMediaGeneratorApp::build_button_row(std::initializer_list<ButtonAction> actions) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (const auto& [text, method] : actions) {
        auto* button = new QPushButton(text);
        connect(button, &QPushButton::clicked, this, [this, method = method] { (this->*method)(); });
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    return buttons;
}

QWidget* AIMediaGeneratorApp::build_status_rows(QLabel*& status_label, QProgressBar*& progress,
                                                LinkLabel*& http_link, LinkLabel*& https_link,
                                                const QString& caption, bool centred_links) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* status_row = new QHBoxLayout;
    status_label = new QLabel("状态: 准备就绪");
    status_label->setFont(ui_font(10));
    status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    set_text_colour(status_label, "green");
    status_row->addWidget(status_label, 1);
    progress = new QProgressBar;
    progress->setFixedWidth(150);
    progress->setTextVisible(false);
    progress->setRange(0, 1);
    progress->setValue(0);
    status_row->addWidget(progress);
    layout->addLayout(status_row);

    auto* link_row = new QHBoxLayout;
    if (centred_links) link_row->addStretch(1);
    auto* caption_label = new QLabel(caption);
    caption_label->setFont(ui_font(10));
    link_row->addWidget(caption_label);
    http_link = new LinkLabel("🔗 HTTP", "blue", ui_font(10));
    https_link = new LinkLabel("🔒 HTTPS", "blue", ui_font(10));
    link_row->addWidget(http_link);
    link_row->addWidget(https_link);
    link_row->addStretch(1);
    layout->addLayout(link_row);
    connect(http_link, &LinkLabel::clicked, this, [this] { open_website("http"); });
    connect(https_link, &LinkLabel::clicked, this, [this] { open_website("https"); });
    return box;
}

void AIMediaGeneratorApp::update_status(const QString& text, const QString& colour) {
    for (QLabel* label : {publish_status_label, web_status_label, media_status_label, chat_status_label,
                          web2local_status_label}) {
        if (!label) continue;
        label->setText("状态: " + text);
        set_text_colour(label, colour);
    }
}

void AIMediaGeneratorApp::start_progress() {
    for (QProgressBar* bar : {web_progress, media_progress, chat_progress, web2local_progress}) {
        if (bar) bar->setRange(0, 0);
    }
}

void AIMediaGeneratorApp::stop_progress() {
    for (QProgressBar* bar : {web_progress, media_progress, chat_progress, web2local_progress}) {
        if (!bar) continue;
        bar->setRange(0, 1);
        bar->setValue(0);
    }
}

AIMediaGeneratorApp::Poster AIMediaGeneratorApp::window_poster() {
    std::weak_ptr<bool> alive = alive_;
    return [alive](std::function<void()> call) {
        QMetaObject::invokeMethod(
            qApp,
            [alive, call = std::move(call)] {
                const auto still_alive = alive.lock();
                if (still_alive && *still_alive) call();
            },
            Qt::QueuedConnection);
    };
}

void AIMediaGeneratorApp::run_worker(std::function<void()> work) {
    ++running_workers_;
    auto post = window_poster();
    std::thread([this, work = std::move(work), post] {
        try {
            work();
        } catch (const std::exception& error) {
            console_line(std::string("[ERROR] ") + error.what());
        }
        // Only dereferenced on the window thread, and only while the window exists.
        post([this] { --running_workers_; });
    }).detach();
}

void AIMediaGeneratorApp::message(MessageKind kind, const QString& title, const QString& text) {
    platform_->show_message(kind, title, text);
}

QString AIMediaGeneratorApp::courseware_root_text() const {
    return QString::fromStdString(path_to_utf8(courseware_root()));
}

}  // namespace tavrin::ui
