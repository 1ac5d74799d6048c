/*
 * Answers the teacher's HTTP requests about tasks: exports, rosters, student devices, answer keys,
 * settings, the gradebook and marks. A handler first resolves the teacher or task named in the
 * request and returns the refusal if there is one, then reads or changes files below the root
 * folder and replies with JSON or a download. Exports are written to a temporary file that the
 * response owns until it is sent. Whether a task has an answer key decides between gradebook and
 * plain records, and whether marking is possible. register_routes binds the handlers to their
 * paths.
 */
#include "results/routes.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "base/local_time.h"
#include "base/utf8.h"
#include "records/assessment.h"
#include "records/record_format.h"
#include "records/record_store.h"
#include "records/student_devices.h"
#include "results/gradebook.h"
#include "results/reading_routes.h"
#include "results/result_export.h"
#include "results/result_table.h"
#include "results/roster.h"
#include "results/task_catalog.h"
#include "results/task_request.h"
#include "results/upload_archive.h"
#include "server/courseware_browsing.h"
#include "server/file_sending.h"
#include "server/submissions.h"

namespace tavrin::results {
namespace {

using namespace task_request;
namespace fs = std::filesystem;
using nlohmann::json;
using server::Request;
using server::Response;

// A file in the system's temporary folder that is removed with its last owner.
class TemporaryFile {
  public:
    // mkstemps replaces the six X's in place and must be told how many characters follow them, so
    // the suffix length has to equal that of `extension` (5 for ".xlsx"). The file exists from
    // here on, which reserves its name; the descriptor is closed at once because the writers open
    // the file by its path.
    explicit TemporaryFile(std::string_view extension) {
        std::error_code error;
        auto folder = fs::temp_directory_path(error);
        if (error) folder = "/tmp";
        std::string pattern = (folder / "tavrin-export-XXXXXX").string() + std::string(extension);
        const int descriptor = ::mkstemps(pattern.data(), static_cast<int>(extension.size()));
        if (descriptor < 0) throw std::runtime_error("无法创建临时文件");
        ::close(descriptor);
        path_ = pattern;
    }
    // Uses the overload that reports through an error code, as an exception leaving a destructor
    // would end the program. A file that is already gone is no problem.
    ~TemporaryFile() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    // A copy would remove the same path a second time, while the other owner may still be using
    // it; owners share the object through a shared_ptr instead.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const fs::path& path() const { return path_; }

  private:
    // Set once the file has been created. When the constructor throws, the destructor does not
    // run, so nothing is removed by mistake.
    fs::path path_;
};

// Sends a finished temporary file for saving as `download_name`; the file is removed once the
// reply has been sent or dropped.
Response download_reply(std::shared_ptr<TemporaryFile> file, const std::string& download_name) {
    std::error_code error;
    // The size is measured here and goes into the reply, so the writer must have finished and
    // closed the file before this call.
    const auto size = fs::file_size(file->path(), error);
    if (error) throw std::runtime_error("无法读取导出文件: " + error.message());
    Response response;
    response.set_header("Content-Type", server::content_type_for(download_name));
    response.set_header("Content-Disposition", server::attachment_disposition(download_name));
    response.set_header("Cache-Control", "no-store");
    response.file = server::FileBody{file->path(), 0, size, nullptr};
    // Ties the file's life to the response. This comes last because the move empties `file`, which
    // the lines above still read.
    response.file_owner = std::move(file);
    return response;
}

// The server's local date, as 20250309 for 9 March 2025; it goes into the names of the downloads.
std::string today_text() { return local_time_text("%Y%m%d"); }

// Where this server is reached, as the teacher's browser reached it: the uploads' addresses in
// an export open from the spreadsheet.
std::string request_origin(const Request& request) {
    // The Host header is the client's text and ends up inside the exported addresses, so a value
    // with blanks, slashes, quotes, angle brackets or line breaks is dropped in favour of the
    // address the connection arrived at.
    auto host = request.header("Host").value_or("");
    if (host.empty() || host.find_first_of(" /\\\r\n\"<>") != std::string::npos) {
        // An IPv6 address needs brackets to keep its colons apart from the port: "fe80::1" with
        // port 8000 becomes "[fe80::1]:8000". Port 0 counts as unknown and is left out.
        host = request.local_address.find(':') != std::string::npos ? "[" + request.local_address + "]"
                                                                    : request.local_address;
        if (request.local_port) host += ":" + std::to_string(request.local_port);
    }
    if (host.empty()) return "";
    return (request.is_https ? "https://" : "http://") + host;
}

// Brings together what a gradebook needs: the task's record folder, the answer key (moved in, so
// the caller's is spent), the teacher's current roster and the task's rule for which submission
// counts. Roster and settings are read afresh on each call, so a change shows in the next
// gradebook.
Gradebook gradebook_of(const TaskPlace& place, records::AnswerKey key, std::string upload_origin) {
    const auto settings = records::read_task_settings(description_file(place));
    return Gradebook(place.teacher_folder / "data" / path_from_utf8(place.task), std::move(key),
                     read_roster(place.teacher_folder), settings.counts, std::move(upload_origin));
}

}  // namespace

// The answer key is looked for before the data folder is checked, which is why a scored task can
// be exported without any records, while an unscored one without a data folder gets 404. Errors
// thrown while writing end in server_error, and the temporary file goes away as the stack unwinds.
Response api_export_submissions(const Request& request, const fs::path& root) {
    try {
        auto place = task_of(request, root);
        // `place` holds either a usable task or a finished refusal, so its folders must not be
        // used before this test.
        if (place.refusal) return std::move(*place.refusal);
        // A missing format means xlsx. The value later becomes a file extension, so it must be one
        // of the two known ones before it is used.
        const auto format = request.query_value("format").value_or("xlsx");
        if (format != "xlsx" && format != "csv") return failure(400, "不支持的导出格式");
        // A task the server scores is exported as its gradebook, also before anyone submitted
        // (everyone then stands as 未提交); other tasks as their records.
        if (auto key = records::read_answer_key(key_file(place))) {
            auto gradebook = gradebook_of(place, std::move(*key), request_origin(request));
            auto file = std::make_shared<TemporaryFile>("." + format);
            if (format == "csv") {
                write_gradebook_csv(gradebook, file->path());
            } else {
                write_gradebook_xlsx(gradebook, file->path());
            }
            // The name tells the two kinds of export apart: a scored task "quiz" gives
            // quiz_成绩_20250309.xlsx, an unscored one quiz_20250309.xlsx.
            return download_reply(std::move(file), place.task + "_成绩_" + today_text() + "." + format);
        }
        const auto data_folder = place.teacher_folder / "data" / path_from_utf8(place.task);
        std::error_code error;
        // With the error code overload a folder that cannot be examined counts as missing and
        // gives 404, not an exception.
        if (!fs::is_directory(data_folder, error)) return failure(404, server::DATA_FOLDER_MISSING);
        auto file = std::make_shared<TemporaryFile>("." + format);
        ResultTable table(data_folder, request_origin(request));
        if (format == "csv") {
            write_result_csv(table, file->path());
        } else {
            write_result_xlsx(table, file->path());
        }
        return download_reply(std::move(file), place.task + "_" + today_text() + "." + format);
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// The data folder decides whether there is something to export; the uploads folder is handed to
// write_upload_archive without a check here.
Response api_export_files(const Request& request, const fs::path& root) {
    try {
        auto place = task_of(request, root);
        if (place.refusal) return std::move(*place.refusal);
        const auto task_folder = path_from_utf8(place.task);
        const auto data_folder = place.teacher_folder / "data" / task_folder;
        std::error_code error;
        if (!fs::is_directory(data_folder, error)) return failure(404, server::DATA_FOLDER_MISSING);
        auto file = std::make_shared<TemporaryFile>(".zip");
        write_upload_archive(data_folder, place.teacher_folder / "uploads" / task_folder, file->path());
        return download_reply(std::move(file), place.task + "_附件_" + today_text() + ".zip");
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Without a teacher, or with an empty one, the reply lists the tasks of all teachers. With one, it
// is a list of a single element, so the client reads "teachers" the same way in both cases.
Response api_tasks(const Request& request, const fs::path& root) {
    try {
        const auto teacher = request.query_value("teacher");
        if (!teacher || teacher->empty())
            return server::json_response({{"success", true}, {"teachers", all_teacher_tasks(root)}});
        auto place = existing_teacher_folder(root, *teacher);
        if (place.refusal) return std::move(*place.refusal);
        return server::json_response(
            {{"success", true}, {"teachers", json::array({teacher_tasks(place.folder, *teacher)})}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

namespace {

json roster_json(const std::vector<RosterEntry>& roster) {
    json list = json::array();
    for (const auto& entry : roster) list.push_back({{"student_id", entry.student_id}, {"name", entry.name}});
    return list;
}

// The roster a client sent: [{"student_id": text or number, "name": text}, ...].
std::optional<std::vector<std::vector<std::string>>> roster_rows(const json& list) {
    // One malformed entry refuses the whole list, so a roster is not saved with students silently
    // lost. An entry without an id, or with a null one, is no error: it becomes a row with an
    // empty id, which roster_from_rows drops.
    if (!list.is_array()) return std::nullopt;
    std::vector<std::vector<std::string>> rows;
    for (const auto& item : list) {
        if (!item.is_object()) return std::nullopt;
        const auto id = item.find("student_id");
        const auto name = item.find("name");
        std::string id_text;
        if (id != item.end() && id->is_string()) {
            id_text = id->get<std::string>();
        } else if (id != item.end() && id->is_number_integer()) {
            // dump writes an integer as its plain digits, so 20240101 becomes "20240101". A
            // fraction such as 1.5 fails the integer test and is refused below.
            id_text = id->dump();
        } else if (id != item.end() && !id->is_null()) {
            return std::nullopt;
        }
        // A missing or null name is allowed and becomes an empty text; another type refuses the
        // list.
        if (name != item.end() && !name->is_string() && !name->is_null()) return std::nullopt;
        rows.push_back({id_text, name != item.end() && name->is_string() ? name->get<std::string>() : ""});
    }
    return rows;
}

}  // namespace

// A RosterError gives 500 here, because it concerns the file stored on the server. In the save and
// import handlers it gives 400, as there the client's data is being judged.
Response api_get_roster(const Request& request, const fs::path& root) {
    try {
        auto place = existing_teacher_folder(root, request.query_value("teacher").value_or(""));
        if (place.refusal) return std::move(*place.refusal);
        return server::json_response({{"success", true}, {"roster", roster_json(read_roster(place.folder))}});
    } catch (const RosterError& error) {
        return failure(500, error.what());
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Replaces the whole roster with the list sent; nothing is merged with the old one. Unlike
// import_roster this has no check for an empty result, so an empty list can clear the roster.
Response api_save_roster(const Request& request, const fs::path& root) {
    try {
        const auto body = parse_json_input(request.body);
        if (body.is_discarded() || !body.is_object()) return failure(400, "无效的 JSON 数据");
        const auto teacher = body.find("teacher");
        if (teacher == body.end() || !teacher->is_string()) return failure(400, MISSING_TEACHER);
        auto place = existing_teacher_folder(root, teacher->get<std::string>());
        if (place.refusal) return std::move(*place.refusal);
        const auto list = body.find("roster");
        // A missing list and a malformed one both end as nullopt and share one reply.
        const auto rows = list == body.end() ? std::nullopt : roster_rows(*list);
        if (!rows) return failure(400, "无效的名单数据");
        // Trimmed, without rows lacking an id and without repeated ids, like an imported file.
        const auto entries = records::roster_from_rows(*rows);
        save_roster(place.folder, entries);
        // The count is that of the entries kept, which can be lower than the number sent: three
        // rows of which two have the same id give 2.
        return server::json_response({{"success", true}, {"count", entries.size()}});
    } catch (const RosterError& error) {
        return failure(400, error.what());
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Takes a form upload, not JSON, and uses the first file named "file". The roster is saved only
// after import_roster has accepted the file, so a refused upload leaves the old roster in place.
// The reply carries the imported list, so the client needs no second request.
Response api_import_roster(const Request& request, const fs::path& root) {
    try {
        auto place = existing_teacher_folder(root, request.form_value("teacher").value_or(""));
        if (place.refusal) return std::move(*place.refusal);
        const auto files = request.files_named("file");
        if (files.empty() || files.front()->filename.empty()) return failure(400, "请选择名单文件");
        // The content lies at the temporary path, but the format is chosen by the name the client
        // gave, so both are passed.
        const auto roster = import_roster(files.front()->temp_path, files.front()->filename);
        save_roster(place.folder, roster);
        return server::json_response(
            {{"success", true}, {"roster", roster_json(roster)}, {"count", roster.size()}});
    } catch (const RosterError& error) {
        return failure(400, error.what());
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

Response api_student_devices(const Request& request, const fs::path& root,
                             const std::shared_ptr<records::StudentDevices>& devices) {
    try {
        const auto teacher = request.query_value("teacher").value_or("");
        auto place = existing_teacher_folder(root, teacher);
        if (place.refusal) return std::move(*place.refusal);
        json list = json::array();
        // `devices` may be null; the reply is then an empty list and still a success.
        if (devices) {
            for (const auto& binding : devices->of_teacher(teacher))
                list.push_back({{"student_id", binding.student_id},
                                {"student_name", binding.student_name},
                                {"joined", binding.joined}});
        }
        return server::json_response({{"success", true}, {"devices", std::move(list)}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Removes the binding between a student and a device. The id must be a text here; a JSON number is
// refused, though the roster accepts one.
Response api_release_student_device(const Request& request, const fs::path& root,
                                    const std::shared_ptr<records::StudentDevices>& devices) {
    try {
        const auto body = parse_json_input(request.body);
        if (body.is_discarded() || !body.is_object()) return failure(400, "无效的 JSON 数据");
        const auto teacher = body.find("teacher");
        if (teacher == body.end() || !teacher->is_string()) return failure(400, MISSING_TEACHER);
        auto place = existing_teacher_folder(root, teacher->get<std::string>());
        if (place.refusal) return std::move(*place.refusal);
        const auto student = body.find("student_id");
        if (student == body.end() || !student->is_string() || student->get<std::string>().empty())
            return failure(400, "缺少学号");
        // A null `devices` is handled like a student without a binding: the && stops before the
        // call and the reply is 404.
        const bool released = devices && devices->release(teacher->get<std::string>(), student->get<std::string>());
        if (!released) return failure(404, "这个学生没有登记的设备");
        return server::json_response({{"success", true}, {"message", "已解除设备登记"}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Saves the key in steps so that a bad one does not replace a good one: write it beside the task
// as a staging file, parse that file, and rename it into place once it parses. The task's
// visibility is changed last. Invalid UTF-8 in the questions is replaced when the text is written,
// where the default would throw.
Response api_save_answer_key(const Request& request, const fs::path& root) {
    try {
        const auto body = parse_json_input(request.body);
        if (body.is_discarded() || !body.is_object()) return failure(400, "无效的 JSON 数据");
        auto place = task_of_body(body, root);
        if (place.refusal) return std::move(*place.refusal);
        const auto questions = body.find("questions");
        if (questions == body.end() || !questions->is_array() || questions->empty())
            return failure(400, "缺少题目答案");
        // The key is checked by reading it back the way the submit route will.
        const auto text = json{{"version", 1}, {"questions", *questions}}.dump(2, ' ', false, json::error_handler_t::replace);
        const auto folder = place.teacher_folder / path_from_utf8(place.task);
        std::error_code error;
        // An existing folder is no error. A real failure is not tested here because the write into
        // the folder then fails and reports it.
        fs::create_directories(folder, error);
        const auto staging = folder / ".answer_key.json.new";
        // write_file_atomically returns a message, empty on success.
        if (auto written = write_file_atomically(staging, text); !written.empty()) return server_error(written);
        try {
            // The parsed key is thrown away; what matters is whether reading throws. An
            // AnswerKeyError is the client's mistake and gives 400, while other exceptions go to
            // the outer handler.
            records::read_answer_key(staging);
        } catch (const records::AnswerKeyError& refusal) {
            fs::remove(staging, error);
            return failure(400, refusal.what());
        }
        // The new key is in force from here on. A failure in the settings below is reported as a
        // server error although the key has already been replaced.
        fs::rename(staging, key_file(place));
        // A quiz's results are its students' own.
        auto settings = records::read_task_settings(description_file(place));
        // The other settings keep the values just read, so saving a key again does not reset them.
        // Visibility does go back to private each time.
        settings.visibility = records::ResultsVisibility::private_to_student;
        records::save_task_settings(description_file(place), settings);
        return server::json_response({{"success", true}, {"message", "答案已保存"}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// The reply is the stored settings plus two fields made up here: "scored_by_server" is present in
// every successful reply, "key" only when the task has an answer key.
Response api_task_settings(const Request& request, const fs::path& root) {
    try {
        auto place = task_of(request, root);
        if (place.refusal) return std::move(*place.refusal);
        auto settings = records::task_settings_json(records::read_task_settings(description_file(place)));
        // The right answers, so that the board marks them on its charts (the students' page no
        // longer holds them).
        const auto key = records::read_answer_key(key_file(place));
        settings["scored_by_server"] = key.has_value();
        if (key) {
            // Each question gives its id, type and answer; the points stay out of this reply.
            json answers = json::array();
            for (const auto& question : key->questions)
                answers.push_back({{"id", question.id}, {"type", question.type}, {"answer", question.answer}});
            settings["key"] = std::move(answers);
        }
        return server::json_response({{"success", true}, {"settings", std::move(settings)}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

Response api_save_task_settings(const Request& request, const fs::path& root) {
    try {
        const auto body = parse_json_input(request.body);
        if (body.is_discarded() || !body.is_object()) return failure(400, "无效的 JSON 数据");
        auto place = task_of_body(body, root);
        if (place.refusal) return std::move(*place.refusal);
        const auto settings_value = body.find("settings");
        if (settings_value == body.end()) return failure(400, "缺少任务设置");
        // The settings in force are read and passed along with the client's value. An empty result
        // means the value was refused, and nothing has been written by then.
        const auto settings =
            records::task_settings_from_json(*settings_value, records::read_task_settings(description_file(place)));
        if (!settings) return failure(400, "无效的任务设置");
        records::save_task_settings(description_file(place), *settings);
        // Sends back the settings as they were saved, so the client can show these instead of what
        // it asked for.
        return server::json_response(
            {{"success", true}, {"message", "设置已保存"}, {"settings", records::task_settings_json(*settings)}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// The same gradebook as the export's, but as JSON and without an origin for upload addresses. A
// task without an answer key has no gradebook and gives 404, before the roster and records are
// touched.
Response api_gradebook(const Request& request, const fs::path& root) {
    try {
        auto place = task_of(request, root);
        if (place.refusal) return std::move(*place.refusal);
        auto key = records::read_answer_key(key_file(place));
        if (!key) return failure(404, NOT_SCORED);
        const auto gradebook = gradebook_of(place, std::move(*key), "");
        auto reply = gradebook_json(gradebook);
        reply["success"] = true;
        return server::json_response(reply);
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Sets or withdraws the teacher's mark for one text question of one submission. All input is
// checked against the answer key first, and the record is changed in a single store update at the
// end, so a refused request leaves it as it was.
Response api_mark_submission(const Request& request, const fs::path& root) {
    try {
        const auto body = parse_json_input(request.body);
        if (body.is_discarded() || !body.is_object()) return failure(400, "无效的 JSON 数据");
        auto place = task_of_body(body, root);
        if (place.refusal) return std::move(*place.refusal);
        // Separates two cases: a missing or null field gives an empty text, a field of another
        // type gives nullopt. File name and question treat both as missing; the comment needs the
        // difference, since leaving it out is fine but a number is an error.
        const auto text = [&](const char* name) -> std::optional<std::string> {
            const auto found = body.find(name);
            if (found == body.end() || found->is_null()) return std::string();
            if (!found->is_string()) return std::nullopt;
            return found->get<std::string>();
        };
        auto filename = text("filename").value_or("");
        if (filename.empty()) return failure(400, "缺少提交记录的文件名");
        // The client may give the record's name with or without its extension: "a1" and "a1.json"
        // mean the same file.
        if (!filename.ends_with(".json")) filename += ".json";
        const auto question_id = text("question").value_or("");
        if (question_id.empty()) return failure(400, "缺少题号");
        const auto comment = text("comment");
        if (!comment) return failure(400, "评语必须是文字");
        if (!records::mark_comment_fits(*comment))
            return failure(400, "评语最多 " + std::to_string(records::MAX_MARK_COMMENT_CHARACTERS) + " 个字");

        const auto key = records::read_answer_key(key_file(place));
        if (!key) return failure(400, NOT_SCORED);
        const auto question =
            std::find_if(key->questions.begin(), key->questions.end(),
                         [&](const records::KeyQuestion& item) { return item.id == question_id; });
        // An unknown id is refused here, so a mark cannot be stored for a question the quiz does
        // not have, and `question` may be dereferenced from here on.
        if (question == key->questions.end()) return failure(400, "测验中没有这道题: " + question_id);
        if (question->type != "text")
            return failure(400, "只有文字作答的题目由老师打分，选择题和判断题由服务器评分");
        const auto points = body.find("points");
        // Stays empty when points are missing or null, and the empty value is what withdraws a
        // mark. Points of 0 are a number and so a real mark: for a question worth 5, 0 is stored
        // while null takes the mark away.
        std::optional<records::TeacherMark> mark;
        if (points != body.end() && !points->is_null()) {
            const auto out_of_range = "分数必须是 0 到 " + records::points_text(question->points) + " 之间的数";
            if (!points->is_number()) return failure(400, out_of_range);
            const auto value = points->get<double>();
            if (!records::mark_points_fit(value, question->points)) return failure(400, out_of_range);
            mark = records::TeacherMark{value, *comment};
        } else if (!comment->empty()) {
            return failure(400, "请先给出分数，再写评语");
        }

        const records::RecordStore store(root);
        const records::TaskPlace where{place.teacher_folder, body.value("teacher", ""), place.task};
        // The change runs inside the store's update on the record as stored, not on a copy read
        // earlier in this handler. An empty result means there is no such submission.
        const auto record = store.update(where, filename, [&](nlohmann::ordered_json& stored) {
            records::apply_teacher_mark(stored, question_id, mark);
        });
        if (!record) return failure(404, "没有找到这份提交");
        // `mark` tells saving from withdrawing in the message. The score comes from the record
        // that update returned, so the client can refresh its total without loading the submission
        // again.
        return server::json_response({{"success", true},
                                      {"message", mark ? "评分已保存" : "评分已撤销"},
                                      {"score", (*record)["score"]}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// Handlers of the common form (request, root) are wrapped by `route`, which supplies the root
// folder. The lambdas hold copies of the root because they run long after this function and its
// locals are gone.
void register_routes(server::Router& router, const server::RouteContext& context) {
    const auto root = context.templates_dir;
    const auto route = [root](Response (*handler)(const Request&, const fs::path&)) {
        return [root, handler](const Request& request) { return handler(request, root); };
    };
    using server::Envelope;
    router.get("/api/submissions/export", route(api_export_submissions), Envelope::success_message);
    router.get("/api/submissions/export-files", route(api_export_files), Envelope::success_message);
    router.get("/api/tasks", route(api_tasks), Envelope::success_message);
    router.get("/api/roster", route(api_get_roster), Envelope::success_message);
    router.post("/api/roster", route(api_save_roster), Envelope::success_message);
    router.post("/api/roster/import", route(api_import_roster), Envelope::success_message);
    router.get("/api/tasks/settings", route(api_task_settings), Envelope::success_message);
    router.post("/api/tasks/settings", route(api_save_task_settings), Envelope::success_message);
    router.post("/api/quiz/key", route(api_save_answer_key), Envelope::success_message);
    router.get("/api/gradebook", route(api_gradebook), Envelope::success_message);
    router.post("/api/submissions/mark", route(api_mark_submission), Envelope::success_message);
    // The two device handlers take a third argument, so they do not fit `route` and get lambdas of
    // their own. Each lambda holds a shared_ptr, which keeps the device list alive as long as the
    // router has the handler; it may be null, which both handlers allow for.
    const auto devices = context.student_devices;
    router.get(
        "/api/student-devices",
        [root, devices](const Request& request) { return api_student_devices(request, root, devices); },
        Envelope::success_message);
    router.post(
        "/api/student-devices/release",
        [root, devices](const Request& request) { return api_release_student_device(request, root, devices); },
        Envelope::success_message);
    register_reading_routes(router, context);
}

}  // namespace tavrin::results
