// The record store: the one owner of the submissions below the courseware tree. A task's
// records lie in 我的课件/{teacher}/data/{task}/, one JSON file each, and the files a student
// handed in with them in 我的课件/{teacher}/uploads/{task}/. The store checks where a record
// may go, names it, writes it durably, lists, pages, reads and deletes it (with its uploads).
// A new record or upload gets a name of its own with fresh random digits and never writes over
// another. A stored record is rewritten only whole, when the teacher marks it (update), and then
// under the store's one lock, which deletion takes as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/record_format.h"

namespace tavrin::records {

// The teacher's folder below the courseware root, or nothing when the name could lead
// elsewhere. The folder need not exist yet.
std::optional<std::filesystem::path> safe_teacher_path(const std::filesystem::path& templates_dir,
                                                       std::string_view teacher);

// The task name of an activity identifier: its text after the last "/" or "\"; nothing when
// that is empty, "." or "..".
std::optional<std::string> task_name_of(std::string_view activity_id);

// The page [offset, offset + limit) of a list of `total` items, with negative positions counted
// from the end; returns the first index and the count.
std::pair<std::size_t, std::size_t> page_bounds(std::size_t total, long long offset, long long limit);

// Where one task's records and uploads lie.
struct TaskPlace {
    std::filesystem::path teacher_folder;
    std::string teacher;
    std::string task;

    std::filesystem::path data_folder() const;
    std::filesystem::path uploads_folder() const;
    // The address under which an upload of the task is served.
    std::string upload_url(std::string_view saved_name) const;
};

// The names of the record files (".json", not hidden, not folders) of a task's data folder, in
// the order the folder lists them; none when the folder is missing.
std::vector<std::string> record_file_names(const std::filesystem::path& data_folder);
std::size_t count_record_files(const std::filesystem::path& data_folder);

// The text of the record `name` of an open data folder; nothing when it cannot be read (gone,
// a folder, a link).
std::optional<std::string> read_record_text(int folder_descriptor, const std::string& name);

struct RecordFile {
    std::string name;
    std::string text;
    bool readable = false;
};
// Every record file of a data folder, read on a few threads at once. Throws when the folder
// cannot be read.
std::vector<RecordFile> read_record_files(const std::filesystem::path& data_folder);

// A file a student handed in: the listener's temporary file and the name the browser sent.
struct NewUpload {
    std::filesystem::path temporary;
    std::string original_name;
    std::uintmax_t size = 0;
};

// What a submission brings. The identity values are kept as the client sent them (a number
// stays a number); keys the store writes itself are dropped from `extras`.
struct NewRecord {
    nlohmann::ordered_json teacher;
    nlohmann::ordered_json activity_id;
    nlohmann::ordered_json student_id;
    nlohmann::ordered_json extras = nlohmann::ordered_json::object();
    std::vector<NewUpload> uploads;
    std::string device;  // the sending device's key, stored as DEVICE_KEY when given
};

// Which records a listing keeps: those whose text "student_id" is `student`, and those whose
// DEVICE_KEY is `device`, each when given.
struct RecordFilter {
    std::optional<std::string> student;
    std::optional<std::string> device;
};

// A page of a task's records, newest first, each with FILE_NAME_KEY added.
struct RecordPage {
    std::size_t total = 0;
    nlohmann::json records = nlohmann::json::array();
};

class RecordStore {
  public:
    using Clock = std::chrono::system_clock::time_point (*)();

    explicit RecordStore(std::filesystem::path templates_dir, Clock now = &std::chrono::system_clock::now)
        : templates_dir_(std::move(templates_dir)), now_(now) {}

    const std::filesystem::path& templates_dir() const { return templates_dir_; }

    // The task's place, or nothing when the teacher or the activity cannot name a folder below
    // the root (use safe_teacher_path and task_name_of to tell which).
    std::optional<TaskPlace> place_of(std::string_view teacher, std::string_view activity_id) const;

    // Keeps the uploads and then the record, both made to survive a power cut before this
    // returns; returns the record's file name. Throws std::runtime_error (with a text for the
    // teacher) when something cannot be written; an upload kept before the failure stays.
    std::string add(const TaskPlace& place, const NewRecord& record) const;

    // The records of the task newest first (by SERVER_TIMESTAMP_KEY; records without it last),
    // those the filter keeps, paged like page_bounds. Files that are not JSON objects are left
    // out. Throws when the folder cannot be read.
    RecordPage list(const TaskPlace& place, const RecordFilter& filter, long long offset, long long limit) const;

    // The bytes of the uploads that the records of the device `device` (a device key) list in
    // the task; 0 when the task has no records. Throws when the folder cannot be read.
    std::uint64_t uploaded_bytes(const TaskPlace& place, std::string_view device) const;

    // Deletes the named records (".json" added when missing) and the uploads each lists. Names
    // that are not plain file names, and records that do not exist, are passed over. Returns
    // the names deleted.
    std::vector<std::string> remove(const TaskPlace& place, const std::vector<std::string>& names) const;

    // Reads the record `name`, lets `change` alter it and writes it back whole in its place,
    // made to survive a power cut before this returns; returns the record as written (with
    // FILE_NAME_KEY), or nothing when there is no such record. Throws std::runtime_error when
    // the record cannot be read or written; it is then unchanged.
    std::optional<nlohmann::ordered_json> update(
        const TaskPlace& place, const std::string& name,
        const std::function<void(nlohmann::ordered_json&)>& change) const;

  private:
    std::filesystem::path templates_dir_;
    Clock now_;
};

}  // namespace tavrin::records
