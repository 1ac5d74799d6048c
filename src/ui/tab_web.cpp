// The page tab: page types, save folder, attachments and the page generation flow.
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "aimedia/window_flows.h"
#include "app/paths.h"
#include "results/task_catalog.h"
#include "server/local_addresses.h"
#include "ui/ai_media_generator_app.h"
#include "ui/folder_choice.h"
#include "ui/link_label.h"
#include "ui/qr_code.h"
#include "ui/text_input.h"
#include "ui/theme.h"
#include "webgen/page_generation.h"
#include "webgen/prompts.h"

namespace tavrin::ui {

// Builds the page tab and turns a teacher's request into a saved web page. use_ai_for_web composes
// the prompt from the page type, the typed text and, if wanted, a task's submissions. A worker
// asks the model, and the answer is posted back to _on_web_generated, which saves the page, shows
// its address and records it for the results board. The steps share the chosen task, the
// attachments and the job's cancelled flag. The tab must be built first, since the other methods
// use its widgets without null checks.
QWidget* AIMediaGeneratorApp::build_web_tab() {
    auto* tab = new QWidget;
    auto* tab_layout = new QVBoxLayout(tab);
    tab_layout->setContentsMargins(0, 0, 0, 0);

    auto* upper = new QWidget;
    auto* grid = new QVBoxLayout(upper);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->addWidget(new QLabel("选择生成类型："));

    web_template_var = new QButtonGroup(tab);
    const auto& types = webgen::page_types();
    for (int line = 0; line < 2; ++line) {
        auto* row = new QHBoxLayout;
        row->setSpacing(15);
        for (int column = 0; column < 3; ++column) {
            const auto index = static_cast<std::size_t>(line * 3 + column);
            if (index >= types.size()) break;
            const auto& type = types[index];
            auto* radio =
                new QRadioButton(QString::fromUtf8(type.radio_label.data(), type.radio_label.size()));
            radio->setProperty("templateKey", QString::fromUtf8(type.key.data(), type.key.size()));
            web_template_var->addButton(radio, static_cast<int>(index));
            row->addWidget(radio);
            if (index == 0) radio->setChecked(true);
        }
        row->addStretch(1);
        grid->addLayout(row);
    }
    // idClicked follows the user's clicks and not setChecked, so neither the default choice nor
    // set_web_template puts a starter prompt in the box.
    connect(web_template_var, &QButtonGroup::idClicked, this, [this] { on_web_type_selected(); });

    auto* path_row = new QHBoxLayout;
    path_row->addWidget(new QLabel("保存路径（任务文件夹）："), 1);
    // A task folder below the starter teacher folder, so that the results board lists the page
    // as a task with its student QR code.
    web_save_path_entry = new QLineEdit(DEFAULT_PAGE_FOLDER);
    web_save_path_entry->setMinimumWidth(width_in_characters(web_save_path_entry, 60));
    path_row->addWidget(web_save_path_entry);
    auto* choose_save = new QPushButton("📁 选择文件夹");
    connect(choose_save, &QPushButton::clicked, this, [this] { select_web_save_path(); });
    path_row->addWidget(choose_save);
    grid->addLayout(path_row);

    web_add_qr_check = new QCheckBox("底部增加页面地址二维码（生成的页面可扫码访问）");
    grid->addWidget(web_add_qr_check);
    web_include_data_check =
        new QCheckBox("包含已提交数据（将当前任务的所有学生作答内容作为提示词，供 AI 分析）");
    // The handler unchecks the box itself when no task is chosen. clicked does not fire for that,
    // whereas toggled would call the handler again.
    connect(web_include_data_check, &QCheckBox::clicked, this,
            [this](bool checked) { on_web_include_data_changed(checked); });
    grid->addWidget(web_include_data_check);

    web_selected_task_label = new QLabel;
    web_selected_task_label->setFont(ui_font(9));
    web_selected_task_label->setIndent(15);
    set_text_colour(web_selected_task_label, "blue");
    grid->addWidget(web_selected_task_label);

    // The box that the warnings call "自定义提示词框", with the new page's QR code beside it.
    grid->addWidget(new QLabel("自定义提示词（写下网页需求）："));
    auto* prompt_row = new QHBoxLayout;
    web_prompt_input = new QTextEdit;
    web_prompt_input->setAcceptRichText(false);
    web_prompt_input->setPlaceholderText(
        "例如：做一个“分数的加减法”随堂小测，5道选择题，学生填写姓名后提交，提交后显示得分。\n"
        "选择上面的生成类型会给出示例提示词；已写的内容不会被替换。");
    web_prompt_input->setFixedHeight(web_prompt_input->fontMetrics().lineSpacing() * 8 + 12);
    prompt_row->addWidget(web_prompt_input, 1);
    web_page_qr_label = new QLabel;
    web_page_qr_label->setToolTip("学生扫码打开刚生成的网页");
    web_page_qr_label->setAlignment(Qt::AlignCenter);
    web_page_qr_label->hide();
    prompt_row->addWidget(web_page_qr_label, 0, Qt::AlignTop);
    grid->addLayout(prompt_row);
    // After a page is generated: the address students open (its QR code is beside the prompt).
    auto* page_row = new QHBoxLayout;
    web_page_address_label = new LinkLabel("", "blue", ui_font(10));
    web_page_address_label->setWordWrap(true);
    web_page_address_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    web_page_address_label->hide();
    connect(web_page_address_label, &LinkLabel::clicked, this, [this] {
        // The label's text has a caption before the address, so the bare address is kept in a
        // property. While that is empty, a click does nothing.
        const auto url = web_page_address_label->property("pageUrl").toString();
        if (!url.isEmpty()) platform_->open_url(url);
    });
    page_row->addWidget(web_page_address_label, 1);
    grid->addLayout(page_row);

    auto* buttons = new QGridLayout;
    const QString button_texts[] = {"📎 附加文件", "🌐 生成网页", "🤖 外部AI生成网页", "🌐 启动网站",
                                    "📁 打开网站文件夹"};
    // Texts and widgets share an index, so a new order of the texts also changes the indices used
    // in the assignments and connections below.
    QPushButton* button_widgets[5];
    for (int column = 0; column < 5; ++column) {
        button_widgets[column] = new QPushButton(button_texts[column]);
        buttons->addWidget(button_widgets[column], 0, column);
    }
    web_tab_server_btn = button_widgets[3];
    web_generate_btn = button_widgets[1];
    job(JobTab::web).buttons = {web_generate_btn};
    connect(button_widgets[0], &QPushButton::clicked, this, [this] { attach_web_file(); });
    connect(button_widgets[1], &QPushButton::clicked, this, [this] { use_ai_for_web(); });
    connect(button_widgets[2], &QPushButton::clicked, this, [this] { open_deepseek_page(); });
    // This button only starts the site: stopping it, which ends the lesson for every student,
    // is done on the publishing tab.
    connect(button_widgets[3], &QPushButton::clicked, this, [this] {
        if (server_running_) {
            // 4 has to remain the publishing tab's index; moving the tabs means changing it here.
            tabs->setCurrentIndex(4);
            return;
        }
        start_web_server(false);
    });
    connect(button_widgets[4], &QPushButton::clicked, this, [this] { open_output_folder(); });
    web_attach_label = new QLabel("📎 附加文件: 无");
    web_attach_label->setFont(ui_font(9));
    set_text_colour(web_attach_label, "gray");
    buttons->addWidget(web_attach_label, 1, 0, 1, 3);
    auto* clear_button = new QPushButton("🗑 清空附加");
    connect(clear_button, &QPushButton::clicked, this, [this] { clear_web_attachments(); });
    buttons->addWidget(clear_button, 1, 3);
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    centred->addLayout(buttons);
    centred->addStretch(1);
    grid->addLayout(centred);

    tab_layout->addWidget(upper);
    auto* lower = build_status_rows(web_status_label, web_progress, web_link_http, web_link_https,
                                    "打开我的课堂地址", true);
    lower->layout()->setContentsMargins(10, 0, 10, 10);
    tab_layout->addWidget(lower);

    tab_layout->addStretch(1);
    return tab;
}

QString AIMediaGeneratorApp::web_template() const {
    auto* checked = web_template_var->checkedButton();
    return checked ? checked->property("templateKey").toString() : QString("simple_web");
}

void AIMediaGeneratorApp::set_web_template(const QString& key) {
    for (auto* button : web_template_var->buttons()) {
        if (button->property("templateKey").toString() == key) button->setChecked(true);
    }
}

// Offers the starter prompt of the chosen type. Blank text or an untouched starter is replaced at
// once, while the teacher's own text needs a yes. The starters are built with the present server
// address, and the box must equal one of them exactly to count as untouched.
void AIMediaGeneratorApp::on_web_type_selected() {
    const auto address = webgen::server_address_text(served_addresses(), http_port_);
    const auto key = web_template().toStdString();
    const auto starter = QString::fromStdString(webgen::starter_prompt(key, address));
    const auto current = web_prompt_input->toPlainText();
    // What the teacher wrote is never replaced unasked; a starter prompt left as it was is not
    // the teacher's text.
    bool teachers_text = !trimmed_input(current).isEmpty();
    // The text may come from the type chosen before, so it is compared with the starters of all
    // types. One changed character is enough to make it the teacher's own.
    for (const auto& type : webgen::page_types()) {
        const auto other = QString::fromStdString(webgen::starter_prompt(std::string(type.key), address));
        if (!other.isEmpty() && current == other) teachers_text = false;
    }
    if (current == starter) return;
    if (teachers_text) {
        // A type without a starter leaves the teacher's text alone, but an untouched starter of
        // another type is still removed below.
        if (starter.isEmpty()) return;
        const auto label = QString::fromStdString(std::string(webgen::page_type_label(key)));
        if (!platform_->ask_yes_no("提示", "自定义提示词框中已有您写的内容。\n是否替换为“" + label +
                                               "”的示例提示词？\n（替换后可按 Ctrl+Z 撤销）"))
            return;
    }
    // Through the document's cursor, so that Ctrl+Z brings the earlier text back.
    QTextCursor cursor(web_prompt_input->document());
    // The block joins removing the old text and inserting the new into one undo step, as the
    // question promises.
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(starter);
    cursor.endEditBlock();
}

// The widgets are read here before the worker starts, and the worker gets copies. It touches no
// widget itself: its answer comes back through post.
void AIMediaGeneratorApp::use_ai_for_web() {
    // One page at a time: a second click while one is generated does nothing.
    if (job_running(JobTab::web)) return;
    const auto prompt = trimmed_input(web_prompt_input->toPlainText());
    if (prompt.isEmpty()) {
        message(MessageKind::warning, "提示", "请在自定义提示词框中输入网页需求");
        return;
    }
    webgen::WindowPromptInput input;
    input.type_key = web_template().toStdString();
    input.prompt = prompt.toStdString();
    input.server_address = webgen::server_address_text(served_addresses(), http_port_);
    // The tick alone names no task, so both are required. The submissions are fetched before
    // begin_job, so this step is not covered by the job's cancelled flag.
    if (web_include_data_check->isChecked() && web_selected_task_) {
        webgen::SubmissionsQuery query;
        query.server_origin = own_server_origin();
        input.submissions = webgen::fetch_submissions_for_task(web_selected_task_->toStdString(), query);
    }
    input.add_qr_instruction = web_add_qr_check->isChecked();
    const auto composed = webgen::compose_window_prompt(input);
    const auto label = QString::fromStdString(std::string(webgen::page_type_label(input.type_key)));

    // The returned flag is shared with the worker and the posted callback. It is read when the
    // answer arrives, so a cancel during the request still takes effect.
    const auto cancelled =
        begin_job(JobTab::web, "正在生成网页...", true, static_cast<int>(api_client_->timeouts().chat));
    auto post = window_poster();
    // Attachments, prompt and label are captured by value, so clearing the list or editing the box
    // during the request does not alter it.
    run_worker(
        [this, post, cancelled, client = api_client_, attachments = web_attachments_, composed, label] {
            auto answer = client->chat_outcome(composed, attachments);
            post([this, cancelled, answer = std::move(answer), label] {
                // A cancelled page is never saved, whatever the model answered.
                if (*cancelled) return;
                _on_web_generated(answer, label);
            });
        });
}

// A running server gives its actual HTTP port. When it is stopped, or its port is 0, HTTP_PORT is
// used instead.
std::string AIMediaGeneratorApp::own_server_origin() const {
    const auto port = server_->running() && server_->http_port() ? server_->http_port() : HTTP_PORT;
    return "http://localhost:" + std::to_string(port);
}

// Finishes a job that was not cancelled. Each path calls end_job once, before its message, and
// only the saved path shows an address and records the page for the board.
void AIMediaGeneratorApp::_on_web_generated(const ai::ChatOutcome& answer, const QString& label) {
    // An earlier page's address and code must not look like the result of this generation.
    show_page_address({});
    if (answer.failed) {
        // The client's failure is reported with what it means, never saved as a page.
        const auto text = QString::fromStdString(
            ai::explained_provider_failure(answer.problem, api_client_->timeouts().chat, answer.text));
        end_job(JobTab::web, "网页生成失败", "red");
        offer_settings(JobTab::web, answer.problem);
        message(MessageKind::error, "错误", "网页生成失败\n" + text);
        return;
    }
    const auto ips = served_addresses();
    const auto outcome = webgen::finish_window_generation(
        courseware_root(), trimmed_input(web_save_path_entry->text()).toStdString(), label.toStdString(),
        answer.text, ips.empty() ? std::string("localhost") : ips.front(), core::file_timestamp_now());
    const auto error = QString::fromStdString(outcome.error);
    // The three failures return from inside the switch, so the code after it runs for a saved page
    // and can dereference outcome.page. An empty answer is reported without details; the other two
    // add the error text.
    switch (outcome.result) {
        case webgen::WindowPageResult::empty_answer:
            end_job(JobTab::web, "网页生成失败", "red");
            message(MessageKind::error, "错误", "网页生成失败，请检查API配置");
            return;
        case webgen::WindowPageResult::failed:
            end_job(JobTab::web, "网页生成失败", "red");
            message(MessageKind::error, "错误", "网页生成失败，请检查API配置\n" + error);
            return;
        case webgen::WindowPageResult::save_failed:
            end_job(JobTab::web, "网页保存失败: " + error, "red");
            message(MessageKind::error, "错误", "保存失败: " + error);
            return;
        case webgen::WindowPageResult::saved:
            break;
    }
    end_job(JobTab::web, "网页生成完成", "green");
    const auto address = QString::fromStdString(outcome.page_address);
    show_page_address(address);
    const auto full_path = QString::fromStdString(path_to_utf8(outcome.page->file));
    // The board finds the page as its task's student page.
    results::record_task_page(courseware_root(), outcome.page->relative_folder,
                              path_to_utf8(outcome.page->file.filename()),
                              web_template() == "report" ? "教师查看" : "学生作答");
    show_notice("网页已保存: " + full_path + "\n学生扫描提示词旁的二维码，或点击其下方的地址即可打开");
}

// Shows a page's address with its QR code, or hides both for an empty url. It clears an earlier
// result before a new one, and the server's stop uses it to withdraw the address.
void AIMediaGeneratorApp::show_page_address(const QString& url) {
    // If no code can be made for a non-empty url, the picture alone is hidden, and the address
    // stays visible and clickable.
    page_qr_image_ = url.isEmpty() ? QImage() : qr_code_image(url, 3);
    if (page_qr_image_.isNull()) {
        web_page_qr_label->hide();
    } else {
        web_page_qr_label->setPixmap(QPixmap::fromImage(page_qr_image_));
        web_page_qr_label->show();
    }
    web_page_address_label->setProperty("pageUrl", url);
    web_page_address_label->set_link("📱 学生访问地址（扫码或输入）：" + url, "blue");
    web_page_address_label->setVisible(!url.isEmpty());
}

void AIMediaGeneratorApp::select_web_save_path() {
    const auto chosen = choose_folder_below_root(*platform_, "选择保存路径（任务文件夹）");
    if (chosen) web_save_path_entry->setText(*chosen);
}

// Keeps the tick and the chosen task in step: ticking asks for a task, and unticking forgets it.
void AIMediaGeneratorApp::on_web_include_data_changed(bool checked) {
    if (!checked) {
        web_selected_task_.reset();
        web_selected_task_label->clear();
        return;
    }
    const auto task = select_task_folder();
    if (!task) {
        web_include_data_check->setChecked(false);
        web_selected_task_label->clear();
        return;
    }
    web_selected_task_ = task;
    web_selected_task_label->setText("已选择任务: " + *task);
}

// Returns the folder's path relative to the courseware root, or nothing. A cancelled dialog ends
// quietly, while a refused choice is first explained. The root itself comes out as "." and is
// refused, because it names no task.
std::optional<QString> AIMediaGeneratorApp::select_task_folder() {
    const auto root = courseware_root();
    if (!std::filesystem::is_directory(root)) {
        message(MessageKind::warning, "警告", "我的课件目录不存在");
        return std::nullopt;
    }
    const auto chosen = platform_->choose_folder("选择任务文件夹", courseware_root_text());
    if (!chosen) return std::nullopt;
    const auto relative = relative_below_root(*chosen);
    if (!relative) {
        message(MessageKind::warning, "警告", "请选择我的课件目录下的文件夹");
        return std::nullopt;
    }
    if (*relative == ".") {
        message(MessageKind::warning, "警告", "请选择我的课件目录下的子文件夹");
        return std::nullopt;
    }
    if (relative->startsWith("data") || relative->startsWith("uploads")) {
        message(MessageKind::warning, "警告", "data和uploads目录不能作为任务文件夹");
        return std::nullopt;
    }
    return relative;
}

// New files are added to those already attached, so they can be gathered from several folders. A
// file chosen twice is attached twice.
void AIMediaGeneratorApp::attach_web_file() {
    const QList<FileFilter> filters = {
        {"所有支持的文件",
         "*.txt *.md *.html *.htm *.pdf *.doc *.docx *.xls *.xlsx *.ppt *.pptx *.csv *.json *.xml *.png "
         "*.jpg *.jpeg "
         "*.gif *.bmp *.webp *.svg *.py *.js *.css"},
        {"网页文件", "*.html *.htm"},
        {"图片文件", "*.png *.jpg *.jpeg *.gif *.bmp *.webp *.svg"},
        {"文档文件", "*.txt *.md *.pdf *.doc *.docx *.xls *.xlsx *.ppt *.pptx *.csv *.json *.xml"},
        {"所有文件", "*.*"},
    };
    const auto files = platform_->choose_files("选择要附加的文件（可多选）", filters);
    if (files.isEmpty()) return;
    for (const auto& file : files)
        web_attachments_.push_back(ai::attachment_for(path_from_utf8(file.toStdString())));
    // The label describes the whole list, the status line this choice alone: with 2 files attached
    // and 3 more chosen, the status says 3 while the list holds 5. A running job keeps the status
    // line to itself.
    update_web_attach_label();
    if (!job_running(JobTab::web))
        set_tab_status(JobTab::web,
                       QString("已附加 %1 个文件（将以附件形式提交，不写入提示词）").arg(files.size()));
}

// A request already under way has its own copy of the attachments, so clearing affects the next
// one.
void AIMediaGeneratorApp::clear_web_attachments() {
    if (web_attachments_.empty()) return;
    const auto count = web_attachments_.size();
    web_attachments_.clear();
    update_web_attach_label();
    if (!job_running(JobTab::web)) set_tab_status(JobTab::web, QString("已清空 %1 个附加文件").arg(count));
}

void AIMediaGeneratorApp::update_web_attach_label() {
    if (web_attachments_.empty()) {
        web_attach_label->setText(QString::fromStdString(aimedia::web_attachments_label(web_attachments_)));
        set_text_colour(web_attach_label, "gray");
        return;
    }
    web_attach_label->setText(QString::fromStdString(aimedia::web_attachments_label(web_attachments_)));
    set_text_colour(web_attach_label, "blue");
}

// The page comes from the program's own server, which must therefore be running; if the teacher
// declines the start, nothing is opened.
void AIMediaGeneratorApp::open_deepseek_page() {
    if (!server_running_) {
        if (!platform_->ask_yes_no("提示", "网站服务尚未启动，是否先启动?")) return;
        start_web_server(true);
        // The start was silent, so its failure is shown here. mid(4) drops the four characters of
        // "状态: ": the text "状态: 启动失败: X" is quoted as "启动失败: X".
        if (!server_running_) {
            // The server reports its start on the publishing tab's status line.
            message(MessageKind::error, "错误", "启动网站服务失败: " + publish_status_label->text().mid(4));
            return;
        }
        platform_->wait(2000);
    }
    // A teacher's page: opened on the teacher's origin of this machine.
    platform_->open_url(QString("http://127.0.0.1:%1/deepseek.html").arg(server_->teacher_port()));
}

}  // namespace tavrin::ui
