// The submissions data platform's routes: generated class pages send what students enter, and
// list or delete the records again. The records themselves are kept by the record store
// (records/record_store.h); these routes read the requests, check them and answer.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "records/record_store.h"
#include "records/student_devices.h"
#include "server/http.h"

namespace tavrin::server {

inline constexpr std::array<std::string_view, 14> ALLOWED_EXTENSIONS = {
    "txt", "pdf", "png", "jpg", "jpeg", "gif", "doc", "docx", "zip", "ppt", "pptx", "xls", "xlsx", "rar"};

// Whether the name contains "." and its lower-cased text after the last "." is one of the
// extensions.
bool allowed_file(std::string_view name, std::span<const std::string_view> extensions = ALLOWED_EXTENSIONS);

class AccessControl;
class SubmissionEvents;

// The reply text of a teacher name whose folder does not exist.
inline constexpr std::string_view TEACHER_FOLDER_MISSING = "教师目录不存在";
inline constexpr std::string_view DATA_FOLDER_MISSING = "数据目录不存在";

// Where the data platform keeps its files, its clock (tests fix it), where it reports stored
// and deleted records (none: nobody is told), who is the teacher (none: everyone is, as for
// the data platform tested alone) and which student each device is (none: nobody is bound).
struct SubmissionStore {
    std::filesystem::path templates_dir;
    std::chrono::system_clock::time_point (*now)() = &std::chrono::system_clock::now;
    std::shared_ptr<SubmissionEvents> events;
    std::shared_ptr<AccessControl> access;
    std::shared_ptr<records::StudentDevices> devices;

    records::RecordStore records() const { return records::RecordStore(templates_dir, now); }
};

Response api_submit(const Request& request, const SubmissionStore& store);
Response api_get_submissions(const Request& request, const SubmissionStore& store);
Response api_delete_submissions(const Request& request, const SubmissionStore& store);
// GET "/api/student/me?teacher=T": whether this device is bound to a student of the teacher
// (and which), and whether the teacher has a roster.
Response api_student_me(const Request& request, const SubmissionStore& store);

}  // namespace tavrin::server
