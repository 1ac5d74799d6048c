// What the class results routes share in reading a request: the task it names (by query or by
// JSON body) with the replies that refuse one, and where a task keeps its key and description.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/http.h"

namespace tavrin::results::task_request {

inline constexpr std::string_view INVALID_TEACHER = "无效的教师用户名";
inline constexpr std::string_view MISSING_TEACHER = "缺少教师参数";
inline constexpr std::string_view MISSING_ACTIVITY = "缺少 activity_id 参数";
inline constexpr std::string_view NOT_SCORED =
    "这个任务没有保存在服务器上的答案，由服务器评分的测验才有成绩册";

// {"success": false, "message": message} with the status.
server::Response failure(int status, std::string_view message);
// A caught failure: 500 with its text.
server::Response server_error(std::string_view what);

// The teacher's folder named by `teacher`, or the reply that refuses it.
struct TeacherFolder {
    std::filesystem::path folder;
    std::optional<server::Response> refusal;
};
TeacherFolder existing_teacher_folder(const std::filesystem::path& root, const std::string& teacher);

// A task: its teacher folder and task name, or the reply that refuses them.
struct TaskPlace {
    std::filesystem::path teacher_folder;
    std::string task;
    std::optional<server::Response> refusal;
};
// The task named by the query's "teacher" and "activity_id" (checked in the order of the
// submissions list route).
TaskPlace task_of(const server::Request& request, const std::filesystem::path& root);
// The task named by the body's "teacher" and "activity_id" (or "task"), in an existing teacher
// folder.
TaskPlace task_of_body(const nlohmann::json& body, const std::filesystem::path& root);

std::filesystem::path task_folder_of(const TaskPlace& place);
// The quiz key, which no file route serves, and the task's description.
std::filesystem::path key_file(const TaskPlace& place);
std::filesystem::path description_file(const TaskPlace& place);

}  // namespace tavrin::results::task_request
