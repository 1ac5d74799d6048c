/*
 * Records each request the window makes and answers it from the matching queue, without ever
 * opening a real dialog. The request is stored before the answer is taken, so a test can see a
 * dialog that was cancelled or had no answer prepared. Plain messages and opened addresses are
 * recorded only.
 */
#include "support/scripted_platform.h"

namespace tavrin::testing {

namespace {

// Removes and returns the oldest answer, or gives the fallback when the queue is empty. With
// {true} queued, the first call returns true and the second the fallback. T is deduced from both
// arguments, so callers must pass the exact element type; a bare std::nullopt would not compile.
template <typename T>
T take(std::deque<T>& answers, T fallback) {
    if (answers.empty()) return fallback;
    T answer = answers.front();
    answers.pop_front();
    return answer;
}

}  // namespace

void ScriptedPlatform::show_message(ui::MessageKind kind, const QString& title, const QString& text) {
    messages.push_back({kind, title, text});
}

bool ScriptedPlatform::ask_yes_no(const QString& title, const QString& text) {
    // Title and text are joined by a bar, so a test can compare both in one string.
    questions.push_back(title + "|" + text);
    return take(yes_no_answers, false);
}

std::optional<QString> ScriptedPlatform::choose_folder(const QString& title, const QString& start_folder) {
    dialogs.push_back({title, start_folder, {}});
    return take(folder_answers, std::optional<QString>());
}

std::optional<QString> ScriptedPlatform::choose_file(const QString& title,
                                                     const QList<ui::FileFilter>& filters) {
    dialogs.push_back({title, {}, filters});
    return take(file_answers, std::optional<QString>());
}

QStringList ScriptedPlatform::choose_files(const QString& title, const QList<ui::FileFilter>& filters) {
    dialogs.push_back({title, {}, filters});
    return take(files_answers, QStringList());
}

std::optional<QString> ScriptedPlatform::choose_save_file(const QString& title, const QString& suggested_path,
                                                          const QList<ui::FileFilter>& filters) {
    dialogs.push_back({title, suggested_path, filters});
    return take(save_answers, std::optional<QString>());
}

std::optional<QString> ScriptedPlatform::ask_text(const QString& title, const QString& prompt) {
    dialogs.push_back({title + "|" + prompt, {}, {}});
    return take(text_answers, std::optional<QString>());
}

std::optional<int> ScriptedPlatform::choose_item(const QString& title, const QString& prompt,
                                                 const QStringList& items) {
    dialogs.push_back({title + "|" + prompt, {}, {}});
    // Kept apart from the dialog record, which has no field for a list.
    offered_items.push_back(items);
    return take(item_answers, std::optional<int>());
}

QString ScriptedPlatform::open_folder(const QString& folder) {
    opened_folders.push_back(folder);
    // The text is returned on every call and not used up like the queued answers.
    return open_folder_failure;
}

void ScriptedPlatform::open_url(const QString& url) { opened_urls.push_back(url); }

}  // namespace tavrin::testing
