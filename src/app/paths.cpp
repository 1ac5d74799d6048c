#include "app/paths.h"

#include <unistd.h>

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
        if (candidate_it == candidate.end() || *candidate_it != *root_it) return false;
    }
    return true;
}

std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root,
                                                    std::string_view relative) {
    while (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) {
        relative.remove_prefix(1);
    }
    // A NUL would cut the name short in the system calls that later use the path.
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code error;
    const auto resolved_root = std::filesystem::weakly_canonical(root, error);
    if (error) return std::nullopt;
    // ".." is applied before the links are resolved: weakly_canonical leaves the part after
    // the first missing folder unresolved, so "missing/../link" would otherwise pass a link
    // that points outside the root.
    const auto normal = path_from_utf8(relative).lexically_normal();
    if (!normal.empty() && *normal.begin() == "..") return std::nullopt;
    const auto joined = relative.empty() ? resolved_root : resolved_root / normal;
    const auto resolved = std::filesystem::weakly_canonical(joined, error);
    if (error) return std::nullopt;
    if (!is_within(resolved_root, resolved)) return std::nullopt;
    return resolved;
}

AppPaths detect_app_paths(const std::filesystem::path& executable_dir,
                          const std::optional<std::filesystem::path>& base_dir_override) {
    AppPaths paths;
    paths.executable_dir = std::filesystem::absolute(executable_dir).lexically_normal();
    std::error_code error;
    const auto packaged_resources = paths.executable_dir / "resources";
    const bool packaged = std::filesystem::exists(packaged_resources / PACKAGED_MARKER, error);
    paths.resource_dir = packaged ? packaged_resources : paths.executable_dir;
    if (base_dir_override) {
        paths.kind = RunKind::packaged;
        paths.base_dir = std::filesystem::absolute(*base_dir_override).lexically_normal();
        paths.executable_dir = paths.base_dir;
    } else {
        paths.kind = packaged ? RunKind::packaged : RunKind::development;
        paths.base_dir = paths.executable_dir;
    }
    return paths;
}

std::filesystem::path current_executable_dir() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return self.parent_path();
    return std::filesystem::current_path();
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
    return paths.kind == RunKind::packaged ? paths.resource_dir / "web" : paths.base_dir / "web";
}

}  // namespace tavrin
