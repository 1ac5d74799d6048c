#include "server/submissions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/json_input.h"
#include "app/utf8.h"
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

struct Submission {
    ordered_json teacher;
    ordered_json activity_id;
    ordered_json student_id;
    ordered_json extras = ordered_json::object();
    std::vector<const UploadedFile*> files;  // "files" parts with a file name, in order
};

// The keys a submission names its teacher, task and student with; the rest are its answers.
bool is_submitted_identity(std::string_view key) {
    return key == "teacher" || key == "activity_id" || key == "task" || key == "student_id";
}

void take_extras(const ordered_json& object, Submission& submission) {
    for (const auto& [key, value] : object.items()) {
        if (!is_submitted_identity(key) && !records::is_server_key(key)) submission.extras[key] = value;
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

}  // namespace

bool allowed_file(std::string_view name, std::span<const std::string_view> extensions) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto extension = ascii_lower(name.substr(dot + 1));
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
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
        const auto teacher_folder = records::safe_teacher_path(store.templates_dir, teacher);
        if (!teacher_folder) return failure(400, INVALID_TEACHER);
        const auto task = records::task_name_of(activity_id);
        if (!task) return failure(400, MISSING_FIELDS);

        records::NewRecord record{submission.teacher, submission.activity_id, submission.student_id,
                                  std::move(submission.extras), {}};
        for (const auto* part : submission.files)
            record.uploads.push_back(records::NewUpload{part->temp_path, part->filename, part->size});
        const records::TaskPlace place{*teacher_folder, teacher, *task};
        const auto filename = store.records().add(place, record);
        const auto file_count = record.uploads.size();
        const auto data_folder = place.data_folder();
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
        const auto teacher_folder = records::safe_teacher_path(store.templates_dir, teacher);
        if (!teacher_folder) return failure(400, INVALID_TEACHER);
        const auto task = records::task_name_of(activity_id);
        if (!task) return failure(400, "缺少 activity_id 参数");
        const auto limit = read_integer(request.query_value("limit"), 100);
        const auto offset = read_integer(request.query_value("offset"), 0);
        const auto student_filter = request.query_value("student_id");

        auto page = store.records().list(records::TaskPlace{*teacher_folder, teacher, *task}, student_filter,
                                         offset, limit);
        return json_response({{"success", true},
                              {"total", page.total},
                              {"offset", offset},
                              {"limit", limit},
                              {"submissions", std::move(page.records)}});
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
        const auto teacher_folder = records::safe_teacher_path(store.templates_dir, teacher);
        if (!teacher_folder) return failure(400, INVALID_TEACHER);
        const auto task = records::task_name_of(activity_id);
        if (!task) return failure(400, "缺少必要字段: teacher, activity_id");
        const records::TaskPlace place{*teacher_folder, teacher, *task};
        const auto data_folder = place.data_folder();
        std::error_code error;
        if (!fs::is_directory(data_folder, error)) return failure(404, DATA_FOLDER_MISSING);

        std::vector<std::string> names;
        for (const auto& item : filenames) {
            if (!item.is_string()) throw FieldTypeError("filenames 的每一项必须是字符串");
            names.push_back(item.get<std::string>());
        }
        auto deleted_names = store.records().remove(place, names);
        const auto deleted = deleted_names.size();
        if (store.events) store.events->records_deleted(data_folder, std::move(deleted_names));
        return json_response({{"success", true},
                              {"message", "成功删除 " + std::to_string(deleted) + " 条记录"},
                              {"deleted_count", deleted}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

}  // namespace tavrin::server
