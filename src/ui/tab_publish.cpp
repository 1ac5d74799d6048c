// The publishing tab and the web server's start, stop and address links.
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/config.h"
#include "app/console.h"
#include "app/paths.h"
#include "results/task_catalog.h"
#include "server/local_addresses.h"
#include "ui/ai_media_generator_app.h"
#include "ui/classroom_access.h"
#include "ui/folder_choice.h"
#include "ui/link_label.h"
#include "ui/qr_code.h"
#include "ui/theme.h"

namespace tavrin::ui {

namespace {

// Builds the publishing tab and runs the classroom web server from it. A start's report becomes
// shared state (the running flag, the failure text and the current HTTP and HTTPS addresses), and
// the buttons, links, QR code and indicator are then redrawn from it. That state must be set
// before refresh_server_indicator runs, and the link labels must exist before a start or stop,
// since they are used without a null check. The methods that open the board or the website can
// start the server themselves and then test the running flag, because a start returns no result.
constexpr const char* INTRODUCTION =
    "📝 一句话生成互动网站，轻松实现作业发布评测、实时教学评价，制作发布网站和聊天一样简单！\n"
    "      🔄 一键生成和发布多用户内网数据采集分析、无需配置内置数据库、多套成熟模板、本地化隐私保护。";
constexpr const char* SUPPORT_LINE = "      技术支持：请联系学校信息中心或本软件维护老师";

constexpr const char* START_TEXT = "🌐 启动网站";
constexpr const char* STOP_TEXT = "🛑 停止网站";
constexpr const char* RUNNING_TEXT = "✅ 网站运行中";

// The projector view: the student address as a QR code filling the screen, the address in
// large text beneath it. A key or a click closes it.
class ProjectorView : public QWidget {
  public:
    // Qt::Window makes the view a window of its own although it has a parent, so it can fill the
    // screen while the parent still owns it. The constructor does not show it; the caller does,
    // after checking that code is not null.
    ProjectorView(const QImage& code, const QString& url, QWidget* parent) : QWidget(parent, Qt::Window) {
        setWindowTitle("扫码访问课堂网站");
        // Closing also deletes the window, so a plain pointer to it must not be used afterwards.
        setAttribute(Qt::WA_DeleteOnClose);
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, Qt::white);
        colours.setColor(QPalette::WindowText, Qt::black);
        setPalette(colours);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(20, 20, 20, 20);
        auto* title = new QLabel("📱 扫码访问课堂网站");
        title->setFont(ui_font(28, true));
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        const auto* screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
        // The code takes 62 percent of the screen height and leaves the rest to the texts: 1080
        // pixels give 1080 * 62 / 100 = 669 in integer arithmetic. The minimum of 200 takes over
        // at heights of 322 or less, and 600 is used when no screen is known.
        const int side = screen ? std::max(200, screen->size().height() * 62 / 100) : 600;
        auto* picture = new QLabel;
        picture->setObjectName("projectorCode");
        // Fast transformation enlarges without blending, so the edges between dark and light
        // modules stay sharp; smooth scaling would put grey between them.
        picture->setPixmap(
            QPixmap::fromImage(code.scaled(side, side, Qt::KeepAspectRatio, Qt::FastTransformation)));
        picture->setAlignment(Qt::AlignCenter);
        layout->addWidget(picture, 1);
        auto* address = new QLabel(url);
        address->setObjectName("projectorAddress");
        address->setFont(ui_font(40, true));
        address->setAlignment(Qt::AlignCenter);
        address->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(address);
        auto* hint = new QLabel("按任意键或点击关闭");
        hint->setFont(ui_font(12));
        hint->setAlignment(Qt::AlignCenter);
        set_text_colour(hint, "gray");
        layout->addWidget(hint);
    }

  protected:
    void keyPressEvent(QKeyEvent*) override { close(); }
    void mouseReleaseEvent(QMouseEvent*) override { close(); }
};

}  // namespace

// Adds at most two query parameters. The folder teach\newpage\part gives origin plus
// /results.html?teacher=teach&task=newpage; an empty folder or "." gives the address without a
// query.
QString results_board_url(const QString& origin, const QString& folder) {
    // The board takes the teacher from the folder's first level below the courseware root and
    // the task from the second; deeper levels belong to the same task.
    const auto parts = QString(folder).replace('\\', '/').split('/', Qt::SkipEmptyParts);
    QStringList query;
    if (!parts.isEmpty() && parts.front() != ".") {
        // Percent-encoding turns Chinese characters, spaces and & into plain ASCII, so a folder
        // name cannot split the query, and reading the bytes as Latin-1 loses nothing.
        query << "teacher=" + QString::fromLatin1(QUrl::toPercentEncoding(parts.front()));
        if (parts.size() > 1 && parts[1] != "data" && parts[1] != "uploads")
            query << "task=" + QString::fromLatin1(QUrl::toPercentEncoding(parts[1]));
    }
    return origin + "/results.html" + (query.isEmpty() ? QString() : "?" + query.join('&'));
}

// Creates the widgets that the start, stop and refresh methods write to, so it must run before
// them. The tab is returned without a parent; once the caller inserts it in the window, Qt's
// parent ownership covers it and its children.
QWidget* AIMediaGeneratorApp::build_publish_tab() {
    auto* tab = new QWidget;
    auto* tab_layout = new QVBoxLayout(tab);
    tab_layout->setContentsMargins(0, 0, 0, 0);

    auto* upper = new QWidget;
    auto* layout = new QVBoxLayout(upper);
    layout->setContentsMargins(10, 10, 10, 10);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 10, 0, 10);
    buttons->setSpacing(10);
    buttons->addStretch(1);
    server_btn = new QPushButton(START_TEXT);
    connect(server_btn, &QPushButton::clicked, this, [this] { toggle_web_server(); });
    auto* open_folder = new QPushButton("📁 打开网站文件夹");
    connect(open_folder, &QPushButton::clicked, this, [this] { open_output_folder(); });
    projector_btn = new QPushButton("📽 投影二维码");
    projector_btn->setToolTip("全屏显示学生访问地址的二维码，便于投影给全班扫码");
    projector_btn->setEnabled(false);
    connect(projector_btn, &QPushButton::clicked, this, [this] { show_projector_view(); });
    buttons->addWidget(server_btn);
    buttons->addWidget(open_folder);
    buttons->addWidget(projector_btn);
    results_btn = new QPushButton("📊 学情");
    results_btn->setToolTip(
        "从任务列表中选择一个任务，在浏览器中打开学情看板：实时提交、每题选项、分数和未提交名单");
    connect(results_btn, &QPushButton::clicked, this, [this] { open_results_board(); });
    buttons->addWidget(results_btn);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto* links = new QHBoxLayout;
    links->setContentsMargins(0, 10, 0, 10);
    links->setSpacing(10);
    links->addStretch(1);
    website_link_http = new LinkLabel("🔗 HTTP", "blue", ui_font(11));
    website_link_https = new LinkLabel("🔒 HTTPS", "blue", ui_font(11));
    connect(website_link_http, &LinkLabel::clicked, this, [this] { open_website("http"); });
    connect(website_link_https, &LinkLabel::clicked, this, [this] { open_website("https"); });
    links->addWidget(website_link_http);
    links->addWidget(website_link_https);
    links->addStretch(1);
    layout->addLayout(links);

    publish_status_label = new QLabel("状态: 准备就绪");
    publish_status_label->setFont(ui_font(12));
    set_text_colour(publish_status_label, "green");
    layout->addWidget(publish_status_label);

    // Where the teacher's files live: a folder in the home folder when the program is installed
    // system-wide.
    auto* base_folder = new QLabel("教师文件夹: " + QString::fromStdString(path_to_utf8(BASE_DIR())));
    base_folder->setFont(ui_font(10));
    base_folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(base_folder);

    // A device pairs over TLS with the teacher's origin at the machine's LAN address.
    classroom_access = new ClassroomAccessPanel(*server_, *platform_, [this] {
        // This runs when the panel asks for the origin, so the answer follows starts, stops and
        // changed ports. An empty string means that there is no teacher origin at the moment.
        if (!server_->running() || !server_->teacher_port()) return QString();
        const auto report = server_->last_report();
        // The first reported teacher address is preferred. The loopback fallback can be reached
        // from this machine alone.
        if (!report.teacher_urls.empty()) return QString::fromStdString(report.teacher_urls.front());
        return QString("https://127.0.0.1:%1").arg(server_->teacher_port());
    });
    layout->addWidget(classroom_access);

    // While the server runs: the first HTTP address as a QR code for students' phones.
    server_qr_label = new QLabel;
    server_qr_label->setAlignment(Qt::AlignCenter);
    server_qr_label->setToolTip("扫码访问课堂网站");
    server_qr_label->hide();
    layout->addWidget(server_qr_label);
    server_qr_caption = new QLabel;
    server_qr_caption->setFont(ui_font(12, true));
    server_qr_caption->setAlignment(Qt::AlignCenter);
    server_qr_caption->setTextInteractionFlags(Qt::TextSelectableByMouse);
    server_qr_caption->hide();
    layout->addWidget(server_qr_caption);
    layout->addStretch(1);
    tab_layout->addWidget(upper, 1);

    auto* introduction_frame = new QWidget;
    auto* introduction_layout = new QVBoxLayout(introduction_frame);
    introduction_layout->setContentsMargins(10, 10, 10, 10);
    auto* introduction = new QLabel(INTRODUCTION);
    introduction->setFont(ui_font(10));
    introduction->setAlignment(Qt::AlignCenter);
    introduction->setWordWrap(true);
    introduction->setMaximumWidth(800);
    introduction_layout->addWidget(introduction);

    auto* support = new QLabel(SUPPORT_LINE);
    support->setFont(ui_font(10));
    introduction_layout->addWidget(support);
    auto* download_row = new QHBoxLayout;
    auto* download_caption = new QLabel("      软件下载地址：");
    download_caption->setFont(ui_font(10));
    download_row->addWidget(download_caption);
    // The addresses come from config.ini ([ABOUT] download_url, mirror_url); a link without
    // one is not shown, nor the row when neither is set.
    const auto about = about_links(loaded_config());
    for (const auto& address : {about.download_url, about.mirror_url}) {
        if (address.empty()) continue;
        const auto url = QString::fromStdString(address);
        auto* link = new LinkLabel(url, "blue", ui_font(10));
        connect(link, &LinkLabel::clicked, this, [this, url] { platform_->open_url(url); });
        download_row->addWidget(link);
        download_links.push_back(link);
    }
    download_caption->setVisible(!download_links.empty());
    download_row->addStretch(1);
    introduction_layout->addLayout(download_row);

    const auto picture_file =
        QString::fromStdString(path_to_utf8(BASE_DIR() / "web" / "img" / "qr_code.png"));
    if (QFileInfo(picture_file).isFile()) {
        QImageReader reader(picture_file);
        const auto picture = reader.read();
        if (!picture.isNull()) {
            qr_photo_ =
                QPixmap::fromImage(picture.scaled(150, 150, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            qr_photo_label = new QLabel;
            qr_photo_label->setPixmap(qr_photo_);
            qr_photo_label->setAlignment(Qt::AlignCenter);
            qr_photo_label->setContentsMargins(0, 10, 0, 10);
            introduction_layout->addWidget(qr_photo_label);
        }
    }
    tab_layout->addWidget(introduction_frame);
    return tab;
}

// Gathers the five HTTP links so that a start or stop changes them together. Callers use each
// pointer unchecked, so all five must have been created; a further link has to be added here to
// follow the server's state.
std::vector<LinkLabel*> AIMediaGeneratorApp::http_links() const {
    return {website_link_http, web_link_http, media_link_http, web2local_link_http, chat_link_http};
}

std::vector<LinkLabel*> AIMediaGeneratorApp::https_links() const {
    return {website_link_https, web_link_https, media_link_https, web2local_link_https, chat_link_https};
}

void AIMediaGeneratorApp::reset_links() {
    for (auto* link : http_links()) link->set_link("🔗 HTTP", "blue");
    for (auto* link : https_links()) link->set_link("🔒 HTTPS", "blue");
}

// The text is both caption and state: STOP_TEXT means running, and other text means stopped. On a
// start server_btn therefore offers to stop, while the page tab's button shows RUNNING_TEXT.
void AIMediaGeneratorApp::set_server_buttons(const QString& text) {
    server_btn->setText(text);
    if (!web_tab_server_btn) return;
    // The page tab's button never stops the site: while it runs, it leads to the publishing tab.
    const bool running = text == STOP_TEXT;
    web_tab_server_btn->setText(running ? RUNNING_TEXT : text);
    web_tab_server_btn->setToolTip(running ? "网站正在运行。停止网站请到“🚀 网站发布”页" : "启动课堂网站");
}

// Shows url as a QR code, or clears the code, the caption and the projector view when url is
// empty. A code that could not be made is treated like an empty url, so the caption does not
// appear without its picture. The image is kept because the projector view enlarges the same one.
void AIMediaGeneratorApp::show_server_qr(const QString& url) {
    server_qr_image_ = url.isEmpty() ? QImage() : qr_code_image(url, 6);
    projector_btn->setEnabled(!server_qr_image_.isNull());
    if (server_qr_image_.isNull()) {
        server_qr_label->clear();
        server_qr_label->hide();
        server_qr_caption->hide();
        if (projector_view_) projector_view_->close();
        return;
    }
    server_qr_label->setPixmap(QPixmap::fromImage(server_qr_image_));
    server_qr_label->show();
    server_qr_caption->setText("📱 学生扫码访问: " + url);
    server_qr_caption->show();
}

// Needs both the stored image, which the view scales, and the stored address, which is
// dereferenced below.
void AIMediaGeneratorApp::show_projector_view() {
    if (server_qr_image_.isNull() || !current_http_url_) return;
    // The open view is closed before its pointer is replaced; otherwise show_server_qr could no
    // longer close it when the server stops.
    if (projector_view_) projector_view_->close();
    auto* view = new ProjectorView(server_qr_image_, *current_http_url_, this);
    projector_view_ = view;
    view->showFullScreen();
}

// Derives text and colour from the running flag, the failure text, the stopped flag and the
// current address, so callers update those first. While the server is down, a failure outranks a
// stop, and with neither it counts as not yet started.
void AIMediaGeneratorApp::refresh_server_indicator() {
    if (!server_indicator) return;
    if (!server_running_) {
        if (indicator_clock_) indicator_clock_->stop();
        if (!server_failure_.isEmpty()) {
            server_indicator->setText("● 网站未运行: " + server_failure_);
            set_text_colour(server_indicator, "red");
        } else if (server_stopped_) {
            server_indicator->setText("● 网站已停止，学生无法访问（到“🚀 网站发布”页可重新启动）");
            set_text_colour(server_indicator, "red");
        } else {
            server_indicator->setText("● 网站未启动");
            set_text_colour(server_indicator, "gray");
        }
        return;
    }
    const auto devices = static_cast<long long>(server_->recent_devices());
    const QString address = current_http_url_ ? *current_http_url_ : QString("（无法获取本机IP）");
    // The teacher's tools have an origin of their own, on this machine's loopback address.
    server_indicator->setText(QString("● 网站运行中    学生访问: %1    教师入口: http://127.0.0.1:%2    最近10分钟访问设备: %3 台")
                                  .arg(address)
                                  .arg(server_->teacher_port())
                                  .arg(devices));
    set_text_colour(server_indicator, current_http_url_ ? "green" : "orange");
    // Starting an active timer would begin its interval again, so a running clock is left alone.
    if (indicator_clock_ && !indicator_clock_->isActive()) indicator_clock_->start();
}

// Starts the server and brings the displays in line with the outcome: no HTTP listener, running
// without a known address, or running with one. Callers learn the outcome from server_running_.
// With silent set, the error box and the success notice are left out, but the status line, the
// indicator and the warning about a missing IP address still appear.
void AIMediaGeneratorApp::start_web_server(bool silent) {
    try {
        last_report_ = server_->start(environment_.server_options);
        const auto& report = last_report_;
        // A missing listener arrives as port 0 in the report and not as an exception, so it needs
        // this branch besides the catch below.
        if (report.http_port == 0) {
            // The student address is the HTTP listener's: without it nothing is served to the
            // class, whatever else started. Nothing may look as if it worked.
            server_->stop();
            const auto port = environment_.server_options.http_port;
            const auto text =
                QString(
                    "端口 %1 已被占用，请关闭占用该端口的程序（或另一个已打开的本软件）后再点“🌐 启动网站”")
                    .arg(port);
            server_failure_ = QString("端口 %1 已被占用").arg(port);
            server_running_ = false;
            current_http_url_.reset();
            current_https_url_.reset();
            set_server_buttons(START_TEXT);
            reset_links();
            show_server_qr({});
            update_status("启动失败: " + text, "red");
            refresh_server_indicator();
            if (!silent) message(MessageKind::error, "错误", "启动网站服务失败: " + text);
            return;
        }
        server_failure_.clear();
        server_stopped_ = false;
        if (report.local_ips.empty()) {
            message(MessageKind::warning, "警告",
                    "无法获取本机IP地址，网站服务已启动，但可能无法通过IP访问。\n请检查网络配置或尝试手动输入"
                    "本机IP。");
            current_http_url_.reset();
            current_https_url_.reset();
            for (auto* link : http_links()) link->set_link("⚠️ 无有效IP", "red");
            for (auto* link : https_links()) link->set_link("⚠️ 无有效IP", "red");
        } else {
            // This relies on the report holding an HTTP address whenever it holds a local IP,
            // since front() on an empty list is undefined. The first address is the one that the
            // links, the QR code and the indicator share.
            current_http_url_ = QString::fromStdString(report.http_urls.front());
            // An HTTPS address only for a listener that is actually serving.
            if (report.has_ssl && report.https_port != 0 && !report.https_urls.empty()) {
                current_https_url_ = QString::fromStdString(report.https_urls.front());
            } else {
                current_https_url_.reset();
            }
            for (auto* link : http_links()) link->set_link("🔗 " + *current_http_url_, "blue");
            for (auto* link : https_links()) {
                if (current_https_url_) {
                    link->set_link("🔒 " + *current_https_url_, "blue");
                } else if (report.has_ssl) {
                    link->set_link("🔒 HTTPS未启动", "gray");
                } else {
                    link->set_link("🔒 无证书", "gray");
                }
            }
        }
        // Set before the calls below, because refresh_server_indicator reads the flag to choose
        // its text.
        server_running_ = true;
        set_server_buttons(STOP_TEXT);
        refresh_server_indicator();
        // This case has to leave here: current_http_url_ is empty, and the lines after the branch
        // dereference it.
        if (report.local_ips.empty()) {
            update_status("网站服务已启动 (无法获取IP)", "orange");
            show_server_qr({});
            return;
        }
        update_status("网站服务已启动: " + *current_http_url_, "green");
        show_server_qr(*current_http_url_);
        if (silent) return;
        QStringList lines;
        for (const auto& url : report.http_urls) lines << QString::fromStdString(url);
        if (current_https_url_) {
            for (const auto& url : report.https_urls) lines << QString::fromStdString(url);
        }
        show_notice("网站服务已启动! 访问地址: " + lines.join("  "));
    } catch (const std::exception& error) {
        const auto text = QString::fromStdString(error.what());
        server_failure_ = text;
        refresh_server_indicator();
        update_status("启动失败: " + text, "red");
        if (!silent) message(MessageKind::error, "错误", "启动网站服务失败: " + text);
    }
}

// Stops the server and withdraws its addresses on both tabs. It asks nothing: the question about
// active devices is in toggle_web_server, so a direct call ends the lesson at once.
void AIMediaGeneratorApp::stop_web_server() {
    server_running_ = false;
    server_->stop();
    // The indicator ranks a failure above a stop, so an old failure text would hide the stopped
    // message.
    server_failure_.clear();
    server_stopped_ = true;
    set_server_buttons(START_TEXT);
    current_http_url_.reset();
    current_https_url_.reset();
    // Every address shown stops working: none may stay on screen as if it did.
    for (auto* link : http_links()) link->set_link("🔗 HTTP（网站已停止）", "red");
    for (auto* link : https_links()) link->set_link("🔒 HTTPS（网站已停止）", "red");
    show_server_qr({});
    show_page_address({});
    update_status("网站服务已停止，学生无法访问", "red");
    refresh_server_indicator();
}

void AIMediaGeneratorApp::toggle_web_server() {
    if (!server_running_) {
        start_web_server(false);
        return;
    }
    // Stopping ends the lesson for every device on it: with devices seen lately, ask first.
    const auto devices = static_cast<long long>(server_->recent_devices());
    // With a count of 0 the stop goes ahead unasked. With 3 the question names 3 devices, and a
    // refusal leaves the server and the displays as they were.
    if (devices > 0 &&
        !platform_->ask_yes_no(
            "确认停止网站", QString("最近10分钟有 %1 台设备访问过课堂网站。\n停止后学生将无法继续访问和提交。"
                                    "\n确定要停止网站吗?")
                                .arg(devices)))
        return;
    stop_web_server();
}

// start_web_server already reports what its own body throws, so this catch is left with exceptions
// raised during that reporting, which go to the console.
void AIMediaGeneratorApp::auto_start_server() {
    try {
        start_web_server(true);
    } catch (const std::exception& error) {
        console_line(std::string("自动启动网站服务失败: ") + error.what());
    }
}

// Returns one line of text for each task. If folders is given, it receives the task's folder at
// the same index, which is how open_results_board turns a chosen line into a path; the two lists
// must therefore grow together.
QStringList AIMediaGeneratorApp::results_board_tasks(std::vector<QString>* folders) const {
    QStringList items;
    const auto teachers = results::all_teacher_tasks(courseware_root());
    for (const auto& teacher : teachers) {
        const auto teacher_name = QString::fromStdString(teacher.value("teacher", ""));
        for (const auto& task : teacher.value("tasks", nlohmann::json::array())) {
            const auto name = QString::fromStdString(task.value("task", ""));
            const auto title = QString::fromStdString(task.value("title", ""));
            const auto count = task.value("count", 0LL);
            // A title takes the place of the task name, which follows in brackets if it differs.
            // Teacher teach, task newpage, title 分数小测 and 12 submissions give "teach /
            // 分数小测（newpage）  —  12 份提交"; without a title the line is "teach / newpage  —  12 份提交".
            auto item = teacher_name + " / " + (title.isEmpty() ? name : title);
            if (!title.isEmpty() && title != name) item += "（" + name + "）";
            item += QString("  —  %1 份提交").arg(count);
            items << item;
            if (folders) folders->push_back(teacher_name + "/" + name);
        }
    }
    return items;
}

// The task is chosen before the server is started, so a cancelled choice leaves the server as it
// was. The list is read from the courseware folder and needs no running server.
void AIMediaGeneratorApp::open_results_board() {
    std::vector<QString> folders;
    const auto items = results_board_tasks(&folders);
    if (items.isEmpty()) {
        message(MessageKind::information, "提示",
                "还没有任务。\n在“🌐 网页生成”页生成的网页会保存到任务文件夹（如 "
                "teach/newpage），之后就会出现在这里。");
        return;
    }
    const auto chosen = platform_->choose_item("学情看板", "选择一个任务（教师 / 任务 — 提交数）：", items);
    if (!chosen || *chosen < 0 || *chosen >= static_cast<int>(folders.size())) return;
    const auto& folder = folders[static_cast<std::size_t>(*chosen)];
    if (!server_running_) {
        if (!platform_->ask_yes_no("提示", "网站服务尚未启动，是否先启动?")) return;
        // The start is silent because the test below shows this action's own error box.
        start_web_server(true);
        if (!server_running_) {
            message(MessageKind::error, "错误", "网站服务未能启动，无法打开学情看板");
            return;
        }
    }
    // The board is a teacher's page, on the teacher's origin of this machine; its QR codes
    // take the students' address from the server.
    const auto origin = QString("http://127.0.0.1:%1").arg(server_->teacher_port());
    platform_->open_url(results_board_url(origin, folder));
    update_status("已打开学情看板: " + folder, "green");
}

// Opens the site for "http" or "https". The stored address is used if it names one of the
// machine's present addresses; otherwise one is built from the first of them, since the network
// can change after a start.
void AIMediaGeneratorApp::open_website(const QString& protocol) {
    if (!server_running_) {
        if (!platform_->ask_yes_no("提示", "网站服务尚未启动，是否先启动?")) return;
        start_web_server(false);
        if (!server_running_) return;
        platform_->wait(2000);
    }
    const auto ips = served_addresses();
    if (ips.empty()) {
        message(MessageKind::warning, "无法打开",
                "无法获取本机IP地址，请检查网络连接。\n您可能需要手动在浏览器中输入本机的IP地址。");
        update_status("获取IP失败，无法打开网站", "red");
        return;
    }
    const auto names_an_address = [&ips](const std::optional<QString>& url) {
        if (!url) return false;
        for (const auto& ip : ips) {
            if (url->contains(QString::fromStdString(ip))) return true;
        }
        return false;
    };
    const auto first = QString::fromStdString(ips.front());
    QString url;
    if (protocol == "https" && names_an_address(current_https_url_)) {
        url = *current_https_url_;
    } else if (protocol == "http" && names_an_address(current_http_url_)) {
        url = *current_http_url_;
    } else if (protocol == "https") {
        url = "https://" + first + ":8080";
    } else {
        url = "http://" + first + ":8000";
    }
    platform_->open_url(url);
    update_status("已打开" + protocol.toUpper() + "网站", "green");
}

}  // namespace tavrin::ui
