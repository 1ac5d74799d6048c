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
#include "server/task_uploads.h"

namespace tavrin::server {

// What students hand in, phones' own formats among them: pictures (HEIC/HEIF, WebP, BMP),
// recordings (MP4/MOV, M4A/AAC/MP3/WAV/OGG), PDF and Office files. Uploads are served as
// downloads or as inert media whatever their type.
inline constexpr std::array<std::string_view, 25> ALLOWED_EXTENSIONS = {
    "txt",  "pdf",  "png", "jpg", "jpeg", "gif", "doc", "docx", "zip", "ppt", "pptx", "xls", "xlsx",
    "rar",  "heic", "heif", "webp", "bmp", "mp4", "mov", "m4a", "aac", "mp3", "wav", "ogg"};

// Whether the name contains "." and its lower-cased text after the last "." is one of the
// extensions.
bool allowed_file(std::string_view name, std::span<const std::string_view> extensions = ALLOWED_EXTENSIONS);

class AccessControl;
class SubmissionEvents;

// The reply text of a teacher name whose folder does not exist.
inline constexpr std::string_view TEACHER_FOLDER_MISSING = "教师目录不存在";
inline constexpr std::string_view DATA_FOLDER_MISSING = "数据目录不存在";

// What one submission may hand in: the largest file comes from [CLASSROOM] max_upload_mb, and a
// submission brings at most four such files' worth (200 MB by default). One student device
// hands in at most [CLASSROOM] max_task_upload_mb to one task, in all its submissions together.
// The disk keeps free_space_floor of its space for everything else.
struct UploadLimits {
    std::uint64_t file_bytes = 50ull * 1024 * 1024;
    std::uint64_t request_bytes = 200ull * 1024 * 1024;
    std::uint64_t task_bytes = 200ull * 1024 * 1024;
};
UploadLimits current_upload_limits();
// The free space a disk of `capacity` bytes keeps: the smaller of 1 GiB and 5 % of it.
std::uint64_t free_space_floor(std::uint64_t capacity);

// GET "/api/submit/limits": the limits for the submit pages, {"max_file_mb", "max_request_mb",
// "max_task_mb"}.
Response api_submit_limits(const Request& request);

// Where the data platform keeps its files, its clock (tests fix it), where it reports stored
// and deleted records (none: nobody is told), who is the teacher (none: everyone is, as for
// the data platform tested alone), which student each device is (none: nobody is bound) and
// what each device hands in to each task.
struct SubmissionStore {
    std::filesystem::path templates_dir;
    std::chrono::system_clock::time_point (*now)() = &std::chrono::system_clock::now;
    std::shared_ptr<SubmissionEvents> events;
    std::shared_ptr<AccessControl> access;
    std::shared_ptr<records::StudentDevices> devices;
    std::shared_ptr<TaskUploads> task_uploads = std::make_shared<TaskUploads>();

    records::RecordStore records() const { return records::RecordStore(templates_dir, now); }
};

Response api_submit(const Request& request, const SubmissionStore& store);
Response api_get_submissions(const Request& request, const SubmissionStore& store);
Response api_delete_submissions(const Request& request, const SubmissionStore& store);
// GET "/api/student/me?teacher=T": whether this device is bound to a student of the teacher
// (and which), and whether the teacher has a roster.
Response api_student_me(const Request& request, const SubmissionStore& store);
// GET "/api/student/roster?teacher=T": what a student's name picker needs, the numbers and
// names of the teacher's roster and nothing else, {"success": true, "students": [{"student_id",
// "name"}]} (empty without a roster).
Response api_student_roster(const Request& request, const SubmissionStore& store);
// POST "/api/student/join" (JSON {teacher, student_id}): binds this device to the roster's
// student of that number, as the first submission would; answers {"success": true,
// "student_id", "student_name"}, 400 for a number not on the roster, 409 for a student another
// device holds or a device that is already another student.
Response api_student_join(const Request& request, const SubmissionStore& store);
// POST "/api/submissions/samples/delete" (JSON {teacher, activity_id}): deletes the task's
// sample records of the starter courseware, with their uploads; the teacher's.
Response api_delete_samples(const Request& request, const SubmissionStore& store);

}  // namespace tavrin::server
