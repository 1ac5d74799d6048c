#include "app/restoration.h"

#include <system_error>

#include "app/console.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Copies with the modification time kept.
void copy_file_keeping_time(const fs::path& source, const fs::path& destination) {
    fs::copy_file(source, destination, fs::copy_options::skip_existing);
    std::error_code error;
    const auto time = fs::last_write_time(source, error);
    if (!error) fs::last_write_time(destination, time, error);
}

void restore_index(const AppPaths& paths) {
    const auto source = paths.resource_dir / "index.html";
    const auto destination = paths.base_dir / "index.html";
    if (present(source) && !present(destination)) {
        copy_file_keeping_time(source, destination);
        console_line("[OK] 恢复 index.html：" + path_to_utf8(destination));
    } else if (present(destination)) {
        console_line("[跳过] index.html 已存在，保留现有文件");
    }
}

void restore_config(const AppPaths& paths) {
    auto source = paths.resource_dir / "web" / "data" / "config.ini";
    if (!present(source) && present(paths.resource_dir / "config.ini")) source = paths.resource_dir / "config.ini";
    const auto destination = paths.base_dir / "config.ini";
    if (present(source) && !present(destination)) {
        copy_file_keeping_time(source, destination);
        fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        console_line("[OK] 恢复 config.ini：" + path_to_utf8(destination));
    } else if (present(destination)) {
        console_line("[跳过] config.ini 已存在，保留用户配置: " + path_to_utf8(destination));
    } else {
        console_line("[提示] 打包资源中未找到 config.ini，跳过恢复");
    }
}

void restore_courseware(const AppPaths& paths) {
    const auto source_root = paths.resource_dir / path_from_utf8(COURSEWARE_DIR_NAME);
    if (!present(source_root)) {
        console_line("[提示] 打包资源中未找到 我的课件 目录: " + path_to_utf8(source_root));
        return;
    }
    const auto destination_root = paths.base_dir / path_from_utf8(COURSEWARE_DIR_NAME);
    fs::create_directories(destination_root);
    // The iterator walks top-down: a folder is always met before what it holds.
    for (const auto& entry : fs::recursive_directory_iterator(source_root)) {
        const auto destination = destination_root / fs::relative(entry.path(), source_root);
        if (entry.is_directory()) {
            fs::create_directories(destination);
        } else if (!present(destination)) {
            fs::create_directories(destination.parent_path());
            copy_file_keeping_time(entry.path(), destination);
            console_line("[OK] 恢复 我的课件：" + path_to_utf8(destination));
        }
    }
}

}  // namespace

void initialize_folders(const AppPaths& paths) {
    if (paths.kind != RunKind::packaged) return;
    fs::create_directories(paths.base_dir);
    restore_index(paths);
    restore_config(paths);
    restore_courseware(paths);
}

}  // namespace tavrin
