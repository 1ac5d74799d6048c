// The chat tab: the kept conversations, the conversation with answers drawn as Markdown while
// they are written, the entry and the attachments.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "aimedia/chat_markdown.h"
#include "aimedia/window_flows.h"
#include "app/file_util.h"
#include "app/paths.h"
#include "ui/ai_media_generator_app.h"
#include "ui/link_label.h"
#include "ui/text_input.h"
#include "ui/theme.h"

namespace tavrin::ui {

namespace {

// How long pieces gather before the answer is drawn again: often enough to read as it is
// written, seldom enough that a long answer is not laid out for every few characters.
constexpr int ANSWER_REDRAW_MILLISECONDS = 40;

// Both notes mark a partial answer: the first when it broke off by itself, the second when it was
// stopped on request.
constexpr const char* CUT_OFF_NOTE = "（回答未完成）";
constexpr const char* STOPPED_NOTE = "（回答已停止）";

// Adds text at the end in a fresh format, so that it does not take over the colour or font of what
// stands before it, such as a red failure or a Markdown heading. An invalid colour means the
// default one.
void append_text(QTextEdit* area, const QString& text, const QColor& colour = QColor()) {
    // The conversation stays read-only; text is added through the document, not typing.
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    if (colour.isValid()) format.setForeground(colour);
    cursor.insertText(text, format);
    area->setTextCursor(cursor);
}

// Starts a plain paragraph at the end (Markdown may have left the last block a heading, a list
// item or code) and returns its position.
int start_plain_block(QTextEdit* area) {
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    // An empty ordinary last block is reused, so the blank line left after a turn does not grow.
    // Text, a heading, a list item or a table needs a new block, because clearing the format in
    // place would change what is already shown or stay inside the list.
    if (!cursor.block().text().isEmpty() || cursor.block().blockFormat().headingLevel() > 0 ||
        cursor.block().textList() || cursor.currentTable()) {
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    } else {
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.setCharFormat(QTextCharFormat());
    }
    return cursor.position();
}

void append_markdown(QTextEdit* area, const std::string& markdown) {
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertMarkdown(QString::fromStdString(aimedia::markdown_with_readable_formulas(markdown)));
}

bool scrolled_to_end(QTextEdit* area) {
    const auto* bar = area->verticalScrollBar();
    // A few pixels of slack still count as the end: with a maximum of 500, 496 does and 495 does
    // not.
    return bar->value() >= bar->maximum() - 4;
}

void scroll_to_end(QTextEdit* area) {
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
}

// A conversation keeps only the names of its attachments, not their contents; their number is
// enough to draw the turn again when it is reopened.
std::vector<std::string> attachment_names(const std::vector<core::Attachment>& attachments) {
    std::vector<std::string> names;
    for (const auto& attachment : attachments) names.push_back(attachment.name);
    return names;
}

}  // namespace

// Builds the widgets and connects them to the methods below. Layouts and the splitter take
// ownership of what is added to them, and the returned tab has no parent until the caller places
// it.
QWidget* AIMediaGeneratorApp::build_chat_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(10, 10, 10, 10);

    auto* splitter = new QSplitter(Qt::Horizontal);
    auto* side = new QWidget;
    auto* side_layout = new QVBoxLayout(side);
    side_layout->setContentsMargins(0, 0, 0, 0);
    auto* side_caption = new QLabel("历史对话");
    side_caption->setFont(ui_font(9, true));
    side_layout->addWidget(side_caption);
    chat_conversation_list = new QListWidget;
    chat_conversation_list->setWordWrap(true);
    chat_conversation_list->setToolTip("点击打开一段保存的对话");
    connect(chat_conversation_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // The path is copied out of the item before the call, because a failed opening refreshes
        // the list and thereby deletes the item.
        open_chat_conversation(path_from_utf8(item->data(Qt::UserRole).toString().toStdString()));
    });
    side_layout->addWidget(chat_conversation_list, 1);
    chat_folder_btn = new QPushButton("📁 对话文件夹");
    connect(chat_folder_btn, &QPushButton::clicked, this, [this] { choose_chat_conversations_folder(); });
    side_layout->addWidget(chat_folder_btn);
    splitter->addWidget(side);

    auto* browser = new QTextBrowser;
    browser->setReadOnly(true);
    // A link in an answer opens in the browser, never inside the conversation.
    browser->setOpenExternalLinks(false);
    // With both switches off the browser only emits anchorClicked, and the handler passes the
    // address to the platform.
    browser->setOpenLinks(false);
    connect(browser, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { platform_->open_url(url.toString()); });
    chat_display = browser;
    chat_display->setMinimumHeight(chat_display->fontMetrics().lineSpacing() * 8);
    splitter->addWidget(chat_display);
    // Extra width goes to the conversation; the list keeps its own.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({150, 600});
    layout->addWidget(splitter, 1);

    ai_input = new QLineEdit;
    ai_input->setPlaceholderText("输入要问 AI 的话，按回车或点“发送”");
    connect(ai_input, &QLineEdit::returnPressed, this, [this] { send_ai_message(); });
    layout->addWidget(ai_input);

    std::vector<QPushButton*> buttons;
    layout->addLayout(build_button_row(
        {
            {"发送", &AIMediaGeneratorApp::send_ai_message},
            {"清空", &AIMediaGeneratorApp::clear_chat},
            {"📎 添加附件", &AIMediaGeneratorApp::add_chat_attachments},
            {"🗑 清空附件", &AIMediaGeneratorApp::clear_chat_attachments},
            {"导出", &AIMediaGeneratorApp::export_chat},
        },
        &buttons));
    // Front and back rely on the order of the row above: the send button must stay first and the
    // export button last.
    chat_send_btn = buttons.front();
    chat_export_btn = buttons.back();
    job(JobTab::chat).buttons = {chat_send_btn, chat_folder_btn};

    attachments_label = new QLabel("附件: 无");
    attachments_label->setFont(ui_font(9));
    set_text_colour(attachments_label, "gray");
    layout->addWidget(attachments_label);
    layout->addWidget(build_status_rows(chat_status_label, chat_progress, chat_link_http, chat_link_https,
                                        "网站地址：", false));
    // Runs once the event loop gets its turn, so reading the saved conversations does not hold up
    // building the tab.
    QTimer::singleShot(0, this, [this] { refresh_chat_conversations(); });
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
    // New files are added to those already waiting, and a file picked twice is attached twice. The
    // status counts this selection only, while the label covers the whole list.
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
    // While an answer is running the status line belongs to it, so only the label shows the
    // change.
    if (!job_running(JobTab::chat)) set_tab_status(JobTab::chat, QString("已清空 %1 个附件").arg(count));
}

// Has to follow each change of chat_attachments_, since the label is not tied to the list.
void AIMediaGeneratorApp::update_attachments_label() {
    attachments_label->setText(QString::fromStdString(aimedia::chat_attachments_label(chat_attachments_)));
    set_text_colour(attachments_label, chat_attachments_.empty() ? "gray" : "blue");
}

// Shows the question, records it in the conversation and starts a worker for the answer. The
// question reaches the file only with its answer, when keep_chat_answer saves both. The worker
// touches no widget: it posts pieces to _on_ai_piece and the final outcome to _on_ai_response,
// both on the window's thread.
void AIMediaGeneratorApp::send_ai_message() {
    // One request at a time: the entry keeps its text until the running one is answered.
    if (job_running(JobTab::chat)) return;
    const auto prompt =
        aimedia::chat_prompt_for(trimmed_input(ai_input->text()).toStdString(), chat_attachments_.size());
    // Nothing to send: the entry and the conversation stay untouched.
    if (!prompt) return;
    ai_input->clear();
    append_text(chat_display,
                QString::fromStdString(aimedia::chat_user_turn_text(*prompt, chat_attachments_.size())));
    scroll_to_end(chat_display);

    const auto now = aimedia::conversation_time_now();
    // Title and creation time come from the first question; later ones leave them alone.
    if (chat_conversation_.messages.empty()) {
        chat_conversation_.title = aimedia::conversation_title(*prompt);
        chat_conversation_.created = now;
    }
    chat_conversation_.messages.push_back(
        {aimedia::ChatRole::user, *prompt, now, attachment_names(chat_attachments_), false, false, ""});
    chat_answer_.clear();
    // -1 means that no piece has arrived yet, so the first one must write the answer's heading.
    chat_answer_start_ = -1;

    const auto cancelled =
        begin_job(JobTab::chat, "AI思考中...", true, static_cast<int>(api_client_->timeouts().chat));
    auto post = window_poster();
    // Copied before the list is emptied, as the worker still needs the files. Clearing comes after
    // begin_job so that the running job keeps its status text.
    const auto attachments = chat_attachments_;
    if (!attachments.empty()) clear_chat_attachments();
    // The worker gets its own copies of the prompt, the attachments and the client pointer, so
    // later changes in the window do not reach it; `this` is used only inside the posted
    // functions.
    run_worker([this, post, cancelled, client = api_client_, prompt = *prompt, attachments] {
        // Pieces go to the window thread as they arrive; a stopped job's pieces are dropped.
        auto answer = client->chat_stream(
            prompt, attachments, std::nullopt,
            [this, post, cancelled](std::string_view piece) {
                if (*cancelled) return false;
                // The piece is copied into a string because the posted function runs later, when
                // the viewed buffer may be gone.
                post([this, cancelled, piece = std::string(piece)] {
                    // Checked again on the window's thread: the job may have been stopped after
                    // the piece was posted.
                    if (!*cancelled) _on_ai_piece(piece);
                });
                return true;
            },
            [cancelled] { return cancelled->load(); });
        post([this, cancelled, prompt, answer = std::move(answer)] {
            if (*cancelled) return;
            _on_ai_response(answer, prompt);
        });
    });
}

// Collects the pieces in chat_answer_ and draws them in batches. The first piece writes the
// heading and fixes where the answer starts; every later one only adds text and makes sure a
// redraw is due.
void AIMediaGeneratorApp::_on_ai_piece(std::string_view piece) {
    if (chat_answer_start_ < 0) {
        start_plain_block(chat_display);
        append_text(chat_display, "🤖 AI: ");
        // The count includes the document's closing separator, so one less is the end position. In
        // an empty display the heading takes 7 UTF-16 units, the count is 8 and the answer starts
        // at 7.
        chat_answer_start_ = chat_display->document()->characterCount() - 1;
        set_tab_status(JobTab::chat, "AI回答中...", "blue");
    }
    chat_answer_.append(piece);
    // A pending timer is not restarted, so a steady stream is still drawn regularly instead of
    // waiting for a pause.
    if (chat_render_queued_) return;
    chat_render_queued_ = true;
    QTimer::singleShot(ANSWER_REDRAW_MILLISECONDS, this, [this] {
        chat_render_queued_ = false;
        // The answer may have been finished or stopped before the timer fired; the start is then
        // -1 and there is nothing to redraw.
        if (chat_answer_start_ >= 0) render_chat_answer();
    });
}

// Replaces everything from the answer's start to the end of the document with the whole text laid
// out anew, because a later piece can change how earlier Markdown reads, such as the closing mark
// of a bold phrase. Nothing else may be written below the answer while it runs, or it would be
// erased.
void AIMediaGeneratorApp::render_chat_answer() {
    // Measured before the text changes, since the edit moves the scroll range. A reader who has
    // scrolled up is not pulled back down.
    const bool follow = scrolled_to_end(chat_display);
    QTextCursor cursor(chat_display->document());
    cursor.setPosition(chat_answer_start_);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.insertMarkdown(QString::fromStdString(aimedia::markdown_with_readable_formulas(chat_answer_)));
    if (follow) scroll_to_end(chat_display);
}

// Writes what went wrong below an answer, for live and reopened conversations alike. A partial
// answer gets an orange note and a failure a red text; when both apply, the note comes first and
// the failure on the next line. The blank line at the end separates the next turn.
void AIMediaGeneratorApp::append_chat_failure(const ai::ChatOutcome& answer) {
    start_plain_block(chat_display);
    if (answer.cut_off)
        append_text(chat_display, answer.stopped ? STOPPED_NOTE : CUT_OFF_NOTE, QColor("orange"));
    if (answer.failed) {
        if (answer.cut_off) append_text(chat_display, "\n");
        // A failure is not the AI's answer: it is shown apart, in red.
        const auto text =
            ai::explained_provider_failure(answer.problem, api_client_->timeouts().chat, answer.failure);
        // The failure text names its own kind ("请求失败: …", "API错误: …").
        append_text(chat_display, QString::fromStdString("⚠️ " + text), QColor("red"));
    }
    append_text(chat_display, "\n\n");
}

// Adds the outcome to the conversation and saves all of it. Returns an empty text on success, else
// the reason; after a failure the message stays in memory and is part of the next save.
QString AIMediaGeneratorApp::keep_chat_answer(const ai::ChatOutcome& answer) {
    aimedia::ConversationMessage message;
    message.role = aimedia::ChatRole::assistant;
    // A request that failed outright has no answer, so its content stays empty and the failure is
    // kept apart; a partial answer keeps the text received so far.
    message.content = answer.failed && !answer.cut_off ? std::string() : answer.text;
    message.time = aimedia::conversation_time_now();
    message.cut_off = answer.cut_off;
    message.stopped = answer.stopped;
    message.failure = answer.failed ? answer.failure : std::string();
    chat_conversation_.updated = message.time;
    chat_conversation_.messages.push_back(std::move(message));
    const auto saved =
        aimedia::save_conversation(chat_conversation_, chat_conversations_folder(), chat_conversation_file_);
    if (const auto* failure = std::get_if<std::string>(&saved)) return QString::fromStdString(*failure);
    // Set before the refresh, which selects the entry whose file matches.
    chat_conversation_file_ = std::get<std::filesystem::path>(saved);
    refresh_chat_conversations();
    return {};
}

// Ends a job that was not stopped. The last pieces are drawn first, then notes are added, the turn
// is saved and the job is closed. An answer that was both cut off and failed is reported as
// incomplete, not as a failed request.
void AIMediaGeneratorApp::_on_ai_response(const ai::ChatOutcome& answer, const std::string& prompt) {
    chat_render_queued_ = false;
    if (chat_answer_start_ >= 0) render_chat_answer();
    QString status;
    QString colour;
    if (answer.failed && !answer.cut_off) {
        append_chat_failure(answer);
        status = "AI请求失败";
        colour = "red";
    } else if (answer.cut_off) {
        append_chat_failure(answer);
        status = "AI回答未完成";
        colour = "red";
    } else {
        if (chat_answer_start_ < 0) {  // an empty answer: no piece came
            start_plain_block(chat_display);
            append_text(chat_display, "🤖 AI: ");
        }
        append_text(chat_display, "\n\n");
        // Only complete answers join the history, the same rule that open_chat_conversation
        // applies to a saved file.
        chat_history_.push_back({prompt, answer.text});
        status = "AI响应完成";
        colour = "green";
    }
    // Reset after the final drawing, so that a timer still waiting does not erase the text added
    // below the answer.
    chat_answer_start_ = -1;
    const auto save_failure = keep_chat_answer(answer);
    if (!save_failure.isEmpty()) {
        status += "（对话未能保存: " + save_failure + "）";
        // Only a success is toned down to orange; a red status stays red and just gains the
        // remark.
        if (colour == "green") colour = "orange";
    }
    end_job(JobTab::chat, status, colour);
    if (answer.failed) offer_settings(JobTab::chat, answer.problem);
    scroll_to_end(chat_display);
}

void AIMediaGeneratorApp::stop_chat_answer() {
    auto& state = job(JobTab::chat);
    if (!state.running) return;
    // The worker's cancel check closes the provider connection at once; its late outcome and any
    // pieces still queued are dropped, so what is shown is what is kept.
    if (state.cancelled) *state.cancelled = true;
    chat_render_queued_ = false;
    if (chat_answer_start_ >= 0) render_chat_answer();
    ai::ChatOutcome stopped;
    // Taken from the gathered pieces, as the worker's own outcome will be ignored; it is empty if
    // none had arrived.
    stopped.text = chat_answer_;
    stopped.cut_off = true;
    stopped.stopped = true;
    append_chat_failure(stopped);
    chat_answer_start_ = -1;
    const auto save_failure = keep_chat_answer(stopped);
    end_job(JobTab::chat,
            save_failure.isEmpty() ? QString("已停止") : "已停止（对话未能保存: " + save_failure + "）",
            "orange");
    scroll_to_end(chat_display);
}

void AIMediaGeneratorApp::clear_chat() {
    // A new conversation; the one shown stays in its file.
    if (job_running(JobTab::chat)) stop_chat_answer();
    chat_display->clear();
    chat_history_.clear();
    chat_conversation_ = {};
    // Without this the next conversation would be saved with the old one's file.
    chat_conversation_file_.reset();
    chat_answer_.clear();
    chat_answer_start_ = -1;
    if (chat_conversation_list) chat_conversation_list->clearSelection();
}

std::filesystem::path AIMediaGeneratorApp::chat_conversations_folder() const {
    if (!chat_folder_choice_.empty()) return chat_folder_choice_;
    return aimedia::default_conversations_folder(BASE_DIR());
}

// Rebuilds the list from the folder. Each item shows the title above the time of its last change
// and carries the file's path, which a click hands to open_chat_conversation.
void AIMediaGeneratorApp::refresh_chat_conversations() {
    if (!chat_conversation_list) return;
    chat_conversation_list->clear();
    for (const auto& entry : aimedia::list_conversations(chat_conversations_folder())) {
        const auto file = QString::fromStdString(path_to_utf8(entry.file));
        auto* item = new QListWidgetItem(QString::fromStdString(entry.title) + "\n" +
                                         QString::fromStdString(entry.updated));
        item->setData(Qt::UserRole, file);
        item->setToolTip(file);
        chat_conversation_list->addItem(item);
        // Rebuilding drops the selection, so the open conversation is marked again.
        if (chat_conversation_file_ && entry.file == *chat_conversation_file_) item->setSelected(true);
    }
}

void AIMediaGeneratorApp::render_chat_conversation() {
    chat_display->clear();
    for (const auto& message : chat_conversation_.messages) {
        if (message.role == aimedia::ChatRole::user) {
            start_plain_block(chat_display);
            append_text(chat_display, QString::fromStdString(aimedia::chat_user_turn_text(
                                          message.content, message.attachments.size())));
            continue;
        }
        // The AI heading is left out only for a failure without any text; a stopped answer with no
        // text still gets it.
        if (!message.content.empty() || message.failure.empty()) {
            start_plain_block(chat_display);
            append_text(chat_display, "🤖 AI: ");
            append_markdown(chat_display, message.content);
        }
        // The saved fields are put back into an outcome so that append_chat_failure can draw them
        // as it does for a live answer.
        ai::ChatOutcome shown;
        shown.cut_off = message.cut_off;
        shown.stopped = message.stopped;
        shown.failed = !message.failure.empty();
        shown.failure = message.failure;
        if (shown.cut_off || shown.failed) {
            append_chat_failure(shown);
        } else {
            append_text(chat_display, "\n\n");
        }
    }
    scroll_to_end(chat_display);
}

// Refused while an answer is running, because its pieces and its save would otherwise land in the
// newly opened conversation. A file that cannot be read leaves the current conversation in place.
void AIMediaGeneratorApp::open_chat_conversation(const std::filesystem::path& file) {
    if (job_running(JobTab::chat)) {
        set_tab_status(JobTab::chat, "请先等待当前回答完成或停止它", "orange");
        return;
    }
    auto loaded = aimedia::load_conversation(file);
    if (const auto* failure = std::get_if<std::string>(&loaded)) {
        message(MessageKind::error, "错误", "无法打开对话: " + QString::fromStdString(*failure));
        refresh_chat_conversations();
        return;
    }
    chat_conversation_ = std::move(std::get<aimedia::Conversation>(loaded));
    chat_conversation_file_ = file;
    chat_history_.clear();
    // Looks at neighbouring messages and keeps a question only with a complete answer right after
    // it. For question, answer, question, cut-off answer, just the first pair is kept. Adding 1 to
    // i instead of subtracting from the size keeps an empty conversation from wrapping around.
    for (std::size_t i = 0; i + 1 < chat_conversation_.messages.size(); ++i) {
        const auto& asked = chat_conversation_.messages[i];
        const auto& answered = chat_conversation_.messages[i + 1];
        if (asked.role == aimedia::ChatRole::user && answered.role == aimedia::ChatRole::assistant &&
            !answered.cut_off && answered.failure.empty()) {
            chat_history_.push_back({asked.content, answered.content});
        }
    }
    render_chat_conversation();
    set_tab_status(JobTab::chat, "已打开对话: " + QString::fromStdString(chat_conversation_.title));
}

void AIMediaGeneratorApp::choose_chat_conversations_folder() {
    const auto folder = platform_->choose_folder(
        "选择对话记录文件夹", QString::fromStdString(path_to_utf8(chat_conversations_folder())));
    if (!folder) return;
    // The courseware folder is published to the class: conversations there would be theirs.
    std::error_code error;
    // Both paths are resolved before comparing, so that a link leading into the published folder
    // is judged by its real place.
    const auto chosen = std::filesystem::weakly_canonical(path_from_utf8(folder->toStdString()), error);
    const auto published = std::filesystem::weakly_canonical(courseware_root(), error);
    if (is_within(published, chosen)) {
        message(MessageKind::warning, "警告", "「我的课件」会发布给学生，对话记录不能保存在其中，请选择其他文件夹");
        return;
    }
    // The path is kept as it was chosen, not in its resolved form. The open conversation and its
    // file are not changed by the switch.
    chat_folder_choice_ = path_from_utf8(folder->toStdString());
    refresh_chat_conversations();
    set_tab_status(JobTab::chat, "对话记录文件夹: " + *folder);
}

// Writes the conversation held in memory, so it also works when saving has failed. During a
// running answer the export ends with the question, since the answer is added only when it
// finishes or is stopped.
void AIMediaGeneratorApp::export_chat() {
    if (chat_conversation_.messages.empty()) {
        message(MessageKind::information, "提示", "当前没有可导出的对话");
        return;
    }
    const auto suggested =
        chat_conversations_folder() / path_from_utf8(aimedia::conversation_export_name(chat_conversation_));
    const auto file = platform_->choose_save_file("导出对话", QString::fromStdString(path_to_utf8(suggested)),
                                                  {{"Markdown文件", "*.md"}, {"所有文件", "*.*"}});
    if (!file) return;
    const auto failure = write_file_atomically(path_from_utf8(file->toStdString()),
                                               aimedia::conversation_markdown(chat_conversation_));
    if (!failure.empty()) {
        message(MessageKind::error, "错误", "导出失败: " + QString::fromStdString(failure));
        return;
    }
    set_tab_status(JobTab::chat, "对话已导出: " + *file);
}

}  // namespace tavrin::ui
