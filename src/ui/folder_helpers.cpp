// The folder buttons of the page, publishing and media tabs.
#include <QLineEdit>
#include <QTabWidget>

#include "app/paths.h"
#include "ui/ai_media_generator_app.h"
#include "ui/folder_choice.h"

namespace tavrin::ui {

// Failures come in two ways: creating the folder throws, while open_folder returns a text. Both
// end in the same error box, and only success reaches the status line.
void AIMediaGeneratorApp::open_output_folder() {
    try {
        const auto root = courseware_root();
        // Does nothing when the folder exists; otherwise it is created, since open_folder rejects
        // a missing one.
        std::filesystem::create_directories(root);
        const auto root_text = courseware_root_text();
        const auto failure = platform_->open_folder(root_text);
        if (!failure.isEmpty()) {
            message(MessageKind::error, "错误", "无法打开文件夹: " + failure);
            return;
        }
        // The news belongs to the tab whose button was pressed.
        if (tabs && tabs->currentIndex() == 0 && !job_running(JobTab::web)) {
            set_tab_status(JobTab::web, "已打开文件夹: " + root_text);
        } else {
            // Also taken when the first tab is open but its job is running, so that job's own
            // status is not replaced.
            update_status("已打开文件夹: " + root_text, "green");
        }
    } catch (const std::exception& error) {
        message(MessageKind::error, "错误", "无法打开文件夹: " + QString::fromStdString(error.what()));
    }
}

// Success stays silent here, as the file manager's window is the answer.
void AIMediaGeneratorApp::open_media_folder() {
    try {
        const auto folder = media_folder();
        std::filesystem::create_directories(folder);
        const auto failure = platform_->open_folder(QString::fromStdString(path_to_utf8(folder)));
        if (!failure.isEmpty()) message(MessageKind::error, "错误", "无法打开文件夹: " + failure);
    } catch (const std::exception& error) {
        message(MessageKind::error, "错误", "无法打开文件夹: " + QString::fromStdString(error.what()));
    }
}

void AIMediaGeneratorApp::select_media_save_path() {
    const auto chosen = choose_folder_below_root(*platform_, "选择保存路径（任务文件夹）");
    // A cancelled or refused choice leaves the entry as it was; the root itself is entered as ".".
    if (chosen) media_save_path_entry->setText(*chosen);
}

}  // namespace tavrin::ui
