// The localizer tab: address, output folder, options, the conversion and its log.
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/paths.h"
#include "ui/ai_media_generator_app.h"
#include "ui/folder_choice.h"
#include "ui/link_label.h"
#include "ui/text_input.h"
#include "ui/theme.h"
#include "web2local/web_page_processor.h"

namespace tavrin::ui {

namespace {

// Where the "🌐 网络资源" button leads: a national collection of free classroom resources.
constexpr const char* RESOURCE_SITE = "https://basic.smartedu.cn/";

}  // namespace

// Builds the tab without a parent and hands it to the caller; widgets placed in nested layouts
// become children of the tab. Controls that other methods use often are kept in members. The
// single-file, linked-page, depth and page-limit controls get object names instead, by which
// run_web2local_conversion finds them.
QWidget* AIMediaGeneratorApp::build_web2local_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(10, 10, 10, 10);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel("输入网址:"), 0, 0);
    web2local_url_var = new QLineEdit;
    web2local_url_var->setPlaceholderText("网页地址（https://…），或用右边按钮选择本地 HTML 文件");
    // Room for about 30 average characters; the column stretch below lets the entry grow beyond
    // that.
    web2local_url_var->setMinimumWidth(web2local_url_var->fontMetrics().averageCharWidth() * 30);
    grid->addWidget(web2local_url_var, 0, 1);
    auto* browse_input = new QPushButton("选择本地文件...");
    connect(browse_input, &QPushButton::clicked, this, [this] { browse_web2local_input(); });
    grid->addWidget(browse_input, 0, 2);
    grid->addWidget(new QLabel("保存路径:"), 1, 0);
    // The default is a relative name, so opening and converting both place it below the courseware
    // root.
    web2local_output_var = new QLineEdit("localpage");
    grid->addWidget(web2local_output_var, 1, 1);
    auto* browse_output = new QPushButton("📁 选择文件夹");
    connect(browse_output, &QPushButton::clicked, this, [this] { browse_web2local_output(); });
    grid->addWidget(browse_output, 1, 2);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    // Each option with one line that says what it does, in the teacher's words.
    auto* options = new QGridLayout;
    options->setHorizontalSpacing(12);
    options->setVerticalSpacing(2);
    web2local_extract_img_var = new QCheckBox("提取图片");
    web2local_extract_img_var->setChecked(true);
    web2local_keep_audio_var = new QCheckBox("保留音效");
    web2local_force_pw_var = new QCheckBox("增强加载");
    web2local_download_external_var = new QCheckBox("外链本地化");
    web2local_extract_inline_var = new QCheckBox("提取内联CSS/JS");
    web2local_no_clean_var = new QCheckBox("保留跟踪元素");
    // One HTML file with everything inside, to send to students by any channel.
    auto* single_file_box = new QCheckBox("单文件");
    // The name must match the findChild call in run_web2local_conversion exactly. A mismatch
    // raises no error: the lookup returns null and the option keeps its default.
    single_file_box->setObjectName("web2local_single_file_var");
    // Each text serves twice, as the tool tip of its box and as the grey line beside it. The order
    // here is the order of the rows.
    const std::pair<QCheckBox*, const char*> explained[] = {
        {web2local_extract_img_var, "把藏在网页代码里的图片另存为图片文件，网页更小、打开更快"},
        {web2local_keep_audio_var, "保留网页里的背景音乐和按键音效（默认去掉，避免上课时突然出声）"},
        {web2local_force_pw_var, "用内置浏览器完整打开网页再保存，适合需要等待加载或普通方式抓取不全的网页"},
        {web2local_download_external_var, "把网页引用的其他网站上的图片、视频、脚本也下载下来，断网也能打开"},
        {web2local_extract_inline_var, "把网页里的样式和脚本代码另存为独立文件，便于以后修改网页"},
        {web2local_no_clean_var, "保留网页里的统计、广告等跟踪代码（默认删除，保护学生隐私）"},
        {single_file_box, "所有内容合成一个 HTML 文件，方便通过聊天软件或 U 盘发给学生"},
    };
    int option_row = 0;
    for (const auto& [box, text] : explained) {
        box->setToolTip(text);
        auto* line = new QLabel(text);
        line->setFont(ui_font(9));
        set_text_colour(line, "gray");
        // Wrapping keeps a long explanation from forcing the window wider.
        line->setWordWrap(true);
        options->addWidget(box, option_row, 0);
        options->addWidget(line, option_row, 1);
        ++option_row;
    }
    options->setColumnStretch(1, 1);
    layout->addLayout(options);

    // Copies of the pages of the same site that the page links to, as deep and as many as set.
    auto* linked = new QHBoxLayout;
    auto* linked_box = new QCheckBox("同时下载本站链接的页面");
    linked_box->setObjectName("web2local_copy_linked_var");
    auto* depth_box = new QSpinBox;
    depth_box->setObjectName("web2local_link_depth_var");
    // The lowest depth is 1, so this box cannot switch the copying off; the check box before it
    // carries that choice as a separate option.
    depth_box->setRange(1, web2local::MAX_LINK_DEPTH);
    depth_box->setValue(1);
    auto* limit_box = new QSpinBox;
    limit_box->setObjectName("web2local_page_limit_var");
    // The spin box holds typed numbers within 1 to 200, so the conversion gets its page limit from
    // here without a further check.
    limit_box->setRange(1, 200);
    limit_box->setValue(20);
    linked->addWidget(linked_box);
    linked->addWidget(new QLabel("深度:"));
    linked->addWidget(depth_box);
    linked->addWidget(new QLabel("最多页数:"));
    linked->addWidget(limit_box);
    linked->addStretch(1);
    layout->addLayout(linked);

    auto* buttons = new QHBoxLayout;
    auto* resources_button = new QPushButton("🌐 网络资源");
    connect(resources_button, &QPushButton::clicked, this, [this] { platform_->open_url(RESOURCE_SITE); });
    web2local_convert_btn = new QPushButton("▶ 下载转换");
    connect(web2local_convert_btn, &QPushButton::clicked, this, [this] { run_web2local_conversion(); });
    auto* clear_button = new QPushButton("清空日志");
    connect(clear_button, &QPushButton::clicked, this, [this] { clear_web2local_log(); });
    auto* open_button = new QPushButton("打开目录");
    connect(open_button, &QPushButton::clicked, this, [this] { open_web2local_output(); });
    for (auto* button : {resources_button, web2local_convert_btn, clear_button, open_button})
        buttons->addWidget(button);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    web2local_log_text = new QTextEdit;
    web2local_log_text->setReadOnly(true);
    web2local_log_text->setAcceptRichText(false);
    web2local_log_text->setFont(log_font(10));
    // Background and text colour are set together, so the log stays readable whatever palette the
    // application has.
    web2local_log_text->setStyleSheet("QTextEdit { background-color: #1e1e1e; color: #d4d4d4; }");
    web2local_log_text->setPlaceholderText("点击“▶ 下载转换”后，这里显示转换过程");
    // The log takes the room the tab has.
    web2local_log_text->setMinimumHeight(web2local_log_text->fontMetrics().lineSpacing() * 6 + 12);
    layout->addWidget(web2local_log_text, 1);

    layout->addWidget(build_status_rows(web2local_status_label, web2local_progress, web2local_link_http,
                                        web2local_link_https, "网站地址：", false));
    return tab;
}

// A chosen file goes into the same entry as a web address, so the conversion receives either one
// as its input text. A cancelled choice leaves the entry as it was.
void AIMediaGeneratorApp::browse_web2local_input() {
    const auto file =
        platform_->choose_file("选择本地HTML文件", {{"HTML文件", "*.html"}, {"所有文件", "*.*"}});
    if (file) web2local_url_var->setText(*file);
}

void AIMediaGeneratorApp::browse_web2local_output() {
    // The root is created first so that the dialog has a folder to start in. The error_code
    // overload reports a failure without throwing, and the dialog is shown even then.
    std::error_code error;
    std::filesystem::create_directories(courseware_root(), error);
    const auto chosen = platform_->choose_folder("选择保存文件夹", courseware_root_text());
    if (!chosen) return;
    // A folder below the root is stored by its relative part, another one as chosen. Both read
    // back correctly, because the root is joined in front again when the entry is used.
    const auto relative = relative_below_root(*chosen);
    web2local_output_var->setText(relative ? *relative : *chosen);
}

void AIMediaGeneratorApp::clear_web2local_log() { web2local_log_text->clear(); }

// Shows the output folder but does not create it: an empty entry and a folder that does not exist
// yet each end in a notice.
void AIMediaGeneratorApp::open_web2local_output() {
    const auto output = trimmed_input(web2local_output_var->text());
    if (output.isEmpty()) {
        message(MessageKind::information, "提示", "请先设置输出目录。");
        return;
    }
    // Joining with / drops the left side when the right side is absolute: "localpage" gives a
    // folder below the root, while "/data/x" stays "/data/x". The conversion builds its path by
    // the same expression, so both must change together.
    const auto folder = courseware_root() / path_from_utf8(output.toStdString());
    const auto folder_text = QString::fromStdString(path_to_utf8(folder));
    if (!std::filesystem::is_directory(folder)) {
        message(MessageKind::information, "提示", "输出目录尚不存在: " + folder_text);
        return;
    }
    // An empty text means success; otherwise it holds the reason that is shown.
    const auto failure = platform_->open_folder(folder_text);
    if (!failure.isEmpty()) message(MessageKind::error, "错误", "无法打开文件夹: " + failure);
}

// Reads the whole form before the work starts, then runs the conversion in a worker that reports
// back through posted closures. Both empty-entry checks return before the button is disabled, so a
// refused start leaves the tab usable.
void AIMediaGeneratorApp::run_web2local_conversion() {
    const auto input = trimmed_input(web2local_url_var->text());
    const auto output = trimmed_input(web2local_output_var->text());
    if (input.isEmpty()) {
        message(MessageKind::warning, "提示", "请输入要转换的网址。");
        return;
    }
    if (output.isEmpty()) {
        message(MessageKind::warning, "提示", "请选择输出目录。");
        return;
    }
    core::ConversionOptions options;
    options.input = input.toStdString();
    // An absolute folder is used as it is; a relative one lies below the courseware root.
    options.output_dir = courseware_root() / path_from_utf8(output.toStdString());
    options.no_clean = web2local_no_clean_var->isChecked();
    options.extract_images = web2local_extract_img_var->isChecked();
    options.keep_audio = web2local_keep_audio_var->isChecked();
    options.extract_inline = web2local_extract_inline_var->isChecked();
    options.download_external = web2local_download_external_var->isChecked();
    options.force_browser = web2local_force_pw_var->isChecked();
    // With the control not found, the option keeps the default that ConversionOptions gives it;
    // the same holds for the three lookups that follow.
    if (const auto* single_file_box = findChild<QCheckBox*>("web2local_single_file_var"))
        options.single_file = single_file_box->isChecked();
    if (const auto* linked_box = findChild<QCheckBox*>("web2local_copy_linked_var"))
        options.copy_linked_pages = linked_box->isChecked();
    if (const auto* depth_box = findChild<QSpinBox*>("web2local_link_depth_var"))
        options.link_depth = depth_box->value();
    if (const auto* limit_box = findChild<QSpinBox*>("web2local_page_limit_var"))
        options.page_limit = limit_box->value();

    // Prevents a second start from this button, which would share the same log and status. The
    // worker's last post enables it again.
    web2local_convert_btn->setEnabled(false);
    web2local_log_text->clear();
    set_localizer_status("网页转换中...", "orange");

    // Qt widgets may be touched only from the GUI thread, so the worker reaches them through
    // closures given to this poster. The worker also holds its own copy of the options, so edits
    // made to the form meanwhile do not affect the running conversion.
    auto post = window_poster();
    run_worker([this, options, post]() mutable {
        const auto log_to_gui = [this, post](const std::string& line) {
            post([this, text = QString::fromStdString(line)] {
                // Text goes in at the cursor, which a click in the log may have moved, so the
                // cursor is first put at the end. Inserting as plain text shows any markup in a
                // line literally.
                web2local_log_text->moveCursor(QTextCursor::End);
                web2local_log_text->insertPlainText(text + "\n");
                web2local_log_text->verticalScrollBar()->setValue(
                    web2local_log_text->verticalScrollBar()->maximum());
            });
        };
        // The page is index.html, or index_1.html, … beside an earlier one.
        std::size_t unlocalized = 0;
        // Returns an empty text on success, and counts through the pointer the resources that
        // could not be localized.
        const auto failure = core::run_conversion(options, log_to_gui, &unlocalized);
        // A failure text outweighs the count, which matters only after success. With 3 resources
        // left over, the status reads "转换完成（3 个资源未能本地化）" in orange; with none it is green.
        if (failure.empty() && unlocalized > 0) {
            const std::string summary = "转换完成（" + std::to_string(unlocalized) + " 个资源未能本地化）";
            log_to_gui("\n⚠ " + summary);
            post([this, summary] { set_localizer_status(QString::fromStdString(summary), "orange"); });
        } else if (failure.empty()) {
            log_to_gui("\n✅ 转换完成！");
            post([this] { set_localizer_status("转换完成", "green"); });
        } else {
            log_to_gui("\n❌ 错误: " + failure);
            post([this] { set_localizer_status("转换失败", "red"); });
        }
        // Stands after the branches so that success, partial success and a reported failure all
        // give the button back.
        post([this] { web2local_convert_btn->setEnabled(true); });
    });
}

}  // namespace tavrin::ui
