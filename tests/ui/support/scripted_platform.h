// A desktop whose questions are answered from a script and whose boxes are recorded, so that
// window tests can drive every dialog.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "ui/desktop_platform.h"

namespace tavrin::testing {

// One box as it was shown, in the order of the calls.
struct ShownMessage {
    ui::MessageKind kind;
    QString title;
    QString text;
};

// One record for all dialogs except yes/no questions. Fields that a dialog does not have stay
// empty: only the folder and save dialogs fill start_folder, and the save dialog puts its
// suggested path there.
struct DialogRequest {
    QString title;
    QString start_folder;
    QList<ui::FileFilter> filters;
};

// Tests fill the answers before an action and read the records after it. Nothing is reset between
// actions, so a test that counts records must clear them itself.
class ScriptedPlatform : public ui::DesktopPlatform {
  public:
    // Answers, taken in order; a missing answer means "cancelled" / "no".
    std::deque<bool> yes_no_answers;
    // An empty optional in the queue is a deliberate cancel, which allows a cancel to be followed
    // by a real answer.
    std::deque<std::optional<QString>> folder_answers;
    std::deque<std::optional<QString>> file_answers;
    std::deque<QStringList> files_answers;
    std::deque<std::optional<QString>> save_answers;
    std::deque<std::optional<QString>> text_answers;
    std::deque<std::optional<int>> item_answers;
    // What open_folder() returns, empty unless a test sets it.
    QString open_folder_failure;

    // What the window did.
    std::vector<ShownMessage> messages;
    // Each entry has the form title|text.
    std::vector<QString> questions;
    // The text and item dialogs store title|prompt in the title field.
    std::vector<DialogRequest> dialogs;
    std::vector<QString> opened_folders;
    std::vector<QString> opened_urls;
    std::vector<QStringList> offered_items;  // the lists choose_item showed
    // The sum of all waits so far, not the latest one.
    int waited_ms = 0;

    void show_message(ui::MessageKind kind, const QString& title, const QString& text) override;
    bool ask_yes_no(const QString& title, const QString& text) override;
    std::optional<QString> choose_folder(const QString& title, const QString& start_folder) override;
    std::optional<QString> choose_file(const QString& title, const QList<ui::FileFilter>& filters) override;
    QStringList choose_files(const QString& title, const QList<ui::FileFilter>& filters) override;
    std::optional<QString> choose_save_file(const QString& title, const QString& suggested_path,
                                            const QList<ui::FileFilter>& filters) override;
    std::optional<QString> ask_text(const QString& title, const QString& prompt) override;
    std::optional<int> choose_item(const QString& title, const QString& prompt,
                                   const QStringList& items) override;
    QString open_folder(const QString& folder) override;
    void open_url(const QString& url) override;
    // Returns at once, so delays in the window cost the tests no time.
    void wait(int milliseconds) override { waited_ms += milliseconds; }

    // Null when no box was shown. The pointer leads into the vector and is no longer valid after
    // another message arrives or the list is cleared.
    const ShownMessage* last_message() const { return messages.empty() ? nullptr : &messages.back(); }
};

}  // namespace tavrin::testing
