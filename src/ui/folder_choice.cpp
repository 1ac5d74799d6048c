/*
 * Turns a picked folder into a path relative to the courseware root, and refuses anything outside
 * it. The picker checks the root, asks, then passes the answer to relative_below_root.
 */
#include "ui/folder_choice.h"

#include <filesystem>

#include "app/paths.h"

namespace tavrin::ui {

std::optional<QString> relative_below_root(const QString& chosen) {
    std::error_code error;
    const auto root = std::filesystem::canonical(courseware_root(), error);
    if (error) return std::nullopt;
    // Both sides are resolved before comparing, so links and ".." cannot hide where the folder
    // really lies.
    const auto folder = std::filesystem::weakly_canonical(path_from_utf8(chosen.toStdString()), error);
    if (error || !is_within(root, folder)) return std::nullopt;
    if (folder == root) return QString(".");
    // With root /a/b, the folder /a/b/c/d gives "c/d".
    return QString::fromStdString(path_to_utf8(folder.lexically_relative(root)));
}

std::optional<QString> choose_folder_below_root(DesktopPlatform& platform, const QString& title) {
    const auto root = courseware_root();
    if (!std::filesystem::is_directory(root)) {
        platform.show_message(MessageKind::warning, "警告", "我的课件目录不存在");
        return std::nullopt;
    }
    const auto chosen = platform.choose_folder(title, QString::fromStdString(path_to_utf8(root)));
    if (!chosen) return std::nullopt;
    const auto relative = relative_below_root(*chosen);
    if (!relative) platform.show_message(MessageKind::warning, "警告", "请选择我的课件目录下的文件夹");
    return relative;
}

}  // namespace tavrin::ui
