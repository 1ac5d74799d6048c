// Folder choices below the courseware root, shared by the folder pickers of the page and media
// tabs and by the task choice.
#pragma once

#include <optional>

#include <QString>

#include "ui/desktop_platform.h"

namespace tavrin::ui {

// The chosen folder's path relative to the courseware root ("." for the root itself), or
// nothing when it is outside (resolved, links followed, compared component by component).
std::optional<QString> relative_below_root(const QString& chosen);

// The folder picker of the save paths: the root must exist ("我的课件目录不存在"), the dialog
// starts there, and a folder outside is refused ("请选择我的课件目录下的文件夹"). The relative
// path, or nothing.
std::optional<QString> choose_folder_below_root(DesktopPlatform& platform, const QString& title);

}  // namespace tavrin::ui
