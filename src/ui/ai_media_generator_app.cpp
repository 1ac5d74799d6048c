/*
 * Builds the workbench window and runs the life cycle of its jobs. The tab builders create widgets
 * and status rows, setup_ui then gives three of the rows to the web, media and chat jobs, and
 * begin_job, tick_jobs and end_job drive a row from start to finish. Workers run on detached
 * threads and come back through window_poster, whose calls are dropped once the destructor has
 * cleared the shared alive_ flag. All job state is therefore plain data of the window thread,
 * apart from the atomic cancel flags shared with the workers.
 */
#include "ui/ai_media_generator_app.h"

#include <algorithm>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTextEdit>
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
    // Without a platform from the environment the real desktop is used, with this window passed to
    // it; platform_ is dereferenced without a check from here on.
    if (!platform_) platform_ = std::make_shared<QtDesktopPlatform>(this);
    setWindowTitle(WINDOW_TITLE);
    resize(800, 650);
    audio_devices_ = environment_.audio_devices ? environment_.audio_devices : speech::portaudio_devices();
    api_client_ = core::make_ai_client(environment_.ai_timeouts);
    recorder_ = std::make_shared<speech::AudioRecorder>(audio_devices_);
    feature_extractor_ = std::make_shared<speech::VoiceFeatureExtractor>();
    // The classroom server shares the window's AI client, so the client has to be made first.
    server_ = std::make_unique<ClassroomServer>(app_paths(), api_client_);
    // Page addresses name the configured port (a test server on port 0 still names 8000).
    if (environment_.server_options.http_port != 0) http_port_ = environment_.server_options.http_port;
    setup_ui();
    // Created idle: begin_job starts this clock and end_job stops it when the last running job is
    // over.
    job_clock_ = new QTimer(this);
    job_clock_->setInterval(1000);
    connect(job_clock_, &QTimer::timeout, this, [this] { tick_jobs(); });
    indicator_clock_ = new QTimer(this);
    indicator_clock_->setInterval(5000);
    connect(indicator_clock_, &QTimer::timeout, this, [this] { refresh_server_indicator(); });
}

// The alive_ flag falls first, so that calls queued by workers do nothing even if they are
// delivered while the recorder and the server are still being stopped below.
AIMediaGeneratorApp::~AIMediaGeneratorApp() {
    *alive_ = false;
    // A chat answer being written ends its provider request.
    if (const auto& chat = job(JobTab::chat).cancelled) *chat = true;
    if (is_recording_) recorder_->stop_recording();
    if (server_ && server_->running()) server_->stop();
}

// The order matters: the tab builders must have made the status labels before the rows are given
// to the jobs, and the search for text areas near the end finds only widgets that are already in
// the window.
void AIMediaGeneratorApp::setup_ui() {
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(10, 10, 10, 10);

    auto* header = new QLabel(QString("⚡ ") + WINDOW_TITLE, this);
    header->setFont(ui_font(18, true));
    header->setAlignment(Qt::AlignCenter);
    header->setContentsMargins(0, 10, 0, 10);
    frame->addWidget(header);

    // Made without a parent; adding it to the layout puts it under the window, which then owns it.
    server_indicator = new QLabel;
    server_indicator->setFont(ui_font(10, true));
    server_indicator->setAlignment(Qt::AlignCenter);
    server_indicator->setWordWrap(true);
    frame->addWidget(server_indicator);

    tabs = new QTabWidget(this);
    frame->addWidget(tabs, 1);
    // Each tab scrolls inside the window, so that no tab's content can make the window taller
    // than a small laptop screen; a tab with room to spare stretches as before.
    const auto scrolling = [](QWidget* content) {
        auto* area = new QScrollArea;
        // Lets the content grow with the tab; without it the content would keep its own size and
        // leave the rest of the area blank.
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::NoFrame);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        area->setWidget(content);
        return area;
    };
    tabs->addTab(scrolling(build_web_tab()), "🌐 网页生成");
    tabs->addTab(scrolling(build_web2local_tab()), "📥 网页转本地");
    tabs->addTab(scrolling(build_media_tab()), "🎨 多模态生成");
    tabs->addTab(scrolling(build_chat_tab()), "💬 AI对话");
    tabs->addTab(scrolling(build_publish_tab()), "🚀 网站发布");
    tabs->setCurrentIndex(0);

    notice_ = new QLabel(this);
    notice_->setObjectName("notice");
    notice_->setWordWrap(true);
    notice_->setAlignment(Qt::AlignCenter);
    notice_->setFont(ui_font(10, true));
    notice_->setStyleSheet(
        "QLabel#notice { background: #e8f5e9; color: #1b5e20; border: 1px solid #66bb6a; border-radius: 6px; "
        "padding: 8px 14px; }");
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* fade = new QGraphicsOpacityEffect(notice_);
    fade->setOpacity(1.0);
    notice_->setGraphicsEffect(fade);
    notice_->hide();
    notice_clock_ = new QTimer(this);
    notice_clock_->setSingleShot(true);
    // When the notice has stood long enough it fades for 800 ms and is hidden at the end. The
    // animation is a child of notice_, which is how show_notice finds and stops it, and it deletes
    // itself once stopped.
    connect(notice_clock_, &QTimer::timeout, this, [this, fade] {
        auto* animation = new QPropertyAnimation(fade, "opacity", notice_);
        animation->setDuration(800);
        animation->setStartValue(1.0);
        animation->setEndValue(0.0);
        connect(animation, &QPropertyAnimation::finished, notice_, [this] { notice_->hide(); });
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });

    // Each of these tabs runs its own job on its own status row.
    const std::pair<JobTab, QLabel*> rows[] = {{JobTab::web, web_status_label},
                                               {JobTab::media, media_status_label},
                                               {JobTab::chat, chat_status_label}};
    // The whole TabJob is replaced by the row made in build_status_rows, whose button list is
    // empty, so the buttons already registered for the tab are set aside and put back. at() throws
    // if a label did not come from build_status_rows. The localizer's row is not listed and stays
    // in the map without a job.
    for (const auto& [tab, label] : rows) {
        auto buttons = std::move(job(tab).buttons);
        job(tab) = status_rows_.at(label);
        job(tab).buttons = std::move(buttons);
    }
    // Stopping an answer keeps what was written so far.
    job(JobTab::chat).cancel->setText("⏹ 停止");
    // Text areas always show their vertical scroll bar, so a long text is seen to go on.
    for (auto* area : findChildren<QTextEdit*>()) area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The localizer's address entry is as wide as the save-path entries (60 characters).
    if (web2local_url_var) web2local_url_var->setMinimumWidth(width_in_characters(web2local_url_var, 60));
    refresh_server_indicator();
}

// The stretches on both sides keep the buttons in the middle. The optional list receives them in
// the order of the actions, for callers that need to reach them later.
QHBoxLayout* AIMediaGeneratorApp::build_button_row(std::initializer_list<ButtonAction> actions,
                                                   std::vector<QPushButton*>* created) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (const auto& [text, method] : actions) {
        auto* button = new QPushButton(text);
        // The member pointer is copied into the lambda, because the loop variable is gone by the
        // time the button is clicked.
        connect(button, &QPushButton::clicked, this, [this, method = method] { (this->*method)(); });
        buttons->addWidget(button);
        if (created) created->push_back(button);
    }
    buttons->addStretch(1);
    return buttons;
}

// Hands the new widgets back through the reference parameters and also files them as a TabJob
// under the status label, since the row does not know here which tab's job will take it. Elapsed
// time, settings, cancel and progress start hidden and appear only when needed.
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
    TabJob row;
    row.status = status_label;
    row.elapsed = new QLabel;
    row.elapsed->setFont(ui_font(9));
    set_text_colour(row.elapsed, "gray");
    row.elapsed->hide();
    status_row->addWidget(row.elapsed);
    row.settings = new QPushButton("⚙ 打开AI设置");
    row.settings->setToolTip("在浏览器中打开 AI 服务设置（地址、密钥、模型）");
    row.settings->hide();
    connect(row.settings, &QPushButton::clicked, this, [this] { open_ai_settings(); });
    status_row->addWidget(row.settings);
    row.cancel = new QPushButton("✖ 取消");
    row.cancel->hide();
    status_row->addWidget(row.cancel);
    progress = new QProgressBar;
    progress->setFixedWidth(150);
    progress->setTextVisible(false);
    progress->setRange(0, 1);
    progress->setValue(0);
    progress->hide();
    status_row->addWidget(progress);
    row.progress = progress;
    const auto* label_key = status_label;
    // The job is looked up at the moment of the click by comparing status labels, because jobs get
    // their rows later, in setup_ui. A row that belongs to no job matches nothing, so its cancel
    // button has no effect.
    connect(row.cancel, &QPushButton::clicked, this, [this, label_key] {
        for (JobTab tab : {JobTab::web, JobTab::media, JobTab::chat}) {
            if (job(tab).status == label_key) cancel_job(tab);
        }
    });
    status_rows_[status_label] = row;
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

namespace {

// A null label is skipped, so a status may be reported for a row that does not exist.
void show_status(QLabel* label, const QString& text, const QString& colour) {
    if (!label) return;
    label->setText("状态: " + text);
    set_text_colour(label, colour);
}

// An idle bar is hidden: an empty bar reads as a box to type in.
void set_busy(QProgressBar* bar, bool busy) {
    if (!bar) return;
    // A range of 0 to 0 makes Qt draw a moving busy bar without a percentage; 0 to 1 with value 0
    // is the resting state.
    bar->setRange(0, busy ? 0 : 1);
    bar->setValue(0);
    bar->setVisible(busy);
}

// How long a notice stays before it fades.
constexpr int NOTICE_MILLISECONDS = 5000;

}  // namespace

void AIMediaGeneratorApp::update_status(const QString& text, const QString& colour) {
    show_status(publish_status_label, text, colour);
}

void AIMediaGeneratorApp::show_notice(const QString& text) {
    if (!notice_) return;
    // Stopping an animation before its end does not emit finished, so the old fade cannot hide the
    // new notice.
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(notice_->graphicsEffect())) {
        // A notice that was fading comes back whole.
        for (auto* animation : notice_->findChildren<QPropertyAnimation*>()) animation->stop();
        fade->setOpacity(1.0);
    }
    notice_->setText("✅ " + text);
    place_notice();
    notice_->show();
    notice_->raise();
    // Starting a running single-shot timer begins its time anew, so a second notice gets its full
    // stay.
    notice_clock_->start(NOTICE_MILLISECONDS);
}

void AIMediaGeneratorApp::place_notice() {
    if (!notice_) return;
    // A window 800 wide gives a notice of 640 at x = 80, one of 500 gives 460 at x = 20, and below
    // 240 the width stays at 200. The width is fixed before adjustSize so that the height follows
    // the wrapped text.
    const int width = std::min(this->width() - 40, 640);
    notice_->setFixedWidth(std::max(width, 200));
    notice_->adjustSize();
    // Over the header, where it hides nothing the teacher works with.
    notice_->move((this->width() - notice_->width()) / 2, 8);
}

// The notice lies in no layout, so it has to be centred again by hand whenever the window changes
// size.
void AIMediaGeneratorApp::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place_notice();
}

// Marks as busy the bars that no running job owns; a job's bar is already moving and is left
// alone. web2local_progress belongs to no job, so it always follows these two calls.
void AIMediaGeneratorApp::start_progress() {
    for (QProgressBar* bar : {web_progress, media_progress, chat_progress, web2local_progress}) {
        bool busy = false;
        for (const auto& tab_job : jobs_) busy = busy || (tab_job.running && tab_job.progress == bar);
        if (!busy) set_busy(bar, true);
    }
}

void AIMediaGeneratorApp::stop_progress() {
    for (QProgressBar* bar : {web_progress, media_progress, chat_progress, web2local_progress}) {
        bool busy = false;
        for (const auto& tab_job : jobs_) busy = busy || (tab_job.running && tab_job.progress == bar);
        // A bar whose job still runs stays visible; end_job will hide it.
        if (!busy) set_busy(bar, false);
    }
}

void AIMediaGeneratorApp::set_tab_status(JobTab tab, const QString& text, const QString& colour) {
    show_status(job(tab).status, text, colour);
}

void AIMediaGeneratorApp::set_localizer_status(const QString& text, const QString& colour) {
    show_status(web2local_status_label, text, colour);
}

bool AIMediaGeneratorApp::job_running(JobTab tab) const { return job(tab).running; }

QLabel* AIMediaGeneratorApp::status_label(JobTab tab) const { return job(tab).status; }
QProgressBar* AIMediaGeneratorApp::progress_bar(JobTab tab) const { return job(tab).progress; }
QLabel* AIMediaGeneratorApp::elapsed_label(JobTab tab) const { return job(tab).elapsed; }
QPushButton* AIMediaGeneratorApp::cancel_button(JobTab tab) const { return job(tab).cancel; }
QPushButton* AIMediaGeneratorApp::settings_button(JobTab tab) const { return job(tab).settings; }

// Call on the window thread and only while the tab has no job running, since the state is
// overwritten without a check. The returned flag goes to the worker, which has to look at it
// before using its result.
CancelFlag AIMediaGeneratorApp::begin_job(JobTab tab, const QString& text, bool cancellable,
                                          int limit_seconds) {
    auto& state = job(tab);
    state.running = true;
    state.limit_seconds = limit_seconds;
    // Each job gets a new flag. The worker of a cancelled job keeps the old one, which stays true,
    // so starting again cannot bring its late result back to life.
    state.cancelled = std::make_shared<std::atomic<bool>>(false);
    state.clock.start();
    show_status(state.status, text, "blue");
    set_busy(state.progress, true);
    for (auto* button : state.buttons) button->setEnabled(false);
    // An offer to open the settings belongs to the previous failure and is withdrawn when a new
    // attempt begins.
    state.settings->hide();
    state.cancel->setVisible(cancellable);
    state.cancel->setEnabled(true);
    state.elapsed->show();
    // Writes "已用 0 秒" at once; otherwise the label would show the last job's time until the first
    // tick a second later. It needs running and the clock to be set already.
    tick_jobs();
    job_clock_->start();
    return state.cancelled;
}

// Serves success, failure and cancelling alike; the caller's text and colour tell them apart. The
// settings button is not touched, so offer_settings decides about it separately.
void AIMediaGeneratorApp::end_job(JobTab tab, const QString& text, const QString& colour) {
    auto& state = job(tab);
    state.running = false;
    show_status(state.status, text, colour);
    set_busy(state.progress, false);
    for (auto* button : state.buttons) button->setEnabled(true);
    state.cancel->hide();
    state.elapsed->hide();
    // The clock is shared by the three tabs and may stop only when none of them is running. This
    // job's running flag was cleared above, or the test would always find one.
    bool any = false;
    for (const auto& tab_job : jobs_) any = any || tab_job.running;
    if (!any) job_clock_->stop();
}

// Does nothing when the job has already ended, so a late click cannot replace its final status
// with "已取消".
void AIMediaGeneratorApp::cancel_job(JobTab tab) {
    auto& state = job(tab);
    if (!state.running) return;
    // A chat answer takes its own way out, because the pieces received so far are kept instead of
    // being dropped.
    if (tab == JobTab::chat) {
        stop_chat_answer();
        return;
    }
    // The worker may still wait for the provider; its answer is dropped and nothing is saved.
    if (state.cancelled) *state.cancelled = true;
    // The tab is free again at once, even while the old worker is still waiting; the two can
    // overlap because they hold different flags.
    end_job(tab, "已取消", "orange");
}

void AIMediaGeneratorApp::tick_jobs() {
    for (auto& state : jobs_) {
        if (!state.running) continue;
        // Whole seconds, rounded down: 12900 ms with a limit of 120 reads "已用 12 秒 / 最长 120 秒". A
        // limit of 0 means none is known and leaves out the second part.
        const auto seconds = state.clock.elapsed() / 1000;
        auto text = QString("已用 %1 秒").arg(seconds);
        if (state.limit_seconds > 0) text += QString(" / 最长 %1 秒").arg(state.limit_seconds);
        state.elapsed->setText(text);
    }
}

// Also hides the button when the problem is one the settings cannot fix.
void AIMediaGeneratorApp::offer_settings(JobTab tab, ai::ProviderProblem problem) {
    job(tab).settings->setVisible(ai::settings_can_fix(problem));
}

void AIMediaGeneratorApp::open_ai_settings() {
    if (!server_running_) {
        if (!platform_->ask_yes_no("提示", "AI 设置页面由本机的网站服务提供，网站服务尚未启动，是否先启动?"))
            return;
        start_web_server(true);
        // The start may have failed, and then there is no page to open.
        if (!server_running_) return;
    }
    // The teacher's origin: no page of the courseware can reach the settings there.
    platform_->open_url(QString("http://127.0.0.1:%1/ai_config.html").arg(server_->teacher_port()));
}

// Asks only while the site is being served. A refusal ignores the event, which keeps the window
// open and the server running.
void AIMediaGeneratorApp::closeEvent(QCloseEvent* event) {
    if (server_running_ &&
        !platform_->ask_yes_no("确认关闭",
                               "网站服务正在运行，关闭窗口会停止网站，学生将无法继续访问。\n确定要关闭吗?")) {
        event->ignore();
        return;
    }
    // The projector view is a window of its own and would otherwise stay on the screen; the
    // QPointer is null if it has already been destroyed.
    if (projector_view_) projector_view_->close();
    event->accept();
}

std::vector<std::string> AIMediaGeneratorApp::served_addresses() const {
    return server_running_ ? last_report_.local_ips : server::get_local_ips();
}

// The returned function holds only a weak reference to the alive_ flag and posts to qApp, so a
// worker can call it without touching the window. The flag is tested on the window thread, where
// the window is also destroyed, so it cannot go away between the test and the call.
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

// Call on the window thread: the counter is a plain int that is raised here and lowered by a
// queued call on the same thread. The work itself runs outside that thread and must hand widget
// changes back through a poster.
void AIMediaGeneratorApp::run_worker(std::function<void()> work) {
    ++running_workers_;
    auto post = window_poster();
    std::thread([this, work = std::move(work), post] {
        // An exception leaving a thread's function would end the whole program, so it is printed
        // instead; the counter still goes down afterwards.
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
    // fromStdString expects UTF-8, hence the conversion; folder names in Chinese would otherwise
    // be garbled where the system uses another encoding.
    return QString::fromStdString(path_to_utf8(courseware_root()));
}

}  // namespace tavrin::ui
