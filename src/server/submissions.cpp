/*
 * Takes students' submissions over HTTP, hands them to the record store, and answers the requests
 * that list, delete or sign up for them. A route resolves the teacher's folder and the task name
 * first and refuses with a JSON message as soon as a check fails; the records themselves are read
 * and written through store.records(). A submission is also measured against the upload limits,
 * tied to a device by its cookie and scored when the task has an answer key, all before it is
 * stored. Only after the store has changed is the events hub told, so a stream hears of finished
 * changes. Exceptions end in the route that met them as a JSON reply.
 */
#include "server/submissions.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <variant>
#include <vector>

#include "app/config.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "records/assessment.h"
#include "records/roster.h"
#include "records/student_devices.h"
#include "records/student_identity.h"
#include "server/access.h"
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
constexpr std::string_view INVALID_TASK = "任务名称无效：不能是 . 或 ..，不能含控制字符，最多 64 个字符";
constexpr std::string_view DISK_FULL = "服务器磁盘空间不足，文件未保存，请告诉老师";
// The longest name of a new task, in characters.
constexpr std::size_t TASK_NAME_LIMIT = 64;

// A 64-bit constant, so sizes multiplied by it are worked out in 64 bits.
constexpr std::uint64_t MEGABYTE = 1024 * 1024;

// Whether a task name may become a new folder: no control characters and not too long
// ("." and ".." are ruled out before).
bool is_good_new_task_name(std::string_view task) {
    // Bytes are compared as unsigned: where char is signed, the bytes of a Chinese character are
    // negative and would all pass for control characters.
    const bool control = std::any_of(task.begin(), task.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    // The limit counts characters and not bytes, so 64 Chinese characters of three bytes each, 192
    // bytes, still pass. The text is proved to be UTF-8 before its characters are counted.
    return !control && is_valid_utf8(task) && count_characters(task) <= TASK_NAME_LIMIT;
}

// The bytes free for this program on the disk of `folder`, and the disk's size; nothing when
// the system does not tell.
std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_space(const fs::path& folder) {
    struct statvfs status {};
    if (::statvfs(folder.c_str(), &status) != 0) return std::nullopt;
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when a file system leaves that
    // at zero, which would otherwise make the disk look full.
    const std::uint64_t unit = status.f_frsize ? status.f_frsize : status.f_bsize;
    return std::pair{static_cast<std::uint64_t>(status.f_bavail) * unit,
                     static_cast<std::uint64_t>(status.f_blocks) * unit};
}

// The common shape of a refusal: success false and a message the page can show. The status is
// given apart from the body, so callers choose it case by case.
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
    // The order of the tests follows the JSON type, so a get is only tried on a value that has
    // that type. The number 0 counts as missing while the text "0" does not: a student_id of 0 is
    // refused as a missing field, "0" goes on to the check of student numbers.
    if (value.is_null()) return true;
    if (value.is_string()) return value.template get_ref<const std::string&>().empty();
    if (value.is_boolean()) return !value.template get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned()) return value.template get<long long>() == 0;
    if (value.is_number_float()) return value.template get<double>() == 0.0;
    if (value.is_array() || value.is_object()) return value.empty();
    return false;
}

// Gives a copy of the field, or null when the key is absent, so callers can test for a missing
// field with is_empty_value instead of catching an exception.
template <class Json>
Json field_of(const Json& object, std::string_view key) {
    const auto found = object.find(std::string(key));
    return found == object.end() ? Json() : *found;
}

// A field that must be text when it is given at all.
template <class Json>
std::string text_field(const Json& value, std::string_view key) {
    // Emptiness is tested before the type, so null, 0, false or [] give "" and do not throw; 5 or
    // true do throw. A caller that needs the field must therefore still check for "".
    if (is_empty_value(value)) return "";
    if (!value.is_string()) throw FieldTypeError(std::string(key) + " 必须是字符串");
    return value.template get<std::string>();
}

// What was sent, gathered alike from a form or a JSON body, so that the checks after it need only
// one path. The identity fields stay JSON because a student_id may be an integer and is then
// stored as one. The file pointers are borrowed from the request and must not outlive it.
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

// Copies the answers in the order sent. Keys that records::is_server_key claims are left out, so a
// page cannot set a field the server writes itself; the identity keys are left out because the
// record carries them separately.
void take_extras(const ordered_json& object, Submission& submission) {
    for (const auto& [key, value] : object.items()) {
        if (!is_submitted_identity(key) && !records::is_server_key(key)) submission.extras[key] = value;
    }
}

// "task" is only a second name for "activity_id" and counts when the first is missing or empty:
// {"activity_id": "", "task": "t1"} gives "t1".
ordered_json activity_of(const ordered_json& object) {
    auto activity = field_of(object, "activity_id");
    if (is_empty_value(activity)) activity = field_of(object, "task");
    return activity;
}

// Reads a query number leniently: " +20 " gives 20 and "-5" gives -5, while "", "1.5" and "--5"
// give the fallback, so a mistyped limit never fails the request.
long long read_integer(const std::optional<std::string>& text, long long fallback) {
    if (!text) return fallback;
    std::string_view view = *text;
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.front()))) view.remove_prefix(1);
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back()))) view.remove_suffix(1);
    // The sign is taken off by hand because from_chars does not accept a leading "+". What is left
    // must be digits alone.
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
    // On overflow from_chars leaves the value as it was, here 0, so the edge has to be set
    // explicitly. Negating the largest value still fits the type, so "-99999999999999999999" is
    // held at the other end.
    if (error == std::errc::result_out_of_range) value = std::numeric_limits<long long>::max();
    return negative ? -value : value;
}

// The device's token from its cookie, or a new one (the reply then sets the cookie). A value
// that is not a token, forged or from another server, counts as no cookie.
struct DeviceToken {
    std::string token;
    // True means the client does not hold this token yet. It decides whether the reply sets the
    // cookie and whether earlier uploads are looked up by address or by device.
    bool is_new = false;
};

DeviceToken device_token_of(const Request& request) {
    if (auto token = cookie_value(request, records::DEVICE_COOKIE_NAME); token && records::is_device_token(*token))
        return {std::move(*token), false};
    return {records::new_device_token(), true};
}

// Must be called on the finished response, since assigning a new response afterwards would lose
// the header. A client that already sent a good token gets no new cookie, so the 365 days
// (31536000 seconds) run from the first reply and are not renewed.
void set_device_cookie(Response& response, const DeviceToken& device) {
    if (!device.is_new) return;
    response.headers.emplace_back("Set-Cookie", std::string(records::DEVICE_COOKIE_NAME) + "=" + device.token +
                                                    "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
}

// Whether the request is the teacher's. Routes built without access control (tests of the
// data platform alone) answer everyone as before.
bool asks_as_teacher(const Request& request, const SubmissionStore& store) {
    return !store.access || store.access->role_of(request) == Role::teacher;
}

// An empty list therefore means either no entries or a roster that could not be read, and the
// callers treat both as a teacher without a roster. Exceptions other than RosterError go on to the
// route.
std::vector<records::RosterEntry> roster_of(const fs::path& teacher_folder) {
    try {
        return records::read_roster_file(teacher_folder / path_from_utf8(ROSTER_FILE_NAME));
    } catch (const records::RosterError&) {
        return {};  // a damaged roster binds nobody; the board reports it to the teacher
    }
}

// Who a submission is from: the student a device is bound to, or the number typed.
struct Identity {
    // Text when a roster or a binding gave the number or text was typed, an integer when an
    // integer was typed and nothing replaced it.
    ordered_json student_id;
    std::optional<records::DeviceBinding> binding;  // set when the roster named the student
};

// Refusals of an identity that a student can mend.
struct IdentityFailure {
    int status;
    std::string message;
};

// Settles the student in a fixed order: the typed number must be well formed, then an existing
// binding of the device wins over it, then the teacher is let through, and only then is the roster
// asked. A device bound to 12 that sends 15 is thus stored as 12. This call can create a binding
// as a side effect, so checks that do not need the student belong before it.
std::variant<Identity, IdentityFailure> identify(const Request& request, const SubmissionStore& store,
                                                 const fs::path& teacher_folder, const std::string& teacher,
                                                 const ordered_json& typed, const std::string& device) {
    Identity identity{typed, std::nullopt};
    std::string typed_text;
    // Text is stored in its normalized form, so that differently typed forms the normalizer treats
    // as one end up as one student. An integer keeps its JSON type and is turned to text only for
    // the roster lookup.
    if (typed.is_string()) {
        auto normalized = records::normalized_student_id(typed.get<std::string>());
        if (const auto* refusal = std::get_if<records::IdentityRefusal>(&normalized))
            return IdentityFailure{400, refusal->message};
        typed_text = std::get<std::string>(normalized);
        identity.student_id = typed_text;
    } else if (typed.is_number_integer() || typed.is_number_unsigned()) {
        typed_text = typed.dump();
    } else {
        // Reached for fractions, true, arrays and objects. Null and other empty values are turned
        // away in api_submit before this.
        return IdentityFailure{400, "学号必须是文字或整数"};
    }
    // Without a device store nothing can be bound, so the roster is not consulted either and the
    // typed number stands.
    if (!store.devices) return identity;
    if (auto binding = store.devices->binding(device, teacher)) {
        // The number is copied out before the binding is moved on the next line; the other way
        // round it would be read from a moved-from value.
        identity.student_id = binding->student_id;
        identity.binding = std::move(binding);
        return identity;
    }
    // The teacher may try a page under any number; a student of a teacher with a roster must
    // be one of its students, and each student has one device.
    if (asks_as_teacher(request, store)) return identity;
    const auto roster = roster_of(teacher_folder);
    // No roster, or a damaged one, leaves students free to type any well-formed number, and no
    // binding is made.
    if (roster.empty()) return identity;
    const auto* entry = records::find_in_roster(roster, typed_text);
    if (!entry) return IdentityFailure{400, "名单中没有学号 " + typed_text + "，请检查后重新输入"};
    // Filled by bind with the binding that holds after the call. It can name another student than
    // the one asked for, as the comparison in api_student_join shows, so the identity is taken
    // from here and not from the roster entry.
    records::DeviceBinding in_force;
    const auto outcome =
        store.devices->bind(records::DeviceBinding{device, teacher, entry->student_id, entry->name, ""}, in_force);
    if (outcome == records::StudentDevices::Outcome::taken_by_another_device)
        return IdentityFailure{409, "学号 " + entry->student_id + " 已在另一台设备上登记；如需更换设备，请老师在学情看板解除"};
    identity.student_id = in_force.student_id;
    identity.binding = std::move(in_force);
    return identity;
}

// What the student's page may show of a scored submission under the task's settings.
json scored_reply(const records::QuizScore& score, const records::AnswerKey& key, const records::TaskSettings& settings) {
    // The points are always told. What is right or wrong and the key itself are added only when
    // the settings reveal them: at once under after_submit, or under released once the teacher has
    // set the released flag. The same rule stands in api_get_submissions and the two must be
    // changed together, or the list would show what this reply holds back.
    json result = {{"score", score.score}, {"total_score", score.total}, {"full_mark", score.full_mark}};
    const bool reveal = settings.reveal == records::Reveal::after_submit ||
                        (settings.reveal == records::Reveal::released && settings.released);
    if (!reveal) return result;
    result["correct"] = score.correct;
    json answers = json::array();
    for (const auto& question : key.questions)
        answers.push_back({{"id", question.id}, {"answer", question.answer}, {"explain", question.explain}});
    result["key"] = std::move(answers);
    return result;
}

// Counting a student's attempts and storing the next one happen under one lock per student, so
// that a double tap on "提交" cannot slip two attempts past the limit. Students share a few
// locks by the hash of their names; the lock is the process's own, as the records are.
std::mutex& attempt_lock(const std::string& teacher, const std::string& task, const std::string& student) {
    // The locks live as long as the process, so the returned reference stays valid. The line
    // breaks keep the parts of the name apart: without them teacher "ab" with task "c" would hash
    // like "a" with "bc". Two students who land on the same lock merely wait for each other.
    static std::array<std::mutex, 16> locks;
    return locks[std::hash<std::string>{}(teacher + '\n' + task + '\n' + student) % locks.size()];
}

// The description file of a task: .task.json in the task's folder beside its pages.
fs::path task_description(const fs::path& teacher_folder, const std::string& task) {
    return teacher_folder / path_from_utf8(task) / ".task.json";
}

}  // namespace

// Looks at the text after the last dot, in lower case: "photo.tar.GZ" is judged as "gz", and a
// name without a dot is refused. The list must hold its extensions in lower case and without the
// dot, or nothing will match them.
bool allowed_file(std::string_view name, std::span<const std::string_view> extensions) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto extension = ascii_lower(name.substr(dot + 1));
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// Built from the current settings on each call. The values are widened to 64 bits before they are
// multiplied. With a file limit of 20 MB one request may carry 80 MB; the limit per task is a
// setting of its own.
UploadLimits current_upload_limits() {
    UploadLimits limits;
    limits.file_bytes = static_cast<std::uint64_t>(current_settings().max_upload_mb) * MEGABYTE;
    limits.request_bytes = 4 * limits.file_bytes;
    limits.task_bytes = static_cast<std::uint64_t>(current_settings().max_task_upload_mb) * MEGABYTE;
    return limits;
}

// The space that must stay free after an upload: a twentieth of the disk, but at most 1024 MB. A
// disk of 10 GB keeps 512 MB free, and from 20 GB upwards it is 1024 MB.
std::uint64_t free_space_floor(std::uint64_t capacity) {
    return std::min<std::uint64_t>(1024 * MEGABYTE, capacity / 20);
}

// Tells the page the limits that api_submit enforces, from the same function. The division is
// exact because each limit was made as a whole number of megabytes.
Response api_submit_limits(const Request& /*request*/) {
    const auto limits = current_upload_limits();
    return json_response({{"success", true},
                          {"max_file_mb", limits.file_bytes / MEGABYTE},
                          {"max_request_mb", limits.request_bytes / MEGABYTE},
                          {"max_task_mb", limits.task_bytes / MEGABYTE}});
}

// The order matters here. Form, names and sizes are checked before the device is bound to a
// student, because a refusal after that leaves the binding in place. Scoring comes next and the
// record is stored last, so a refusal on the way stores no record. What follows the storing only
// reports it.
Response api_submit(const Request& request, const SubmissionStore& store) {
    try {
        Submission submission;
        // Only the presence of uploaded files chooses this branch; anything else is read as a JSON
        // body.
        if (!request.files.empty()) {
            // A form with files: identity from the text fields, the rest from "data".
            submission.teacher = request.form_value("teacher").value_or("");
            submission.activity_id = request.form_value("activity_id").value_or("");
            if (is_empty_value(submission.activity_id))
                submission.activity_id = request.form_value("task").value_or("");
            submission.student_id = request.form_value("student_id").value_or("");
            // An absent or empty "data" is fine, as the text fields may say enough. When it is
            // there it must be a JSON object; it fills in only the identity fields the form left
            // empty, so the form's own fields win.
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
                // Browsers send a part with an empty file name for a file input left unused; that
                // is no file and no mistake.
                if (part->filename.empty()) continue;
                // One file of a wrong type refuses the whole submission, so that a student is not
                // told of success while part of the work is missing.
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
        // A teacher or activity_id of another type, such as 5, throws here and is answered by the
        // catch at the end of the route. The student_id does not pass through text_field, because
        // integers are allowed there.
        const auto teacher = text_field(submission.teacher, "teacher");
        const auto activity_id = text_field(submission.activity_id, "activity_id");
        const auto teacher_folder = records::safe_teacher_path(store.templates_dir, teacher);
        // "." would name the templates folder itself and not a teacher's folder within it.
        if (!teacher_folder || teacher == ".") return failure(400, INVALID_TEACHER);
        const auto task = records::task_name_of(activity_id);
        if (!task) return failure(400, MISSING_FIELDS);
        // Students hand in to the teachers there are; only the teacher makes a teacher's folder.
        std::error_code folder_error;
        // The overload with an error code returns false when the folder cannot be looked at, so a
        // file system error is answered as a missing folder and does not throw.
        if (!fs::is_directory(*teacher_folder, folder_error)) return failure(404, TEACHER_FOLDER_MISSING);
        // Names the task for the record store and the events hub alike; its data folder is the one
        // the hub is given with the news.
        const records::TaskPlace place{*teacher_folder, teacher, *task};
        // A task of an existing teacher is made on demand, under a name fit for a folder.
        if (!fs::is_directory(place.data_folder(), folder_error) && !is_good_new_task_name(*task))
            return failure(400, INVALID_TASK);

        const auto limits = current_upload_limits();
        std::uint64_t upload_bytes = 0;
        for (const auto* part : submission.files) {
            // A file of exactly the limit passes. Each file is judged before the sum, so the
            // message can name the one that is too big.
            if (part->size > limits.file_bytes) {
                return failure(413, "文件过大：" + part->filename + " 超过单个文件上限 " +
                                        std::to_string(limits.file_bytes / MEGABYTE) + " MB");
            }
            upload_bytes += part->size;
        }
        if (upload_bytes > limits.request_bytes) {
            return failure(413, "本次提交的文件合计超过 " + std::to_string(limits.request_bytes / MEGABYTE) +
                                    " MB，请分几次提交");
        }
        const auto device = device_token_of(request);
        // The records, the bindings and the upload count work with this key derived from the
        // token; the token itself goes only into the cookie.
        const auto device_key = records::device_key(device.token);
        // What this device handed in to the task before counts too; a client without the
        // cookie is known by its address. The turn is held until the record is stored.
        std::unique_ptr<TaskUploads::Turn> turn;
        if (upload_bytes > 0 && store.task_uploads) {
            // The leading word keeps the two kinds of names apart, so an address can never be
            // taken for a device key.
            const auto uploader = device.is_new ? "address " + request.remote_address : "device " + device_key;
            turn = store.task_uploads->take_turn(uploader, place.data_folder().string());
            // A device that sent its cookie is looked up in the stored records. A new token cannot
            // have any records yet, so for it the sum remembered under the address counts. With a
            // limit of 100 MB and 90 MB handed in before, a further 15 MB makes 105 and is
            // refused.
            const auto earlier = device.is_new ? turn->remembered() : store.records().uploaded_bytes(place, device_key);
            if (earlier + upload_bytes > limits.task_bytes) {
                return failure(413, "这个作业每人最多上传 " + std::to_string(limits.task_bytes / MEGABYTE) +
                                        " MB 的文件，加上这次的就超过了，本次文件未保存");
            }
        }
        if (upload_bytes > 0) {
            const auto space = disk_space(*teacher_folder);
            // The sizes are unsigned, so the first comparison must come before the subtraction: 5
            // MB free less an upload of 8 MB would wrap round to a huge number and pass. When the
            // system does not tell the space, the upload goes ahead.
            if (space && (space->first < upload_bytes || space->first - upload_bytes < free_space_floor(space->second)))
                return failure(507, DISK_FULL);
        }

        if (const auto name = submission.extras.find("student_name");
            name != submission.extras.end() && name->is_string()) {
            // Checked before identify, so that a bad name is refused without binding the device. A
            // student_name that is not text is not checked here.
            auto checked = records::checked_student_name(name->get<std::string>());
            if (const auto* refusal = std::get_if<records::IdentityRefusal>(&checked))
                return failure(400, refusal->message);
            *name = std::get<std::string>(checked);
        }
        auto identity = identify(request, store, *teacher_folder, teacher, submission.student_id, device_key);
        if (const auto* refusal = std::get_if<IdentityFailure>(&identity)) {
            // The refusal carries the cookie too. Otherwise a client without one would come back
            // with yet another new token when the student corrects the number.
            auto response = failure(refusal->status, refusal->message);
            set_device_cookie(response, device);
            return response;
        }
        // A reference into the variant above, which must therefore stay alive and unchanged until
        // the reply is built.
        const auto& student = std::get<Identity>(identity);
        // The name of the binding replaces whatever name the page sent, so the name and the number
        // in a record belong together.
        if (student.binding) submission.extras["student_name"] = student.binding->student_name;

        // A quiz whose key the server keeps is scored here; whatever score the page sent is
        // replaced.
        const auto key =
            records::read_answer_key(*teacher_folder / path_from_utf8(*task) / path_from_utf8(ANSWER_KEY_FILE_NAME));
        std::optional<json> result;
        std::optional<int> attempts_left;
        // Declared outside the block so that the lock is still held when the record is added
        // below. Released earlier, two requests could both count the same earlier attempts. Where
        // both are held, the upload turn is taken first and this lock second; another order
        // elsewhere could make two requests wait for each other.
        std::unique_lock<std::mutex> attempt_hold;
        if (key) {
            const auto settings = records::read_task_settings(task_description(*teacher_folder, *task));
            if (settings.attempts > 0) {
                // The limit is counted by student and not by device, under the number as identify
                // settled it. An integer is turned to text, since both the lock and the filter
                // need text.
                const auto student_text =
                    student.student_id.is_string() ? student.student_id.get<std::string>() : student.student_id.dump();
                attempt_hold = std::unique_lock(attempt_lock(teacher, *task, student_text));
                // Only the total is wanted, so a page of no records is asked for.
                const auto earlier = store.records().list(place, {student_text, std::nullopt}, 0, 0).total;
                if (earlier >= static_cast<std::size_t>(settings.attempts)) {
                    auto response = failure(409, "提交次数已用完（最多 " + std::to_string(settings.attempts) + " 次）");
                    set_device_cookie(response, device);
                    return response;
                }
                // The last 1 is the attempt being stored now: with 3 allowed and 1 made before, 3
                // - 1 - 1 leaves 1.
                attempts_left = settings.attempts - static_cast<int>(earlier) - 1;
            }
            // A submission without "answers" is still scored, with null in their place, and it
            // uses up an attempt like any other.
            const auto answers = submission.extras.contains("answers") ? submission.extras["answers"] : ordered_json();
            const auto score = records::score_answers(*key, answers);
            for (const auto* forged : {"score", "total_score", "full_mark", "correct", "points"})
                submission.extras.erase(std::string(forged));
            // The keys were erased first because ordered_json keeps an existing key in its old
            // place; set afresh, the server's values stand together at the end of the record in
            // this order.
            submission.extras["score"] = score.score;
            submission.extras["total_score"] = score.total;
            submission.extras["full_mark"] = score.full_mark;
            submission.extras["correct"] = score.correct;
            submission.extras["points"] = score.points;
            // The record gets the full scoring, while the student's reply gets only what the
            // settings allow.
            result = scored_reply(score, *key, settings);
        }

        // The answers are moved out here, so the scoring above must be complete and
        // submission.extras must not be read after this line.
        records::NewRecord record{submission.teacher, submission.activity_id, student.student_id,
                                  std::move(submission.extras), {}, device_key};
        for (const auto* part : submission.files)
            record.uploads.push_back(records::NewUpload{part->temp_path, part->filename, part->size});
        // When this throws, the steps below are skipped: no upload is remembered, no news goes out
        // and the reply is an error.
        const auto filename = store.records().add(place, record);
        // Only an upload that was stored counts against the address. For a known device nothing
        // needs remembering, as its records are added up next time.
        if (turn && device.is_new) turn->remember(upload_bytes);
        const auto file_count = record.uploads.size();
        if (store.events) store.events->record_added(place.data_folder(), filename);
        json reply = {{"success", true}, {"message", "提交成功"}, {"filename", filename}, {"file_count", file_count}};
        // Tells the page whom the record was stored for, which may be another student than the
        // number typed.
        if (student.binding)
            reply["student"] = {{"student_id", student.binding->student_id},
                                {"student_name", student.binding->student_name}};
        if (result) reply["result"] = std::move(*result);
        if (attempts_left) reply["attempts_left"] = *attempts_left;
        auto response = json_response(reply, 201);
        set_device_cookie(response, device);
        return response;
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Lists one page of a task's records. The same request gives different answers by role: a
// student's list may be narrowed to the device asking and loses fields that the teacher's keeps.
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
        // Without usable numbers the first 100 records are given. The values go to the store as
        // read and are repeated in the reply, so the page can see which ones were used.
        const auto limit = read_integer(request.query_value("limit"), 100);
        const auto offset = read_integer(request.query_value("offset"), 0);
        const auto student_filter = request.query_value("student_id");

        // On a private task a student sees only the records of the device asking.
        records::RecordFilter filter{student_filter, std::nullopt};
        const bool teacher_asks = asks_as_teacher(request, store);
        const auto settings = records::read_task_settings(task_description(*teacher_folder, *task));
        if (!teacher_asks && settings.visibility == records::ResultsVisibility::private_to_student) {
            const auto token = cookie_value(request, records::DEVICE_COOKIE_NAME);
            // A request without a valid token still gets a filter, the fixed text "-". Leaving the
            // filter unset, as for the teacher, would not narrow the list at all.
            filter.device = token && records::is_device_token(*token) ? records::device_key(*token) : std::string("-");
        }
        auto page = store.records().list(records::TaskPlace{*teacher_folder, teacher, *task}, filter, offset, limit);
        if (!teacher_asks) {
            // The rule of scored_reply again, applied to stored records, so that a student cannot
            // read in the list what the reply to the submission kept back.
            const bool reveal = settings.reveal == records::Reveal::after_submit ||
                                (settings.reveal == records::Reveal::released && settings.released);
            for (auto& record : page.records) {
                // Taken out whatever the settings say: the key ties records to a device and is of
                // use only to the teacher's side.
                record.erase(std::string(records::DEVICE_KEY));
                if (!reveal) {
                    record.erase("correct");
                    record.erase("points");
                    // The teacher's points and feedback of free answers follow the same policy.
                    record.erase(std::string(records::MARKS_KEY));
                }
            }
        }
        return json_response({{"success", true},
                              {"total", page.total},
                              {"offset", offset},
                              {"limit", limit},
                              {"submissions", std::move(page.records)}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Deletes the named records of a task and reports how many went.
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
            // The whole list is read before anything is removed, so one item that is not text
            // stops the request with no record deleted.
            if (!item.is_string()) throw FieldTypeError("filenames 的每一项必须是字符串");
            names.push_back(item.get<std::string>());
        }
        // The store gives back the names it deleted, and the count and the news rest on these and
        // not on the names asked for.
        auto deleted_names = store.records().remove(place, names);
        // Counted before the names are moved into the news on the next line.
        const auto deleted = deleted_names.size();
        if (store.events) store.events->records_deleted(data_folder, std::move(deleted_names));
        return json_response({{"success", true},
                              {"message", "成功删除 " + std::to_string(deleted) + " 条记录"},
                              {"deleted_count", deleted}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Tells a page whether its device is signed up with this teacher. It only looks: it makes no
// token, sets no cookie and binds nothing, so a device without a valid cookie simply gets joined
// false.
Response api_student_me(const Request& request, const SubmissionStore& store) {
    try {
        const auto teacher = request.query_value("teacher").value_or("");
        if (teacher.empty()) return failure(400, "缺少教师参数");
        const auto teacher_folder = records::safe_teacher_path(store.templates_dir, teacher);
        if (!teacher_folder) return failure(400, INVALID_TEACHER);
        std::error_code error;
        if (!fs::is_directory(*teacher_folder, error)) return failure(404, TEACHER_FOLDER_MISSING);
        // "roster" is also false when the roster is damaged, in line with identify, which then
        // takes any well-formed number.
        json reply = {{"success", true}, {"joined", false}, {"roster", !roster_of(*teacher_folder).empty()}};
        const auto token = cookie_value(request, records::DEVICE_COOKIE_NAME);
        if (store.devices && token && records::is_device_token(*token)) {
            if (const auto binding = store.devices->binding(records::device_key(*token), teacher)) {
                reply["joined"] = true;
                reply["student_id"] = binding->student_id;
                reply["student_name"] = binding->student_name;
            }
        }
        return json_response(reply);
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

namespace {

// The teacher folder named by a request's "teacher", or the reply that refuses it.
std::variant<fs::path, Response> student_teacher_folder(const SubmissionStore& store,
                                                        const std::string& teacher) {
    // The shared opening checks of the two student routes below. The refusal comes back as a
    // value, so the caller must look for a Response before it reads the path.
    if (teacher.empty()) return failure(400, "缺少教师参数");
    const auto teacher_folder = records::safe_teacher_path(store.templates_dir, teacher);
    if (!teacher_folder) return failure(400, INVALID_TEACHER);
    std::error_code error;
    if (!fs::is_directory(*teacher_folder, error)) return failure(404, TEACHER_FOLDER_MISSING);
    return *teacher_folder;
}

}  // namespace

Response api_student_roster(const Request& request, const SubmissionStore& store) {
    try {
        // Not const, so that a refusal can be moved out of the variant instead of copied.
        auto folder = student_teacher_folder(store, request.query_value("teacher").value_or(""));
        if (auto* refusal = std::get_if<Response>(&folder)) return std::move(*refusal);
        // Numbers and names only: whatever else a roster may come to hold stays the teacher's.
        json students = json::array();
        for (const auto& entry : roster_of(std::get<fs::path>(folder)))
            students.push_back({{"student_id", entry.student_id}, {"name", entry.name}});
        return json_response({{"success", true}, {"students", std::move(students)}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Signs a device up before any work is handed in. It is stricter than identify: the number must be
// text, a roster is required, and a device bound to someone else is refused instead of quietly
// keeping its old student.
Response api_student_join(const Request& request, const SubmissionStore& store) {
    try {
        const auto sent = parse_json_input(request.body);
        if (sent.is_discarded() || !sent.is_object()) return failure(400, INVALID_JSON);
        const auto teacher = text_field(field_of(sent, "teacher"), "teacher");
        auto folder = student_teacher_folder(store, teacher);
        if (auto* refusal = std::get_if<Response>(&folder)) return std::move(*refusal);
        const auto typed = field_of(sent, "student_id");
        // Catches an absent number as well, since field_of gives null for it.
        if (!typed.is_string()) return failure(400, "请选择你的名字或输入学号");
        auto normalized = records::normalized_student_id(typed.get<std::string>());
        if (const auto* refusal = std::get_if<records::IdentityRefusal>(&normalized))
            return failure(400, refusal->message);
        const auto& number = std::get<std::string>(normalized);
        const auto roster = roster_of(std::get<fs::path>(folder));
        // Unlike in api_submit, where an empty roster lets the typed number stand, there is
        // nothing here to bind the device to.
        if (roster.empty()) return failure(404, "老师还没有班级名单，请直接填写学号");
        const auto* entry = records::find_in_roster(roster, number);
        if (!entry) return failure(400, "名单中没有学号 " + number + "，请检查后重新输入");

        const auto device = device_token_of(request);
        // Tells after the call which student the device is really bound to. A device bound to 12
        // that asks for 15 finds 12 here and gets the second refusal below; asking for 12 again is
        // a success, so joining may be repeated.
        records::DeviceBinding in_force;
        const auto outcome =
            store.devices->bind(records::DeviceBinding{records::device_key(device.token), teacher,
                                                       entry->student_id, entry->name, ""},
                                in_force);
        Response response;
        using Outcome = records::StudentDevices::Outcome;
        // This outcome is tested first, because then the number belongs to another device and the
        // message must speak of the number, not of this device.
        if (outcome == Outcome::taken_by_another_device) {
            response = failure(409, "学号 " + entry->student_id +
                                        " 已在另一台设备上登记；如需更换设备，请老师在学情看板解除");
        } else if (in_force.student_id != entry->student_id) {
            response = failure(409, "本设备已登记为 " + in_force.student_name + "（" + in_force.student_id +
                                        "）；如需更换，请老师在学情看板解除");
        } else {
            response = json_response({{"success", true},
                                      {"student_id", in_force.student_id},
                                      {"student_name", in_force.student_name}});
        }
        // Set once for all three replies. A successful binding is of use only if the client keeps
        // the token it was made with, and after a refusal the next try should come from the same
        // device.
        set_device_cookie(response, device);
        return response;
    } catch (const FieldTypeError& error) {
        // Caught before std::exception, its base, so that a field of the wrong type is answered
        // with 400 and not 500.
        return failure(400, error.what());
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Removes a task's sample records in two steps: list everything, pick the samples by their mark,
// and delete them by file name. Students' records stay, since only the picked names are handed to
// remove.
Response api_delete_samples(const Request& request, const SubmissionStore& store) {
    try {
        const auto sent = parse_json_input(request.body);
        if (sent.is_discarded() || !sent.is_object()) return failure(400, INVALID_JSON);
        const auto teacher = text_field(field_of(sent, "teacher"), "teacher");
        const auto activity_id = text_field(field_of(sent, "activity_id"), "activity_id");
        if (teacher.empty() || activity_id.empty()) return failure(400, "缺少必要字段: teacher, activity_id");
        const auto teacher_folder = records::safe_teacher_path(store.templates_dir, teacher);
        if (!teacher_folder) return failure(400, INVALID_TEACHER);
        const auto task = records::task_name_of(activity_id);
        if (!task) return failure(400, "缺少必要字段: teacher, activity_id");
        const records::TaskPlace place{*teacher_folder, teacher, *task};
        // An empty filter and the largest possible limit ask for the whole task in one page; with
        // a usual page size, samples further back would be missed.
        const auto page = store.records().list(place, {}, 0, std::numeric_limits<long long>::max());
        std::vector<std::string> samples;
        for (const auto& record : page.records) {
            // The file name is read with at, which throws when the key is absent, so a sample
            // without a name ends the request before anything is deleted.
            if (records::is_sample_record(record))
                samples.push_back(record.at(std::string(records::FILE_NAME_KEY)).get<std::string>());
        }
        auto deleted_names =
            samples.empty() ? std::vector<std::string>{} : store.records().remove(place, samples);
        // Taken before the names are moved into the news below. With no samples the count is 0, no
        // news is sent and the reply is still a success, so the request can be repeated.
        const auto deleted = deleted_names.size();
        if (store.events && deleted > 0)
            store.events->records_deleted(place.data_folder(), std::move(deleted_names));
        return json_response({{"success", true},
                              {"message", "已删除 " + std::to_string(deleted) + " 条示例数据"},
                              {"deleted_count", deleted}});
    } catch (const FieldTypeError& error) {
        return failure(400, error.what());
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

}  // namespace tavrin::server
