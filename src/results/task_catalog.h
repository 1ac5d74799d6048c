// The tasks that exist in the courseware tree, for the results board and the class pages: every
// folder below a teacher's folder that holds a ".task.json" description, and every task that
// has records but no description.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::results {

inline constexpr std::string_view TASK_FILE_NAME = ".task.json";

// One teacher: {"teacher": name, "tasks": [{"task", "title", "description", "pages": [{"file",
// "role", "url"}], "count"}]}, tasks in code-point order of their names. `teacher_folder` is
// the teacher's folder below the courseware root; `teacher` its name.
nlohmann::json teacher_tasks(const std::filesystem::path& teacher_folder, const std::string& teacher);

// Every teacher folder of the courseware root (hidden folders, "data" and "uploads" left out),
// in code-point order.
nlohmann::json all_teacher_tasks(const std::filesystem::path& courseware_root);

// Lists `file` with `role` ("学生作答", "教师查看") among the pages of the task whose folder is
// `relative_folder` below the courseware root ("teacher/task", deeper folders are tasks of
// their own): the description is created when the folder has none, the page added when the
// description does not list it yet. A folder that is no task (the root, a teacher's folder,
// "data" or "uploads") and a description that cannot be read are left alone. Empty on
// success, else the failure's text.
std::string record_task_page(const std::filesystem::path& courseware_root, const std::string& relative_folder,
                             const std::string& file, const std::string& role);

}  // namespace tavrin::results
