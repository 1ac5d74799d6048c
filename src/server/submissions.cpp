#include "server/submissions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "app/utf8.h"
#include "server/courseware_browsing.h"
#include "server/submission_events.h"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view MISSING_FIELDS = "缺少必要字段: teacher, activity_id/task, student_id";
constexpr std::string_view INVALID_TEACHER = "无效的教师用户名";
constexpr std::string_view INVALID_JSON = "无效的 JSON 数据";
constexpr int NAME_ATTEMPTS = 16;

Response failure(int status, std::string_view message) {
    return json_response({{"success", false}, {"message", message}}, status);
}

Response server_error(std::string_view what) { return failure(500, "服务器错误: " + std::string(what)); }

// The failure of a field of the wrong JSON type; answered like any other failure.
struct FieldTypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Missing or empty: absent, null, an empty text, false, zero, or an empty array or object.
template <class Json>
bool is_empty_value(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_string()) return value.template get_ref<const std::string&>().empty();
    if (value.is_boolean()) return !value.template get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned()) return value.template get<long long>() == 0;
    if (value.is_number_float()) return value.template get<double>() == 0.0;
    if (value.is_array() || value.is_object()) return value.empty();
    return false;
}

template <class Json>
Json field_of(const Json& object, std::string_view key) {
    const auto found = object.find(std::string(key));
    return found == object.end() ? Json() : *found;
}

// A field that must be text when it is given at all.
template <class Json>
std::string text_field(const Json& value, std::string_view key) {
    if (is_empty_value(value)) return "";
    if (!value.is_string()) throw FieldTypeError(std::string(key) + " 必须是字符串");
    return value.template get<std::string>();
}

// The student identifier as a name part: text as it is, numbers in decimal, every "/", "\"
// and NUL replaced by "_".
std::string student_name_part(const ordered_json& student_id) {
    std::string text;
    if (student_id.is_string()) {
        text = student_id.get<std::string>();
    } else if (student_id.is_boolean()) {
        text = student_id.get<bool>() ? "True" : "False";
    } else {
        text = student_id.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
    for (auto& c : text) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    return text;
}

// A float as the record form writes it: the shortest text that reads back as the same
// value, fixed notation for exponents from -4 to 15 (always with a fraction), otherwise
// "d.ddde+XX" with at least two exponent digits.
std::string float_text(double value) {
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc{}) return json(value).dump();
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const auto e = text.find('e');
    std::string sign;
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c == '-') {
            sign = "-";
        } else if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    const auto exponent_text = text.substr(e + 1);
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);
    if (exponent >= -4 && exponent < 16) {
        const int point = exponent + 1;
        const auto count = static_cast<int>(digits.size());
        if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        if (point >= count)
            return sign + digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
        return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    char exponent_out[16];
    std::snprintf(exponent_out, sizeof exponent_out, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "") + exponent_out;
}

void write_record_value(std::string& out, const ordered_json& value, int depth) {
    const auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
    switch (value.type()) {
        case ordered_json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ",\n";
                first = false;
                indent(depth + 1);
                out += ordered_json(key).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
                out += ": ";
                write_record_value(out, item, depth + 1);
            }
            out += "\n";
            indent(depth);
            out += "}";
            return;
        }
        case ordered_json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ",\n";
                first = false;
                indent(depth + 1);
                write_record_value(out, item, depth + 1);
            }
            out += "\n";
            indent(depth);
            out += "]";
            return;
        }
        case ordered_json::value_t::number_float:
            out += float_text(value.get<double>());
            return;
        default:
            out += value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
}

// Creates `folder`/name(random) from the bytes without ever replacing an existing file: the
// bytes go to a hidden temporary name first and are then linked under the final name, which
// fails rather than overwrite when that name is taken; a new random part is drawn then.
// Returns the final name.
template <class NameOf>
std::string create_record_file(const fs::path& folder, std::string_view content, NameOf name_of) {
    const auto staging = folder / ("." + random_hex8() + random_hex8() + ".tmp");
    const int descriptor = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0) throw std::runtime_error("无法写入记录文件: " + std::string(std::strerror(errno)));
    std::size_t written = 0;
    while (written < content.size()) {
        const auto count = ::write(descriptor, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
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
            if (auto failure = sync_folder(folder); !failure.empty()) {
                ::unlink(target.c_str());
                throw std::runtime_error(failure);
            }
            return name;
        }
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
    fs::path source = temporary;
    fs::path staging;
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
        if (errno == EXDEV && staging.empty()) {
            // The temporary file lies on another file system: copy it beside the target first.
            // A copy that fails part-way leaves no hidden file behind.
            staging = folder / ("." + random_hex8() + random_hex8() + ".tmp");
            std::error_code copy_error;
            fs::copy_file(temporary, staging, copy_error);
            if (!copy_error) {
                if (auto failure = sync_file(staging); !failure.empty())
                    copy_error = std::make_error_code(std::errc::io_error);
            }
            if (copy_error) {
                std::error_code ignored;
                fs::remove(staging, ignored);
                throw std::runtime_error("无法保存上传文件: " + copy_error.message());
            }
            source = staging;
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

struct Submission {
    ordered_json teacher;
    ordered_json activity_id;
    ordered_json student_id;
    ordered_json extras = ordered_json::object();
    std::vector<const UploadedFile*> files;  // "files" parts with a file name, in order
};

bool is_identity_key(std::string_view key) {
    return key == "teacher" || key == "activity_id" || key == "task" || key == "student_id";
}

// Keys the server writes itself: a client's values would let a record point the teacher at a
// planted file or fake its time, so they are dropped.
bool is_server_key(std::string_view key) { return key == "_files" || key == "_server_timestamp"; }

void take_extras(const ordered_json& object, Submission& submission) {
    for (const auto& [key, value] : object.items()) {
        if (!is_identity_key(key) && !is_server_key(key)) submission.extras[key] = value;
    }
}

ordered_json activity_of(const ordered_json& object) {
    auto activity = field_of(object, "activity_id");
    if (is_empty_value(activity)) activity = field_of(object, "task");
    return activity;
}

long long read_integer(const std::optional<std::string>& text, long long fallback) {
    if (!text) return fallback;
    std::string_view view = *text;
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.front()))) view.remove_prefix(1);
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back()))) view.remove_suffix(1);
    bool negative = false;
    if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
        negative = view.front() == '-';
        view.remove_prefix(1);
    }
    if (view.empty() || !std::all_of(view.begin(), view.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fallback;
    }
    // Far larger values than any list holds behave alike, so they are held at the type's edge.
    long long value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error == std::errc::result_out_of_range) value = std::numeric_limits<long long>::max();
    return negative ? -value : value;
}

// Checks a record file without building it and keeps what the listing sorts and filters by:
// the top-level "_server_timestamp" and "student_id" (the last of duplicate keys wins).
struct RecordScan : nlohmann::json_sax<json> {
    bool is_object = false;
    bool stamp_is_text = false;
    bool student_is_text = false;
    std::string stamp;
    std::string student;
    int depth = 0;
    std::string key_text;

    // A value at the top level of the record, for the key just read.
    void top_value(const std::string* text) {
        if (depth != 1) return;
        if (key_text == "_server_timestamp") {
            stamp_is_text = text != nullptr;
            stamp = text ? *text : std::string();
        } else if (key_text == "student_id") {
            student_is_text = text != nullptr;
            student = text ? *text : std::string();
        }
    }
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
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

struct RecordFile {
    std::string name;
    std::string text;
    bool readable = false;
};

// Reads a file of an open folder. A read shorter than asked for is the end of a regular
// file, which saves a system call per record (they are costly where many records are read).
bool read_in_folder(int folder, RecordFile& file) {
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
        if (static_cast<std::size_t>(count) < sizeof buffer) break;
    }
    ::close(descriptor);
    return ok;
}

// The ".json" files of a record folder, in the order the folder lists them, read on a few
// threads at once.
std::vector<RecordFile> read_record_files(const fs::path& folder) {
    std::vector<RecordFile> files;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) throw std::runtime_error("无法读取数据目录: " + std::string(std::strerror(errno)));
    while (const auto* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (entry->d_type == DT_DIR || name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
        files.push_back(RecordFile{std::string(name), {}, false});
    }
    const int descriptor = ::dirfd(directory);
    std::atomic<std::size_t> next{0};
    const auto read_some = [&] {
        for (auto i = next++; i < files.size(); i = next++)
            files[i].readable = read_in_folder(descriptor, files[i]);
    };
    const std::size_t threads = std::clamp<std::size_t>(
        std::min<std::size_t>(std::thread::hardware_concurrency(), files.size() / 500), 1, 4);
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(read_some);
        } catch (const std::system_error&) {
            break;  // fewer helpers; the others take over their share
        }
    }
    read_some();
    for (auto& helper : helpers) helper.join();
    ::closedir(directory);
    return files;
}

}  // namespace

bool allowed_file(std::string_view name, std::span<const std::string_view> extensions) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto extension = ascii_lower(name.substr(dot + 1));
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

std::optional<fs::path> safe_teacher_path(const fs::path& templates_dir, std::string_view teacher) {
    if (teacher.find("..") != std::string_view::npos || teacher.find('/') != std::string_view::npos ||
        teacher.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    return contained_path(templates_dir, teacher);
}

std::optional<std::string> task_name_of(std::string_view activity_id) {
    const auto slash = activity_id.find_last_of("/\\");
    if (slash != std::string_view::npos) activity_id.remove_prefix(slash + 1);
    if (activity_id.empty() || activity_id == "." || activity_id == ".." ||
        activity_id.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(activity_id);
}

std::string record_file_text(const ordered_json& record) {
    std::string out;
    write_record_value(out, record, 0);
    return out;
}

std::string iso_local_timestamp(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(when);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - seconds).count();
    auto time = std::chrono::system_clock::to_time_t(seconds);
    if (micros < 0) {
        micros += 1000000;
        --time;
    }
    std::tm parts{};
    localtime_r(&time, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string out = text;
    if (micros != 0) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
        out += fraction;
    }
    return out;
}

std::string name_timestamp(std::chrono::system_clock::time_point when) {
    auto time = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm parts{};
    localtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &parts);
    return text;
}

std::pair<std::size_t, std::size_t> page_bounds(std::size_t total, long long offset, long long limit) {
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

Response api_submit(const Request& request, const SubmissionStore& store) {
    try {
        Submission submission;
        if (!request.files.empty()) {
            // A form with files: identity from the text fields, the rest from "data".
            submission.teacher = request.form_value("teacher").value_or("");
            submission.activity_id = request.form_value("activity_id").value_or("");
            if (is_empty_value(submission.activity_id))
                submission.activity_id = request.form_value("task").value_or("");
            submission.student_id = request.form_value("student_id").value_or("");
            if (const auto data_text = request.form_value("data"); data_text && !data_text->empty()) {
                const auto data = parse_ordered_json_input(*data_text);
                if (data.is_discarded() || !data.is_object()) return failure(400, "data 字段 JSON 解析失败");
                if (is_empty_value(submission.teacher)) submission.teacher = field_of(data, "teacher");
                if (is_empty_value(submission.activity_id)) submission.activity_id = activity_of(data);
                if (is_empty_value(submission.student_id))
                    submission.student_id = field_of(data, "student_id");
                take_extras(data, submission);
            }
            for (const auto* part : request.files_named("files")) {
                if (part->filename.empty()) continue;
                if (!allowed_file(part->filename)) return failure(400, "文件类型不允许: " + part->filename);
                submission.files.push_back(part);
            }
        } else {
            const auto body = parse_ordered_json_input(request.body);
            if (body.is_discarded() || is_empty_value(body) || !body.is_object())
                return failure(400, INVALID_JSON);
            submission.teacher = field_of(body, "teacher");
            submission.activity_id = activity_of(body);
            submission.student_id = field_of(body, "student_id");
            take_extras(body, submission);
        }

        if (is_empty_value(submission.teacher) || is_empty_value(submission.activity_id) ||
            is_empty_value(submission.student_id)) {
            return failure(400, MISSING_FIELDS);
        }
        const auto teacher = text_field(submission.teacher, "teacher");
        const auto activity_id = text_field(submission.activity_id, "activity_id");
        const auto teacher_folder = safe_teacher_path(store.templates_dir, teacher);
        if (!teacher_folder) return failure(400, INVALID_TEACHER);
        const auto task = task_name_of(activity_id);
        if (!task) return failure(400, MISSING_FIELDS);

        const auto data_folder = *teacher_folder / "data" / path_from_utf8(*task);
        const auto uploads_folder = *teacher_folder / "uploads" / path_from_utf8(*task);
        fs::create_directories(data_folder);
        fs::create_directories(uploads_folder);

        const auto started = store.now();
        const auto timestamp = name_timestamp(started);
        ordered_json files = ordered_json::array();
        for (const auto* part : submission.files) {
            const auto dot = part->filename.rfind('.');
            const auto extension = ascii_lower(std::string_view(part->filename).substr(dot + 1));
            const auto saved_name = store_new_upload(
                part->temp_path, uploads_folder,
                [&](const std::string& random) { return timestamp + "_" + random + "." + extension; });
            std::error_code error;
            auto size = fs::file_size(uploads_folder / path_from_utf8(saved_name), error);
            if (error) size = part->size;
            ordered_json descriptor;
            descriptor["original_name"] = part->filename;
            descriptor["saved_name"] = saved_name;
            descriptor["size"] = size;
            descriptor["url"] = "/我的课件/" + teacher + "/uploads/" + *task + "/" + saved_name;
            files.push_back(std::move(descriptor));
        }

        ordered_json record;
        record["teacher"] = submission.teacher;
        record["activity_id"] = submission.activity_id;
        record["task_name"] = *task;
        record["student_id"] = submission.student_id;
        record["_server_timestamp"] = iso_local_timestamp(store.now());
        record["_files"] = std::move(files);
        for (const auto& [key, value] : submission.extras.items()) record[key] = value;

        const auto student = student_name_part(submission.student_id);
        const auto file_count = submission.files.size();
        const auto filename = create_record_file(
            data_folder, record_file_text(record),
            [&](const std::string& random) { return timestamp + "_" + student + "_" + random + ".json"; });
        if (store.events) store.events->record_added(data_folder, filename);
        return json_response(
            {{"success", true}, {"message", "提交成功"}, {"filename", filename}, {"file_count", file_count}},
            201);
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

Response api_get_submissions(const Request& request, const SubmissionStore& store) {
    try {
        const auto teacher = request.query_value("teacher").value_or("");
        if (teacher.empty()) return failure(400, "缺少教师参数");
        const auto activity_id = request.query_value("activity_id").value_or("");
        if (activity_id.empty()) return failure(400, "缺少 activity_id 参数");
        const auto teacher_folder = safe_teacher_path(store.templates_dir, teacher);
        if (!teacher_folder) return failure(400, INVALID_TEACHER);
        const auto task = task_name_of(activity_id);
        if (!task) return failure(400, "缺少 activity_id 参数");
        const auto limit = read_integer(request.query_value("limit"), 100);
        const auto offset = read_integer(request.query_value("offset"), 0);
        const auto student_filter = request.query_value("student_id");

        const auto data_folder = *teacher_folder / "data" / path_from_utf8(*task);
        std::error_code error;
        if (!fs::is_directory(data_folder, error)) {
            return json_response({{"success", true},
                                  {"total", 0},
                                  {"offset", offset},
                                  {"limit", limit},
                                  {"submissions", json::array()}});
        }

        // Every record is checked and its sort key and student read in one pass without
        // building it; only the records of the page are built.
        struct Listed {
            std::string sort_key;
            std::string name;
            std::string text;
        };
        std::vector<Listed> records;
        for (auto& file : read_record_files(data_folder)) {
            if (!file.readable) continue;  // deleted meanwhile, unreadable or a folder
            RecordScan scan;
            if (!json_depth_within(file.text) || !json::sax_parse(file.text, &scan) || !scan.is_object)
                continue;
            if (student_filter && (!scan.student_is_text || scan.student != *student_filter)) continue;
            records.push_back(Listed{scan.stamp_is_text ? std::move(scan.stamp) : std::string(),
                                     std::move(file.name), std::move(file.text)});
        }
        std::stable_sort(records.begin(), records.end(),
                         [](const Listed& a, const Listed& b) { return a.sort_key > b.sort_key; });
        const auto [first, count] = page_bounds(records.size(), offset, limit);
        json page = json::array();
        for (std::size_t i = first; i < first + count; ++i) {
            auto record = json::parse(records[i].text);
            record["_filename"] = records[i].name;
            page.push_back(std::move(record));
        }
        return json_response({{"success", true},
                              {"total", records.size()},
                              {"offset", offset},
                              {"limit", limit},
                              {"submissions", std::move(page)}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

Response api_delete_submissions(const Request& request, const SubmissionStore& store) {
    try {
        const auto body = parse_json_input(request.body);
        if (body.is_discarded() || is_empty_value(body) || !body.is_object())
            return failure(400, INVALID_JSON);
        const auto teacher_value = field_of(body, "teacher");
        const auto activity_value = field_of(body, "activity_id");
        if (is_empty_value(teacher_value) || is_empty_value(activity_value)) {
            return failure(400, "缺少必要字段: teacher, activity_id");
        }
        const auto filenames = field_of(body, "filenames");
        if (!filenames.is_array() || filenames.empty()) return failure(400, "无效的文件名列表");
        const auto teacher = text_field(teacher_value, "teacher");
        const auto activity_id = text_field(activity_value, "activity_id");
        const auto teacher_folder = safe_teacher_path(store.templates_dir, teacher);
        if (!teacher_folder) return failure(400, INVALID_TEACHER);
        const auto task = task_name_of(activity_id);
        if (!task) return failure(400, "缺少必要字段: teacher, activity_id");
        const auto data_folder = *teacher_folder / "data" / path_from_utf8(*task);
        std::error_code error;
        if (!fs::is_directory(data_folder, error)) return failure(404, DATA_FOLDER_MISSING);

        int deleted = 0;
        std::vector<std::string> deleted_names;
        for (const auto& item : filenames) {
            if (!item.is_string()) throw FieldTypeError("filenames 的每一项必须是字符串");
            auto name = item.get<std::string>();
            if (name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
                name.find('\\') != std::string::npos || name.find('\0') != std::string::npos ||
                name.empty()) {
                continue;
            }
            if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) name += ".json";
            const auto path = data_folder / path_from_utf8(name);
            const auto status = fs::symlink_status(path, error);
            if (error || !fs::exists(status) || fs::is_directory(status)) continue;
            if (fs::remove(path, error)) {
                ++deleted;
                deleted_names.push_back(std::move(name));
            }
        }
        if (store.events) store.events->records_deleted(data_folder, std::move(deleted_names));
        return json_response({{"success", true},
                              {"message", "成功删除 " + std::to_string(deleted) + " 条记录"},
                              {"deleted_count", deleted}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

}  // namespace tavrin::server
