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

}  // namespace tavrin::results
