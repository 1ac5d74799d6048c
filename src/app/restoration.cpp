/*
 * Fills the base folder of a packaged run from the resource folder and prints a Chinese console
 * line for most outcomes. initialize_folders loads one PlacedFiles record and passes it by
 * reference through the index, configuration and courseware steps. Each step picks a source and
 * leaves the decision to copy, update or keep to place_shipped_file, then words its message from
 * the returned Placement. The record is saved once, after the last step.
 */
#include "app/restoration.h"

#include <system_error>

#include "app/console.h"
#include "app/placed_files.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

void restore_index(const AppPaths& paths, PlacedFiles& placed) {
    const auto source = paths.resource_dir / "index.html";
    const auto destination = paths.base_dir / "index.html";
    // This starting value stands when no page is shipped: the last branch below then reports an
    // existing page as kept, and prints nothing if there is none.
    Placement placement = Placement::kept_changed;
    if (present(source)) {
        placement =
            place_shipped_file(source, paths.base_dir, "index.html", placed, WhenDeleted::place_again);
    }
    if (placement == Placement::copied) {
        console_line("[OK] 恢复 index.html：" + path_to_utf8(destination));
    } else if (placement == Placement::updated) {
        console_line("[OK] 更新 index.html：" + path_to_utf8(destination));
    } else if (present(destination)) {
        console_line("[跳过] index.html 已存在，保留现有文件");
    }
}

void restore_config(const AppPaths& paths, PlacedFiles& placed) {
    auto source = paths.resource_dir / "web" / "data" / "config.ini";
    // The copy under web/data wins; the one at the resource root serves only when that is absent.
    // With neither, source keeps the first path and the next check ends the step.
    if (!present(source) && present(paths.resource_dir / "config.ini"))
        source = paths.resource_dir / "config.ini";
    const auto destination = paths.base_dir / "config.ini";
    if (!present(source)) {
        if (present(destination)) {
            console_line("[跳过] config.ini 已存在，保留用户配置: " + path_to_utf8(destination));
        } else {
            console_line("[提示] 打包资源中未找到 config.ini，跳过恢复");
        }
        return;
    }
    const auto placement =
        place_shipped_file(source, paths.base_dir, "config.ini", placed, WhenDeleted::place_again);
    if (placement == Placement::copied || placement == Placement::updated) {
        // The settings hold the teacher's keys.
        fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }
    if (placement == Placement::copied) {
        console_line("[OK] 恢复 config.ini：" + path_to_utf8(destination));
    } else if (placement == Placement::updated) {
        console_line("[OK] 更新 config.ini：" + path_to_utf8(destination));
    } else {
        // Reached for unchanged as well as kept_changed, so this message also appears when the
        // file already equals the shipped one.
        console_line("[跳过] config.ini 已存在，保留用户配置: " + path_to_utf8(destination));
    }
}

void restore_courseware(const AppPaths& paths, PlacedFiles& placed) {
    const auto source_root = paths.resource_dir / path_from_utf8(COURSEWARE_DIR_NAME);
    if (!present(source_root)) {
        console_line("[提示] 打包资源中未找到 我的课件 目录: " + path_to_utf8(source_root));
        return;
    }
    const auto destination_root = paths.base_dir / path_from_utf8(COURSEWARE_DIR_NAME);
    fs::create_directories(destination_root);
    // The iterator walks top-down: a folder is always met before what it holds.
    for (const auto& entry : fs::recursive_directory_iterator(source_root)) {
        const auto inside = fs::relative(entry.path(), source_root);
        const auto destination = destination_root / inside;
        if (entry.is_directory()) {
            // Folders are made even when they hold no files, and they are not entered in the
            // record.
            fs::create_directories(destination);
            continue;
        }
        // The generic form uses "/" on every system, so record keys match across platforms:
        // lesson/data/a.json becomes 我的课件/lesson/data/a.json. The bytes are copied one by one
        // because a u8string does not convert to std::string.
        const auto generic = inside.generic_u8string();
        const auto relative =
            std::string(COURSEWARE_DIR_NAME) + "/" + std::string(generic.begin(), generic.end());
        // Sample records and uploads arrive once: a deleted one must not bring its made-up
        // student back into the teacher's report.
        const auto when_deleted =
            is_sample_record_or_upload(relative) ? WhenDeleted::stays_deleted : WhenDeleted::place_again;
        const auto placement =
            place_shipped_file(entry.path(), paths.base_dir, relative, placed, when_deleted);
        // Unchanged and kept files stay silent here, unlike the index and configuration.
        if (placement == Placement::copied) {
            console_line("[OK] 恢复 我的课件：" + path_to_utf8(destination));
        } else if (placement == Placement::updated) {
            console_line("[OK] 更新 我的课件：" + path_to_utf8(destination));
        }
    }
}

}  // namespace

void initialize_folders(const AppPaths& paths) {
    if (paths.kind != RunKind::packaged) return;
    fs::create_directories(paths.base_dir);
    PlacedFiles placed(paths.base_dir);
    restore_index(paths, placed);
    restore_config(paths, placed);
    restore_courseware(paths, placed);
    // An exception in an earlier step skips this call, leaving the record on disk as it was.
    placed.save();
}

}  // namespace tavrin
