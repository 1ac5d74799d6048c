/*
 * Turns the teacher and task named in a request into a folder and a task name, or into the reply
 * that refuses them. Both readers, for the query and for the JSON body, go through
 * existing_teacher_folder and hand back a refusal in place of a result. Callers must test
 * `refusal` first, since a refused place has an empty folder and task, from which the path helpers
 * would build a meaningless relative path.
 */
#include "results/task_request.h"

#include <system_error>

#include "app/paths.h"
#include "records/record_store.h"
#include "server/courseware_browsing.h"
#include "server/submissions.h"

namespace tavrin::results::task_request {

namespace fs = std::filesystem;
using nlohmann::json;
using server::Request;
using server::Response;

Response failure(int status, std::string_view message) {
    return server::json_response({{"success", false}, {"message", message}}, status);
}

Response server_error(std::string_view what) { return failure(500, "服务器错误: " + std::string(what)); }

TeacherFolder existing_teacher_folder(const fs::path& root, const std::string& teacher) {
    if (teacher.empty()) return {{}, failure(400, MISSING_TEACHER)};
    const auto folder = records::safe_teacher_path(root, teacher);
    if (!folder) return {{}, failure(400, INVALID_TEACHER)};
    std::error_code error;
    if (!fs::is_directory(*folder, error)) return {{}, failure(404, server::TEACHER_FOLDER_MISSING)};
    return {*folder, std::nullopt};
}

TaskPlace task_of(const Request& request, const fs::path& root) {
    const auto teacher = request.query_value("teacher").value_or("");
    if (teacher.empty()) return {{}, {}, failure(400, MISSING_TEACHER)};
    const auto activity_id = request.query_value("activity_id").value_or("");
    if (activity_id.empty()) return {{}, {}, failure(400, MISSING_ACTIVITY)};
    // Checked here although existing_teacher_folder repeats it: a malformed teacher must be
    // reported before a bad activity, and a bad activity (400) before a missing folder (404).
    if (!records::safe_teacher_path(root, teacher)) return {{}, {}, failure(400, INVALID_TEACHER)};
    const auto task = records::task_name_of(activity_id);
    if (!task) return {{}, {}, failure(400, MISSING_ACTIVITY)};
    auto place = existing_teacher_folder(root, teacher);
    if (place.refusal) return {{}, {}, std::move(place.refusal)};
    return {std::move(place.folder), *task, std::nullopt};
}

TaskPlace task_of_body(const json& body, const fs::path& root) {
    // A missing key and a value that is not a string both read as empty, so a numeric teacher is
    // answered as a missing one.
    const auto text = [&](const char* key) {
        const auto found = body.find(key);
        return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    // The folder comes first here, so a request with both a missing folder and a bad activity gets
    // 404, where task_of answers 400.
    auto place = existing_teacher_folder(root, text("teacher"));
    if (place.refusal) return {{}, {}, std::move(place.refusal)};
    auto activity = text("activity_id");
    if (activity.empty()) activity = text("task");
    const auto task = records::task_name_of(activity);
    if (!task) return {{}, {}, failure(400, MISSING_ACTIVITY)};
    return {std::move(place.folder), *task, std::nullopt};
}

fs::path task_folder_of(const TaskPlace& place) { return place.teacher_folder / path_from_utf8(place.task); }

fs::path key_file(const TaskPlace& place) {
    return task_folder_of(place) / path_from_utf8(server::ANSWER_KEY_FILE_NAME);
}

fs::path description_file(const TaskPlace& place) { return task_folder_of(place) / ".task.json"; }

}  // namespace tavrin::results::task_request
