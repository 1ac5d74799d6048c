// Where the program's files live: the application directory BASE_DIR (what the teacher owns)
// and the resource directory (what the program ships with). Fixed once at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

enum class RunKind { packaged, development };

struct AppPaths {
    RunKind kind = RunKind::development;
    // BASE_DIR: index.html, config.ini, data/ (certificates), 我的课件/.
    std::filesystem::path base_dir;
    // The shipped files: index.html, optional config.ini, 我的课件/, web/.
    std::filesystem::path resource_dir;
    // The folder that holds the executable; in a packaged build the same as base_dir, which
    // differs from the executable's folder when another application directory was named on the
    // command line or the executable's folder is not writable (a per-user folder).
    std::filesystem::path executable_dir;
};

// Name of the marker file that the install step writes into the resource folder of a
// packaged build.
inline constexpr std::string_view PACKAGED_MARKER = ".tavrin-packaged";

// Name of the per-user application folder, below the home folder, of a packaged build whose
// executable lies in a folder the user cannot write (a system-wide install).
inline constexpr std::string_view PER_USER_DIR_NAME = "Tavrin";

// Decides the kind of run from the files beside the executable. A packaged build keeps its
// shipped files in "resources" beside the executable; a development run (the build tree)
// keeps them beside the executable itself. A base_dir_override makes the run behave as a
// packaged one whose application directory is that folder. A packaged build whose executable's
// folder is not writable keeps the teacher's files in `home_dir`/Tavrin instead; throws when
// that is needed and no home folder is known.
AppPaths detect_app_paths(const std::filesystem::path& executable_dir,
                          const std::optional<std::filesystem::path>& base_dir_override,
                          const std::filesystem::path& home_dir);
AppPaths detect_app_paths(const std::filesystem::path& executable_dir,
                          const std::optional<std::filesystem::path>& base_dir_override);

// The folder of the running executable.
std::filesystem::path current_executable_dir();

// The user's home folder (HOME, else the password database); empty when unknown.
std::filesystem::path current_home_dir();

// Whether this process may create files in `folder`. A folder whose mode lets nobody write
// counts as read-only even for the superuser, who passes every permission check: the folder
// was meant to stay unchanged.
bool folder_is_writable(const std::filesystem::path& folder);

// Process-wide paths; set once before anything else runs.
void set_app_paths(const AppPaths& paths);
const AppPaths& app_paths();

// BASE_DIR of the running process.
const std::filesystem::path& BASE_DIR();

// A path inside the resource directory.
std::filesystem::path resource_path(std::string_view relative);

// The courseware root "我的课件" below BASE_DIR.
std::filesystem::path courseware_root();

// The front-end folder served by the catch-all route.
std::filesystem::path web_dir();

// Conversions between UTF-8 text (requests, JSON, console) and file-system paths, so that
// Chinese names survive on every platform.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// Containment: resolves `relative` below `root` (links followed, "." and ".." applied) and
// returns the result only if it is the root itself or lies below it, compared whole
// component by whole component. `relative` is UTF-8 and may start with "/".
std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root,
                                                    std::string_view relative);

// Whether `candidate` (already resolved) is `root` (already resolved) or lies below it.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

// The name of the courseware root folder.
inline constexpr std::string_view COURSEWARE_DIR_NAME = "我的课件";

}  // namespace tavrin
