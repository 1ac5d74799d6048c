// The courseware browsing routes: two tree views of the whole courseware tree, a listing of
// one folder, reading a page's source, downloading a file and uploading files into a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/http.h"

namespace tavrin::server {

// The tree of "/api/templates/tree": pages ending in ".html", no "path" keys. Throws when a
// folder cannot be read (the route answers 500 {"error": text}).
nlohmann::json templates_tree(const std::filesystem::path& root);

// The tree of "/api/tree": pages ending in ".html" or ".htm", a "path" on every node; a folder
// that cannot be read contributes an empty array.
nlohmann::json courseware_tree(const std::filesystem::path& root);

// A client path resolved below the courseware root, or nothing when it leads outside.
// Backslashes count as separators, as they do for the Windows clients that send them.
std::optional<std::filesystem::path> resolve_courseware_path(const std::filesystem::path& root,
                                                             std::string_view client_path);

// The courseware folder is published, but a few of its files are the teacher's alone: they are
// never sent, listed, shown in a tree or downloaded by any courseware route.
//  - a teacher's class roster, 我的课件/{teacher}/roster.csv, which names the students;
//  - a task's answer key, 我的课件/{teacher}/{task}/answer_key.json, which scores its quiz;
//  - whatever is left of the window's chat conversations in 我的课件/对话记录, which moved to
//    a private folder of BASE_DIR (and might hold tomorrow's exam and its answers).
inline constexpr std::string_view ROSTER_FILE_NAME = "roster.csv";
inline constexpr std::string_view ANSWER_KEY_FILE_NAME = "answer_key.json";
// The folder of the courseware root that held the window's conversations before they moved.
inline constexpr std::string_view LEGACY_CONVERSATIONS_FOLDER = "对话记录";
// Whether `target` (links resolved, a file or a folder) is one of those private files below the
// courseware root `root`. The one rule every courseware route asks.
bool is_private_courseware_file(const std::filesystem::path& root, const std::filesystem::path& target);

Response api_templates_tree(const Request& request, const std::filesystem::path& root);
Response api_tree(const Request& request, const std::filesystem::path& root);
Response api_templates_list(const Request& request, const std::filesystem::path& root);
Response api_templates_read(const Request& request, const std::filesystem::path& root);
Response api_templates_download(const Request& request, const std::filesystem::path& root);
Response api_templates_upload(const Request& request, const std::filesystem::path& root);

// Stores an uploaded temporary file as `target` (replacing a file of that name) without a
// moment in which a half-copied file is visible there. Returns an empty text, or the failure.
std::string store_upload(const std::filesystem::path& temporary, const std::filesystem::path& target);

}  // namespace tavrin::server
