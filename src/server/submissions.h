// The submissions data platform: generated class pages store what students enter as one JSON
// record file per submission below the teacher's folder of the courseware tree, with uploaded
// files beside it, and list or delete the records again. No lock is taken: every record and
// upload gets a name of its own with fresh random digits, and is never written over.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/http.h"

namespace tavrin::server {

inline constexpr std::array<std::string_view, 14> ALLOWED_EXTENSIONS = {
    "txt", "pdf", "png", "jpg", "jpeg", "gif", "doc", "docx", "zip", "ppt", "pptx", "xls", "xlsx", "rar"};

// Whether the name contains "." and its lower-cased text after the last "." is one of the
// extensions.
bool allowed_file(std::string_view name, std::span<const std::string_view> extensions = ALLOWED_EXTENSIONS);

// The teacher's folder below the courseware root, or nothing when the name could lead
// elsewhere. The folder need not exist yet.
std::optional<std::filesystem::path> safe_teacher_path(const std::filesystem::path& templates_dir,
                                                       std::string_view teacher);

// The task name of an activity identifier: its text after the last "/" or "\"; nothing when
// that is empty, "." or "..".
std::optional<std::string> task_name_of(std::string_view activity_id);

// A stored record's text: 2-space indent, ": " after keys, non-ASCII as it is, no final line
// break.
std::string record_file_text(const nlohmann::ordered_json& record);

// The local time as the record's "_server_timestamp" (microseconds left out when zero) and as
// the "%Y%m%d_%H%M%S" name prefix.
std::string iso_local_timestamp(std::chrono::system_clock::time_point when);
std::string name_timestamp(std::chrono::system_clock::time_point when);

class SubmissionEvents;

// The reply text of a teacher name whose folder does not exist.
inline constexpr std::string_view TEACHER_FOLDER_MISSING = "教师目录不存在";
inline constexpr std::string_view DATA_FOLDER_MISSING = "数据目录不存在";

// Where the data platform keeps its files, its clock (tests fix it) and where it reports
// stored and deleted records (none: nobody is told).
struct SubmissionStore {
    std::filesystem::path templates_dir;
    std::chrono::system_clock::time_point (*now)() = &std::chrono::system_clock::now;
    std::shared_ptr<SubmissionEvents> events;
};

Response api_submit(const Request& request, const SubmissionStore& store);
Response api_get_submissions(const Request& request, const SubmissionStore& store);
Response api_delete_submissions(const Request& request, const SubmissionStore& store);

// The page [offset, offset + limit) of a list of `total` items, with negative positions counted
// from the end; returns the first index and the count.
std::pair<std::size_t, std::size_t> page_bounds(std::size_t total, long long offset, long long limit);

}  // namespace tavrin::server
