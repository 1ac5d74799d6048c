/*
 * Works out the program's folders, keeps them in one process-wide AppPaths, and checks that a
 * requested path stays inside its root. detect_app_paths stores nothing itself: its result has to
 * reach set_app_paths before resource_path, courseware_root or web_dir is called, since until then
 * the stored folders are empty. The store has no lock, so it must not be set while other threads
 * read it.
 */
#include "app/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tavrin {
namespace {

AppPaths& mutable_paths() {
    static AppPaths paths;
    return paths;
}

std::filesystem::path utf8_path(std::string_view text) { return path_from_utf8(text); }

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
    // The char8_t text tells the path constructor that the bytes are UTF-8; a plain string would
    // be taken in the platform's native encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    auto root_it = root.begin();
    auto candidate_it = candidate.begin();
    for (; root_it != root.end(); ++root_it, ++candidate_it) {
        if (root_it->empty()) continue;  // a trailing separator of the root
        // "/a/bc" fails against "/a/b" because "bc" is not "b"; a candidate that ends before the
        // root does fails as well.
        if (candidate_it == candidate.end() || *candidate_it != *root_it) return false;
    }
    return true;
}

std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root,
                                                    std::string_view relative) {
    // Joining with an absolute path would discard the root, so leading separators go first: "/x/y"
    // becomes "x/y".
    while (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) {
        relative.remove_prefix(1);
    }
    // A NUL would cut the name short in the system calls that later use the path.
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code error;
    // The root is resolved too; otherwise a link in its own path would make files below it fail
    // the comparison at the end.
    const auto resolved_root = std::filesystem::weakly_canonical(root, error);
    if (error) return std::nullopt;
    // ".." is applied before the links are resolved: weakly_canonical leaves the part after
    // the first missing folder unresolved, so "missing/../link" would otherwise pass a link
    // that points outside the root.
    const auto normal = path_from_utf8(relative).lexically_normal();
    // After normalising, a ".." that climbs out stands first: "a/../../b" becomes "../b".
    if (!normal.empty() && *normal.begin() == "..") return std::nullopt;
    const auto joined = relative.empty() ? resolved_root : resolved_root / normal;
    const auto resolved = std::filesystem::weakly_canonical(joined, error);
    if (error) return std::nullopt;
    // Catches a link inside the root that leads elsewhere, now that it has been followed.
    if (!is_within(resolved_root, resolved)) return std::nullopt;
    return resolved;
}

AppPaths detect_app_paths(const std::filesystem::path& executable_dir,
                          const std::optional<std::filesystem::path>& base_dir_override,
                          const std::filesystem::path& home_dir) {
    AppPaths paths;
    paths.executable_dir = std::filesystem::absolute(executable_dir).lexically_normal();
    std::error_code error;
    const auto packaged_resources = paths.executable_dir / "resources";
    const bool packaged = std::filesystem::exists(packaged_resources / PACKAGED_MARKER, error);
    // Set before the branches below replace executable_dir, so the shipped files are still found
    // beside the real executable when the teacher's files live elsewhere.
    paths.resource_dir = packaged ? packaged_resources : paths.executable_dir;
    if (base_dir_override) {
        paths.kind = RunKind::packaged;
        paths.base_dir = std::filesystem::absolute(*base_dir_override).lexically_normal();
        paths.executable_dir = paths.base_dir;
    } else if (packaged && !folder_is_writable(paths.executable_dir)) {
        if (home_dir.empty()) throw std::runtime_error("找不到用户主目录，无法建立教师文件夹");
        paths.kind = RunKind::packaged;
        paths.base_dir =
            (std::filesystem::absolute(home_dir) / path_from_utf8(PER_USER_DIR_NAME)).lexically_normal();
        paths.executable_dir = paths.base_dir;
    } else {
        paths.kind = packaged ? RunKind::packaged : RunKind::development;
        paths.base_dir = paths.executable_dir;
    }
    return paths;
}

AppPaths detect_app_paths(const std::filesystem::path& executable_dir,
                          const std::optional<std::filesystem::path>& base_dir_override) {
    return detect_app_paths(executable_dir, base_dir_override, current_home_dir());
}

std::filesystem::path current_executable_dir() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return self.parent_path();
    return std::filesystem::current_path();
}

std::filesystem::path current_home_dir() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return {};
}

bool folder_is_writable(const std::filesystem::path& folder) {
    if (::access(folder.c_str(), W_OK) != 0) return false;
    // For the superuser the mode bits decide: 0555 counts as read-only, 0755 as writable.
    if (::geteuid() != 0) return true;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return false;
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

void set_app_paths(const AppPaths& paths) { mutable_paths() = paths; }

const AppPaths& app_paths() { return mutable_paths(); }

const std::filesystem::path& BASE_DIR() { return mutable_paths().base_dir; }

std::filesystem::path resource_path(std::string_view relative) {
    return mutable_paths().resource_dir / utf8_path(relative);
}

std::filesystem::path courseware_root() { return BASE_DIR() / utf8_path(COURSEWARE_DIR_NAME); }

std::filesystem::path web_dir() {
    const auto& paths = mutable_paths();
    // In a packaged run base_dir may be a separate folder for the teacher's files, so the front
    // end comes from the shipped ones; in a development run both folders are the same.
    return paths.kind == RunKind::packaged ? paths.resource_dir / "web" : paths.base_dir / "web";
}

}  // namespace tavrin
