// The class results routes: exporting a task's answers (XLSX, CSV; a scored task's as its
// gradebook) and uploads (ZIP), the list of tasks, the teacher's roster, task settings and the
// teacher's marks. The live event stream belongs to the data platform's
// routes (server/submission_events.h).
#pragma once

#include <filesystem>

#include "server/http.h"
#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::results {

// GET "/api/submissions/export?teacher=T&activity_id=A&format=xlsx|csv"
server::Response api_export_submissions(const server::Request& request, const std::filesystem::path& root);
// GET "/api/submissions/export-files?teacher=T&activity_id=A"
server::Response api_export_files(const server::Request& request, const std::filesystem::path& root);
// GET "/api/tasks" with an optional "teacher".
server::Response api_tasks(const server::Request& request, const std::filesystem::path& root);
// GET "/api/roster?teacher=T", POST "/api/roster" (JSON) and POST "/api/roster/import" (a form).
server::Response api_get_roster(const server::Request& request, const std::filesystem::path& root);
server::Response api_save_roster(const server::Request& request, const std::filesystem::path& root);
server::Response api_import_roster(const server::Request& request, const std::filesystem::path& root);

// GET "/api/tasks/settings?teacher=T&activity_id=A" and POST "/api/tasks/settings" (JSON
// {teacher, activity_id, settings}): who sees a task's results and, for quizzes, when answers
// are shown, how many attempts are allowed and which counts.
server::Response api_task_settings(const server::Request& request, const std::filesystem::path& root);
server::Response api_save_task_settings(const server::Request& request, const std::filesystem::path& root);
// POST "/api/quiz/key" (JSON {teacher, task, questions}): the key the server scores a quiz with,
// kept in the task folder where no file route serves it.
server::Response api_save_answer_key(const server::Request& request, const std::filesystem::path& root);

// GET "/api/gradebook?teacher=T&activity_id=A": the scored task's students with the attempt
// that counts, its total and percent, and the number of attempts (see gradebook.h).
server::Response api_gradebook(const server::Request& request, const std::filesystem::path& root);
// POST "/api/submissions/mark" (JSON {teacher, activity_id, filename, question, points,
// comment}): the teacher's points (null takes them away) and short comment for a free-text
// answer, stored in the record and counted in its score.
server::Response api_mark_submission(const server::Request& request, const std::filesystem::path& root);

void register_routes(server::Router& router, const server::RouteContext& context);

}  // namespace tavrin::results
