/*
 * Keeps each submission as files in a teacher's folder, and lists, changes and removes them. A
 * TaskPlace fixes the two folders that the other calls work in. Adding saves the uploads first and
 * the record that lists them last, so a failure in between leaves no record pointing at a file
 * that was not saved. Listing and counting read the whole data folder and scan each text before
 * building any JSON from it. New files claim their names through hard links and need no lock,
 * while update and remove share one because both act on existing records.
 */
#include "records/record_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "app/run_identity.h"
#include "base/utf8.h"

namespace tavrin::records {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// How many random names are tried before a run of taken names ends in an error instead of an
// endless loop.
constexpr int NAME_ATTEMPTS = 16;

// The student identifier as a name part: text as it is, numbers in decimal, every "/", "\"
// and NUL replaced by "_".
std::string student_name_part(const ordered_json& student_id) {
    std::string text;
    if (student_id.is_string()) {
        text = student_id.get<std::string>();
    } else if (student_id.is_boolean()) {
        text = student_id.get<bool>() ? "True" : "False";
    } else {
        // Null, numbers, arrays and objects become their JSON text, so null gives "null".
        // Separators inside such text are replaced below like those in a string.
        text = student_id.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
    for (auto& c : text) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    return text;
}

// Creates `folder`/name(random) from the bytes without ever replacing an existing file: the
// bytes go to a hidden temporary name first and are then linked under the final name, which
// fails rather than overwrite when that name is taken; a new random part is drawn then.
// Returns the final name.
template <class NameOf>
std::string create_record_file(const fs::path& folder, std::string_view content, NameOf name_of) {
    const auto staging = folder / run_staging_name();
    // O_EXCL makes the open fail if the staging name exists, so another writer's bytes are not
    // touched. The file lies in the target folder because a hard link cannot cross file systems.
    const int descriptor = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0) throw std::runtime_error("无法写入记录文件: " + std::string(std::strerror(errno)));
    std::size_t written = 0;
    // write may take fewer bytes than it was given, so each round goes on from the count already
    // written. A call interrupted by a signal is simply repeated.
    while (written < content.size()) {
        const auto count = ::write(descriptor, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // The reason is copied at once, because close and unlink may overwrite errno.
            const std::string reason = std::strerror(errno);
            ::close(descriptor);
            ::unlink(staging.c_str());
            throw std::runtime_error("无法写入记录文件: " + reason);
        }
        written += static_cast<std::size_t>(count);
    }
    // The reply promises a stored record: its bytes and its name must survive a power cut.
    const bool synced = ::fsync(descriptor) == 0;
    const std::string sync_reason = synced ? "" : std::strerror(errno);
    ::close(descriptor);
    if (!synced) {
        ::unlink(staging.c_str());
        throw std::runtime_error("无法写入记录文件: " + sync_reason);
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const auto name = name_of(random_hex8());
        const auto target = folder / path_from_utf8(name);
        if (::link(staging.c_str(), target.c_str()) == 0) {
            ::unlink(staging.c_str());
            // The bytes are already on disk, but the new name belongs to the folder, which needs a
            // sync of its own. If that fails the name is taken back, so that a submission reported
            // as failed does not show up in a listing.
            if (auto failure = sync_folder(folder); !failure.empty()) {
                ::unlink(target.c_str());
                throw std::runtime_error(failure);
            }
            return name;
        }
        // Only a taken name is worth another random part; any other failure would most likely
        // repeat.
        if (errno != EEXIST) {
            const std::string reason = std::strerror(errno);
            ::unlink(staging.c_str());
            throw std::runtime_error("无法写入记录文件 " + name + ": " + reason);
        }
    }
    ::unlink(staging.c_str());
    throw std::runtime_error("无法为记录文件找到空闲的名字");
}

// Moves an uploaded temporary file into `folder` under name(random) without replacing an
// existing file. Returns the final name.
template <class NameOf>
std::string store_new_upload(const fs::path& temporary, const fs::path& folder, NameOf name_of) {
    // `source` is what gets linked: the uploaded temporary file at first, and the copy in
    // `staging` once a link has failed across file systems. The temporary file's own name is not
    // removed here.
    fs::path source = temporary;
    fs::path staging;
    // The bytes are synced before the link, so that the final name does not become durable ahead
    // of its contents.
    if (auto failure = sync_file(source); !failure.empty()) throw std::runtime_error(failure);
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const auto name = name_of(random_hex8());
        const auto target = folder / path_from_utf8(name);
        if (::link(source.c_str(), target.c_str()) == 0) {
            if (!staging.empty()) ::unlink(staging.c_str());
            if (auto failure = sync_folder(folder); !failure.empty()) {
                ::unlink(target.c_str());
                throw std::runtime_error(failure);
            }
            return name;
        }
        // The test for an empty `staging` lets this branch run only once. If linking the copy
        // fails with EXDEV too, the error below is thrown.
        if (errno == EXDEV && staging.empty()) {
            // The temporary file lies on another file system: copy it beside the target first.
            // A copy that fails part-way leaves no hidden file behind.
            staging = folder / run_staging_name();
            std::error_code copy_error;
            fs::copy_file(temporary, staging, copy_error);
            if (!copy_error) {
                // A failed sync is turned into an error code so that it shares the clean-up of a
                // failed copy.
                if (auto failure = sync_file(staging); !failure.empty())
                    copy_error = std::make_error_code(std::errc::io_error);
            }
            if (copy_error) {
                std::error_code ignored;
                fs::remove(staging, ignored);
                throw std::runtime_error("无法保存上传文件: " + copy_error.message());
            }
            source = staging;
            // The name was not taken, so the attempt is given back: attempt 0 becomes -1 and the
            // loop's increment makes it 0 again. The copy thus still has all 16 tries.
            --attempt;
            continue;
        }
        if (errno != EEXIST) {
            const std::string reason = std::strerror(errno);
            if (!staging.empty()) ::unlink(staging.c_str());
            throw std::runtime_error("无法保存上传文件 " + name + ": " + reason);
        }
    }
    if (!staging.empty()) ::unlink(staging.c_str());
    throw std::runtime_error("无法为上传文件找到空闲的名字");
}

// Checks a record file without building it and keeps what the listing sorts and filters by:
// the top-level "_server_timestamp" and "student_id" (the last of duplicate keys wins).
struct RecordScan : nlohmann::json_sax<json> {
    bool is_object = false;
    bool stamp_is_text = false;
    bool student_is_text = false;
    std::string stamp;
    std::string student;
    std::string device;
    // 0 outside the record, 1 among its own keys, more inside nested values.
    int depth = 0;
    std::string key_text;

    // A value at the top level of the record, for the key just read.
    void top_value(const std::string* text) {
        // Containers call this before they raise `depth`, so the container itself counts as a
        // top-level value but its contents do not. With {"student_id": {"x": "7"}} the inner
        // object arrives at depth 1 and marks the student as not text; "7" arrives at depth 2 and
        // is ignored.
        if (depth != 1) return;
        if (key_text == "_server_timestamp") {
            stamp_is_text = text != nullptr;
            stamp = text ? *text : std::string();
        } else if (key_text == "student_id") {
            student_is_text = text != nullptr;
            student = text ? *text : std::string();
        } else if (key_text == DEVICE_KEY) {
            device = text ? *text : std::string();
        }
    }
    // In these handlers the value after the comma is the answer to the parser: true means go on.
    bool null() override { return top_value(nullptr), true; }
    bool boolean(bool) override { return top_value(nullptr), true; }
    bool number_integer(number_integer_t) override { return top_value(nullptr), true; }
    bool number_unsigned(number_unsigned_t) override { return top_value(nullptr), true; }
    bool number_float(number_float_t, const string_t&) override { return top_value(nullptr), true; }
    bool string(string_t& value) override { return top_value(&value), true; }
    bool binary(binary_t&) override { return top_value(nullptr), true; }
    bool start_object(std::size_t) override {
        if (depth == 0) is_object = true;
        top_value(nullptr);
        ++depth;
        return true;
    }
    // Nested keys are not kept, so `key_text` still names the top-level key when a nested value
    // ends.
    bool key(string_t& value) override {
        if (depth == 1) key_text = value;
        return true;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override {
        top_value(nullptr);
        ++depth;
        return true;
    }
    bool end_array() override { return --depth, true; }
    // Returning false makes sax_parse return false, so a damaged file is passed over by the
    // callers rather than ending their loop with an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

// Reads a file of an open folder. A read shorter than asked for is the end of a regular
// file, which saves a system call per record (they are costly where many records are read).
bool read_in_folder(int folder, RecordFile& file) {
    // O_NOFOLLOW makes the open fail on a symbolic link, which therefore counts as unreadable.
    const int descriptor = ::openat(folder, file.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) return false;
    char buffer[16384];
    bool ok = true;
    while (true) {
        const auto count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            ok = false;  // a folder named like a record, or a read failure
            break;
        }
        file.text.append(buffer, static_cast<std::size_t>(count));
        // A file of 16383 bytes ends after one read. One of exactly 16384 fills the buffer, and a
        // second read that returns 0 ends the loop.
        if (static_cast<std::size_t>(count) < sizeof buffer) break;
    }
    ::close(descriptor);
    return ok;
}

// The ".json" files of a record folder, in the order the folder lists them, read on a few
// threads at once.
std::vector<RecordFile> read_record_files_in(const fs::path& folder) {
    std::vector<RecordFile> files;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) throw std::runtime_error("无法读取数据目录: " + std::string(std::strerror(errno)));
    while (const auto* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        // Some file systems do not report the entry type, so a folder can still pass this test;
        // reading it then fails and it stays marked as unreadable. The size test must precede the
        // subtraction, which would wrap for a shorter name.
        if (entry->d_type == DT_DIR || name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
        files.push_back(RecordFile{std::string(name), {}, false});
    }
    const int descriptor = ::dirfd(directory);
    // Each thread draws its next index from this counter, so no two threads touch the same
    // element. `files` no longer grows from here on, which keeps the references to its elements
    // valid.
    std::atomic<std::size_t> next{0};
    const auto read_some = [&] {
        for (auto i = next++; i < files.size(); i = next++)
            files[i].readable = read_in_folder(descriptor, files[i]);
    };
    // One thread per 500 files, at most 4 and no more than the processor offers: 1200 files give
    // 1200 / 500 = 2 threads, fewer than 1000 give one. The lower bound of 1 also covers
    // hardware_concurrency returning 0.
    const std::size_t threads = std::clamp<std::size_t>(
        std::min<std::size_t>(std::thread::hardware_concurrency(), files.size() / 500), 1, 4);
    std::vector<std::thread> helpers;
    // Counting starts at 1 because the calling thread does a share of the work itself.
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(read_some);
        } catch (const std::system_error&) {
            break;  // fewer helpers; the others take over their share
        }
    }
    read_some();
    // The helpers use the folder's descriptor, which closedir closes, and the local `files`, so
    // all of them must have finished before either goes away.
    for (auto& helper : helpers) helper.join();
    ::closedir(directory);
    return files;
}

// Rewriting a record reads it, changes it and writes it back: two teachers' marks at once must
// not lose one of them, and a record deleted meanwhile must not come back. The lock is the
// process's own, as the records are.
std::mutex& rewrite_lock() {
    // A function-local static is shared by every RecordStore in the process, and its
    // initialisation is thread-safe.
    static std::mutex lock;
    return lock;
}

bool is_plain_record_name(std::string_view name) {
    return !name.empty() && name.find("..") == std::string_view::npos &&
           name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

// Any name containing ".." is refused, even one like "a..b"; contained_path then decides on what
// is left.
std::optional<fs::path> safe_teacher_path(const fs::path& templates_dir, std::string_view teacher) {
    if (teacher.find("..") != std::string_view::npos || teacher.find('/') != std::string_view::npos ||
        teacher.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    return contained_path(templates_dir, teacher);
}

std::optional<std::string> task_name_of(std::string_view activity_id) {
    // "unit/task1" gives "task1", while "unit/" leaves an empty text and so gives nothing.
    const auto slash = activity_id.find_last_of("/\\");
    if (slash != std::string_view::npos) activity_id.remove_prefix(slash + 1);
    if (activity_id.empty() || activity_id == "." || activity_id == ".." ||
        activity_id.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(activity_id);
}

std::pair<std::size_t, std::size_t> page_bounds(std::size_t total, long long offset, long long limit) {
    // 128 bits hold the sum of any offset and limit, which could overflow long long. Start and end
    // are each placed on their own: with 10 items, offset 8 and limit 5 give 8 and 13, cut to 10,
    // so 2 items; offset -3 and limit 2 give -3 and -1, placed at 7 and 9, so 2 items as well.
    const auto size = static_cast<__int128>(total);
    const auto place = [size](__int128 position) {
        if (position < 0) position = std::max<__int128>(size + position, 0);
        return std::min(position, size);
    };
    const auto start = place(offset);
    const auto end = place(static_cast<__int128>(offset) + limit);
    if (start >= end) return {static_cast<std::size_t>(start), 0};
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
}

fs::path TaskPlace::data_folder() const { return teacher_folder / "data" / path_from_utf8(task); }

fs::path TaskPlace::uploads_folder() const { return teacher_folder / "uploads" / path_from_utf8(task); }

std::string TaskPlace::upload_url(std::string_view saved_name) const {
    return "/我的课件/" + teacher + "/uploads/" + task + "/" + std::string(saved_name);
}

std::vector<std::string> record_file_names(const fs::path& data_folder) {
    std::vector<std::string> names;
    DIR* directory = ::opendir(data_folder.c_str());
    if (!directory) return names;
    while (const auto* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        // Here, too, the size test guards the subtraction on the next line. Names starting with a
        // dot are left out, which keeps the hidden staging files from being counted.
        if (entry->d_type == DT_DIR || name.size() < 5 || name.front() == '.') continue;
        if (name.substr(name.size() - 5) == ".json") names.emplace_back(name);
    }
    ::closedir(directory);
    return names;
}

std::size_t count_record_files(const fs::path& data_folder) { return record_file_names(data_folder).size(); }

std::optional<std::string> read_record_text(int folder_descriptor, const std::string& name) {
    RecordFile file{name, {}, false};
    if (!read_in_folder(folder_descriptor, file)) return std::nullopt;
    // A member of a local variable is not moved on return by itself; without the move the whole
    // text would be copied.
    return std::move(file.text);
}

std::vector<RecordFile> read_record_files(const fs::path& data_folder) { return read_record_files_in(data_folder); }

std::optional<TaskPlace> RecordStore::place_of(std::string_view teacher, std::string_view activity_id) const {
    // A place says nothing about whether the folders exist: add creates them, and list answers
    // with an empty page when the data folder is missing.
    auto folder = safe_teacher_path(templates_dir_, teacher);
    auto task = task_name_of(activity_id);
    if (!folder || !task) return std::nullopt;
    return TaskPlace{std::move(*folder), std::string(teacher), std::move(*task)};
}

std::string RecordStore::add(const TaskPlace& place, const NewRecord& submission) const {
    const auto data_folder = place.data_folder();
    const auto uploads_folder = place.uploads_folder();
    // Folders that exist are left as they are. A failure throws filesystem_error, which is itself
    // a std::runtime_error.
    fs::create_directories(data_folder);
    fs::create_directories(uploads_folder);

    // Read once, so the names of all uploads and of the record begin with the same time. The
    // stored timestamp is read again after the uploads are saved and can be later than the one in
    // the names.
    const auto started = now_();
    const auto timestamp = name_timestamp(started);
    ordered_json files = ordered_json::array();
    for (const auto& upload : submission.uploads) {
        // Only the text after the last dot reaches the stored name, in lower case: "photo.JPG"
        // gives "jpg" and "a.tar.gz" gives "gz". "notes" and "notes." give an empty extension, and
        // then no dot is written.
        const auto dot = upload.original_name.rfind('.');
        const auto extension =
            dot == std::string::npos ? std::string() : ascii_lower(std::string_view(upload.original_name).substr(dot + 1));
        const auto saved_name = store_new_upload(upload.temporary, uploads_folder, [&](const std::string& random) {
            return timestamp + "_" + random + (extension.empty() ? "" : "." + extension);
        });
        std::error_code error;
        auto size = fs::file_size(uploads_folder / path_from_utf8(saved_name), error);
        // The size measured on the stored file is preferred; if it cannot be read, the size given
        // with the upload stands in, so that the submission is not lost over it.
        if (error) size = upload.size;
        ordered_json descriptor;
        descriptor["original_name"] = upload.original_name;
        descriptor["saved_name"] = saved_name;
        descriptor["size"] = size;
        descriptor["url"] = place.upload_url(saved_name);
        files.push_back(std::move(descriptor));
    }

    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the file.
    ordered_json record;
    record["teacher"] = submission.teacher;
    record["activity_id"] = submission.activity_id;
    record["task_name"] = place.task;
    record["student_id"] = submission.student_id;
    record[std::string(SERVER_TIMESTAMP_KEY)] = iso_local_timestamp(now_());
    record[std::string(FILES_KEY)] = std::move(files);
    if (!submission.device.empty()) record[std::string(DEVICE_KEY)] = submission.device;
    for (const auto& [key, value] : submission.extras.items()) {
        if (!is_server_key(key)) record[key] = value;
    }

    const auto student = student_name_part(submission.student_id);
    // The name is built anew for each attempt, and only its random part changes between them.
    return create_record_file(data_folder, record_file_text(record), [&](const std::string& random) {
        return timestamp + "_" + student + "_" + random + ".json";
    });
}

RecordPage RecordStore::list(const TaskPlace& place, const RecordFilter& filter, long long offset,
                             long long limit) const {
    RecordPage page;
    const auto data_folder = place.data_folder();
    std::error_code error;
    if (!fs::is_directory(data_folder, error)) return page;

    // Every record is checked and its sort key and student read in one pass without building
    // it; only the records of the page are built.
    struct Listed {
        std::string sort_key;
        std::string name;
        std::string text;
    };
    std::vector<Listed> records;
    for (auto& file : read_record_files(data_folder)) {
        if (!file.readable) continue;  // deleted meanwhile, unreadable or a folder
        RecordScan scan;
        // The order matters: `scan` is complete only after the parse has succeeded. A text such as
        // [1] is valid JSON but not a record.
        if (!json_depth_within(file.text) || !json::sax_parse(file.text, &scan) || !scan.is_object) continue;
        // A student_id stored as the number 7 does not match the filter text "7".
        if (filter.student && (!scan.student_is_text || scan.student != *filter.student)) continue;
        if (filter.device && scan.device != *filter.device) continue;
        // A record without a text timestamp gets an empty sort key, which the descending order
        // puts last.
        records.push_back(Listed{scan.stamp_is_text ? std::move(scan.stamp) : std::string(), std::move(file.name),
                                 std::move(file.text)});
    }
    // Timestamps are compared as text, greatest first. The stable sort leaves records with equal
    // timestamps in the order the folder gave them.
    std::stable_sort(records.begin(), records.end(),
                     [](const Listed& a, const Listed& b) { return a.sort_key > b.sort_key; });
    const auto [first, count] = page_bounds(records.size(), offset, limit);
    // Counts the records the filter kept, before paging, so a caller can work out how many pages
    // there are.
    page.total = records.size();
    for (std::size_t i = first; i < first + count; ++i) {
        // This parse throws on invalid JSON, but each text here has already passed the scan.
        auto record = json::parse(records[i].text);
        record[std::string(FILE_NAME_KEY)] = records[i].name;
        page.records.push_back(std::move(record));
    }
    return page;
}

std::optional<ordered_json> RecordStore::update(const TaskPlace& place, const std::string& name,
                                                const std::function<void(ordered_json&)>& change) const {
    // Unlike remove, this does not add a missing ".json": the exact file name is needed.
    if (!is_plain_record_name(name) || !name.ends_with(".json")) return std::nullopt;
    const auto path = place.data_folder() / path_from_utf8(name);
    // Taken before the file is looked up. Otherwise a deletion could fall between the check and
    // the write, and the write would bring the record back.
    const std::lock_guard hold(rewrite_lock());
    std::error_code error;
    // symlink_status does not follow links, so a link, like a folder or a missing file, counts as
    // no such record.
    if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
    const auto text = read_file_text(path);
    if (!text) throw std::runtime_error("无法读取记录文件 " + name);
    const auto stored = parse_ordered_json_input(*text);
    // A damaged record ends in an error here and is left as it is, rather than being overwritten.
    if (stored.is_discarded() || !stored.is_object()) throw std::runtime_error("记录文件已损坏: " + name);
    auto record = stored;
    // Runs while the lock is held, so `change` must not call update or remove: std::mutex cannot
    // be locked twice by one thread. If it throws, nothing has been written.
    change(record);
    // The file name belongs to listings only. It is dropped in case `change` set it or the file
    // held it, and added back for the caller after the write.
    record.erase(std::string(FILE_NAME_KEY));
    if (auto failure = write_file_atomically(path, record_file_text(record)); !failure.empty())
        throw std::runtime_error(failure);
    record[std::string(FILE_NAME_KEY)] = name;
    return record;
}

std::uint64_t RecordStore::uploaded_bytes(const TaskPlace& place, std::string_view device) const {
    const auto data_folder = place.data_folder();
    std::error_code error;
    if (!fs::is_directory(data_folder, error)) return 0;
    std::uint64_t total = 0;
    for (const auto& file : read_record_files(data_folder)) {
        if (!file.readable) continue;
        RecordScan scan;
        const bool is_record = json_depth_within(file.text) && json::sax_parse(file.text, &scan) && scan.is_object;
        // The scan picks out the device's records cheaply; only those are then parsed in full for
        // their upload lists.
        if (!is_record || scan.device != device) continue;
        // Adds the sizes the records list, not those on disk, so an upload whose file is gone
        // still counts. record_uploads returns copies, so the loop does not depend on the parsed
        // record, which is gone by then.
        for (const auto& upload : record_uploads(parse_ordered_json_input(file.text))) total += upload.size;
    }
    return total;
}

std::vector<std::string> RecordStore::remove(const TaskPlace& place, const std::vector<std::string>& names) const {
    // Held for the whole batch, so an update waits until all the named records are dealt with.
    const std::lock_guard hold(rewrite_lock());
    const auto data_folder = place.data_folder();
    const auto uploads_folder = place.uploads_folder();
    std::vector<std::string> deleted;
    std::error_code error;
    // A copy, because the name may gain ".json" and is moved into the result.
    for (auto name : names) {
        if (!is_plain_record_name(name)) continue;
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) name += ".json";
        const auto path = data_folder / path_from_utf8(name);
        // The entry itself is examined, not what a link points to: a link is removed as a link and
        // its target stays.
        const auto status = fs::symlink_status(path, error);
        if (error || !fs::exists(status) || fs::is_directory(status)) continue;
        // The uploads are read before the record goes: afterwards nothing names them.
        std::vector<RecordUpload> uploads;
        // For a link, or a record that cannot be read or parsed, the upload list stays empty: the
        // record is still deleted, but its uploads remain.
        if (fs::is_regular_file(status)) {
            if (const auto text = read_file_text(path)) {
                const auto record = parse_ordered_json_input(*text);
                if (!record.is_discarded()) uploads = record_uploads(record);
            }
        }
        // When the record could not be removed its uploads are kept, since it may still list them.
        if (!fs::remove(path, error)) continue;
        for (const auto& upload : uploads) {
            if (upload.saved_name.empty()) continue;
            const auto file = uploads_folder / path_from_utf8(upload.saved_name);
            // A failure to remove an upload is ignored, and the record is still reported as
            // deleted.
            if (fs::is_regular_file(fs::symlink_status(file, error))) fs::remove(file, error);
        }
        deleted.push_back(std::move(name));
    }
    return deleted;
}

}  // namespace tavrin::records
