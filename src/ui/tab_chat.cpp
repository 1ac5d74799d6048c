// The chat tab: conversation, entry, attachments.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "aimedia/window_flows.h"
#include "app/paths.h"
#include "ui/ai_media_generator_app.h"
#include "ui/link_label.h"
#include "ui/text_input.h"
#include "ui/theme.h"

namespace tavrin::ui {

namespace {

void append_text(QTextEdit* area, const QString& text, const QColor& colour = QColor()) {
    // The conversation stays read-only; text is added through the document, not typing.
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    if (colour.isValid()) format.setForeground(colour);
    cursor.insertText(text, format);
    area->setTextCursor(cursor);
}

}  // namespace

QWidget* AIMediaGeneratorApp::build_chat_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(10, 10, 10, 10);

    chat_display = new QTextEdit;
    chat_display->setReadOnly(true);
    chat_display->setAcceptRichText(false);
    chat_display->setMinimumHeight(chat_display->fontMetrics().lineSpacing() * 8);
    layout->addWidget(chat_display, 1);

    ai_input = new QLineEdit;
    connect(ai_input, &QLineEdit::returnPressed, this, [this] { send_ai_message(); });
    layout->addWidget(ai_input);

    std::vector<QPushButton*> buttons;
    layout->addLayout(build_button_row(
        {
            {"发送", &AIMediaGeneratorApp::send_ai_message},
            {"清空", &AIMediaGeneratorApp::clear_chat},
            {"📎 添加附件", &AIMediaGeneratorApp::add_chat_attachments},
            {"🗑 清空附件", &AIMediaGeneratorApp::clear_chat_attachments},
        },
        &buttons));
    chat_send_btn = buttons.front();
    job(JobTab::chat).buttons = {chat_send_btn};

    attachments_label = new QLabel("附件: 无");
    attachments_label->setFont(ui_font(9));
    set_text_colour(attachments_label, "gray");
    layout->addWidget(attachments_label);
    layout->addWidget(build_status_rows(chat_status_label, chat_progress, chat_link_http, chat_link_https,
                                        "网站地址：", false));
    return tab;
}

void AIMediaGeneratorApp::add_chat_attachments() {
    const QList<FileFilter> filters = {
        {"所有支持的附件",
         "*.txt *.md *.pdf *.docx *.xlsx *.xls *.pptx *.png *.jpg *.jpeg *.gif *.bmp *.webp"},
        {"图片文件", "*.png *.jpg *.jpeg *.gif *.bmp *.webp"},
        {"文档文件", "*.txt *.md *.pdf *.docx *.xlsx *.xls *.pptx"},
        {"所有文件", "*.*"},
    };
    const auto files = platform_->choose_files("选择附件（可多选）", filters);
    if (files.isEmpty()) return;
    for (const auto& file : files)
        chat_attachments_.push_back(ai::attachment_for(path_from_utf8(file.toStdString())));
    update_attachments_label();
    if (!job_running(JobTab::chat))
        set_tab_status(JobTab::chat, QString("已添加 %1 个附件").arg(files.size()));
}

void AIMediaGeneratorApp::clear_chat_attachments() {
    if (chat_attachments_.empty()) return;
    const auto count = chat_attachments_.size();
    chat_attachments_.clear();
    update_attachments_label();
    if (!job_running(JobTab::chat)) set_tab_status(JobTab::chat, QString("已清空 %1 个附件").arg(count));
}

void AIMediaGeneratorApp::update_attachments_label() {
    attachments_label->setText(QString::fromStdString(aimedia::chat_attachments_label(chat_attachments_)));
    set_text_colour(attachments_label, chat_attachments_.empty() ? "gray" : "blue");
}

void AIMediaGeneratorApp::send_ai_message() {
    // One request at a time: the entry keeps its text until the running one is answered.
    if (job_running(JobTab::chat)) return;
    const auto prompt =
        aimedia::chat_prompt_for(trimmed_input(ai_input->text()).toStdString(), chat_attachments_.size());
    if (!prompt) return;
    ai_input->clear();
    append_text(chat_display,
                QString::fromStdString(aimedia::chat_user_turn_text(*prompt, chat_attachments_.size())));
    const auto cancelled =
        begin_job(JobTab::chat, "AI思考中...", true, static_cast<int>(api_client_->timeouts().chat));
    auto post = window_poster();
    const auto attachments = chat_attachments_;
    if (!attachments.empty()) clear_chat_attachments();
    run_worker([this, post, cancelled, client = api_client_, prompt = *prompt, attachments] {
        auto answer = client->chat_outcome(prompt, attachments);
        post([this, cancelled, prompt, answer = std::move(answer)] {
            if (*cancelled) return;
            _on_ai_response(answer, prompt);
        });
    });
}

void AIMediaGeneratorApp::_on_ai_response(const ai::ChatOutcome& answer, const std::string& prompt) {
    if (answer.failed) {
        // A failure is not the AI's answer: it is shown apart, in red, and kept out of the history.
        const auto text =
            ai::explained_provider_failure(answer.problem, api_client_->timeouts().chat, answer.text);
        append_text(chat_display, QString::fromStdString("⚠️ 请求失败: " + text + "\n\n"),
                    QColor("red"));
        end_job(JobTab::chat, "AI请求失败", "red");
        offer_settings(JobTab::chat, answer.problem);
    } else {
        append_text(chat_display, QString::fromStdString(aimedia::chat_answer_turn_text(answer.text)));
        chat_history_.push_back({prompt, answer.text});
        end_job(JobTab::chat, "AI响应完成", "green");
    }
    chat_display->verticalScrollBar()->setValue(chat_display->verticalScrollBar()->maximum());
}

void AIMediaGeneratorApp::clear_chat() {
    chat_display->clear();
    chat_history_.clear();
}

}  // namespace tavrin::ui
