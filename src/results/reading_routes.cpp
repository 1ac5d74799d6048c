/*
 * Lets a teacher have the text answers to one question read by an AI service and turn the
 * suggested marks into stored ones. Starting collects the answers from the task's records under
 * labels, passes them to read_answers and keeps the result in an AnswerReadings entry, which
 * progress, cancel and accept look up by teacher, task and question. The start handler blocks for
 * the whole reading while the others reach the same entry from their own requests, so its state
 * and result are guarded by a mutex. Accepting needs a finished reading, since labels are resolved
 * through its records.
 */
#include "results/reading_routes.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ai/deviv_api_client.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "records/assessment.h"
#include "records/record_format.h"
#include "records/record_store.h"
#include "results/answer_readings.h"
#include "results/roster.h"
#include "results/task_request.h"

namespace tavrin::results {
namespace {

using namespace task_request;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using server::Request;
using server::Response;
using State = AnswerReadings::State;

// How much of an answer the board is sent to show beside its label.
constexpr std::size_t SHOWN_ANSWER_CHARACTERS = 2000;
// What one accept request may carry: a whole class, with room for many attempts.
constexpr std::size_t MAX_ACCEPTED_ITEMS = 2000;

// Answers and ids may be stored as strings or numbers, and this brings them to one text form: the
// number 1023 becomes "1023" and so matches that id on the roster, and null becomes the empty text
// that counts as unanswered.
std::string text_value(const ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    if (value.is_number_integer()) return value.dump();
    // Fractions, booleans, arrays and objects end here as compact JSON, so 2.5 gives "2.5". The
    // replace handler substitutes bytes that are not valid UTF-8, where the default one would
    // throw and fail the whole request.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The text member `key` of a JSON object; empty when missing or not text.
std::string string_member(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
}

// The answers of one question in a task's records (samples left out), oldest record first:
// those with text under fresh labels, and how many were empty.
struct CollectedAnswers {
    // Holds the whole texts for read_answers, while records keeps, under the same labels, the
    // shortened text for the board and the file a mark goes to.
    std::vector<LabelledAnswer> sent;
    std::map<std::string, LabelledRecord> records;
    std::size_t empty = 0;
};

// Unreadable files, texts that are not JSON objects and sample records are passed over uncounted;
// a readable record whose answer is missing or blank raises empty instead. Answers "x", " " and
// "y" thus give A1 for x, A2 for y and empty = 1.
CollectedAnswers collect_answers(const fs::path& data_folder, const std::string& question_id,
                                 const std::vector<RosterEntry>& roster) {
    CollectedAnswers collected;
    // With an error code is_directory returns false instead of throwing, so a task without a data
    // folder yields no answers and the caller replies 400 rather than a server error.
    std::error_code error;
    if (!fs::is_directory(data_folder, error)) return collected;
    auto files = records::read_record_files(data_folder);
    // Labels are handed out in this order, so unchanged records get the same labels on a repeated
    // run, whatever order the folder is listed in.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& file : files) {
        if (!file.readable) continue;
        const auto record = parse_ordered_json_input(file.text);
        if (!record.is_object() || records::is_sample_record(record)) continue;
        const auto answers = record.find("answers");
        std::string text;
        if (answers != record.end() && answers->is_object()) {
            const auto answer = answers->find(question_id);
            if (answer != answers->end()) text = text_value(*answer);
        }
        if (is_blank(text)) {
            ++collected.empty;
            continue;
        }
        // The label is all the service learns of whose answer it is.
        const auto label = "A" + std::to_string(collected.sent.size() + 1);
        LabelledRecord shown{file.name, "", "", cut_answer(text, SHOWN_ANSWER_CHARACTERS)};
        if (const auto id = record.find("student_id"); id != record.end()) shown.student_id = text_value(*id);
        // An empty id is kept from matching, or a record without one could take the name of a
        // roster entry whose id is empty too.
        const auto on_roster = std::find_if(roster.begin(), roster.end(), [&](const RosterEntry& entry) {
            return !shown.student_id.empty() && entry.student_id == shown.student_id;
        });
        if (on_roster != roster.end()) {
            shown.student_name = on_roster->name;
        } else if (const auto name = record.find("student_name"); name != record.end() && name->is_string()) {
            shown.student_name = name->get<std::string>();
        }
        collected.sent.push_back({label, std::move(text)});
        collected.records.emplace(label, std::move(shown));
    }
    return collected;
}

// Joins the reading's JSON with the record behind each label, which the board needs to show whose
// answer it is. Starting answers as an object makes an empty set come out as {} and not null.
json finished_json(const FinishedReading& finished) {
    auto reply = reading_json(finished.reading);
    json answers = json::object();
    for (const auto& [label, record] : finished.records) {
        answers[label] = {{"filename", record.file_name},
                          {"student_id", record.student_id},
                          {"student_name", record.student_name},
                          {"text", record.text}};
    }
    reply["answers"] = std::move(answers);
    reply["empty"] = finished.empty_answers;
    reply["finished_at"] = finished.finished_at;
    return reply;
}

// Where the answers go: the address and model of the text service in force.
json sent_to(const ai::DevivAPIClient& client) {
    return {{"address", client.base_url()}, {"model", client.default_model()}};
}

// The question named by a request's text, or the reply that refuses it.
struct QuestionPlace {
    TaskPlace task;
    std::string teacher;
    std::string question_id;
    // Set only when the question exists and is of type text. In the other cases refusal is set, so
    // a caller that has ruled out refusal may read question without a further check.
    std::optional<records::KeyQuestion> question;
    std::optional<Response> refusal;
};

// Checks go from cheap to costly: the task, the presence of a question id, then the answer key
// read from disk. The first that fails supplies the refusal.
QuestionPlace text_question(TaskPlace place, std::string teacher, std::string question_id) {
    QuestionPlace found{std::move(place), std::move(teacher), std::move(question_id), std::nullopt,
                        std::nullopt};
    // The task's refusal is moved up so that callers test one field, found.refusal; the content of
    // task.refusal is gone afterwards.
    if (found.task.refusal) {
        found.refusal = std::move(found.task.refusal);
        return found;
    }
    if (found.question_id.empty()) {
        found.refusal = failure(400, "缺少题号");
        return found;
    }
    const auto key = records::read_answer_key(key_file(found.task));
    if (!key) {
        found.refusal = failure(400, NOT_SCORED);
        return found;
    }
    const auto question =
        std::find_if(key->questions.begin(), key->questions.end(),
                     [&](const records::KeyQuestion& item) { return item.id == found.question_id; });
    if (question == key->questions.end()) {
        found.refusal = failure(400, "测验中没有这道题: " + found.question_id);
    } else if (question->type != "text") {
        found.refusal = failure(400, "只有文字作答的题目可以让 AI 归纳和建议评分");
    } else {
        // Copied out, because the iterator points into key, which ends with this function.
        found.question = *question;
    }
    return found;
}

QuestionPlace question_of_body(const json& body, const fs::path& root) {
    return text_question(task_of_body(body, root), string_member(body, "teacher"),
                         string_member(body, "question"));
}

std::string now_text() { return iso_local_timestamp(std::chrono::system_clock::now()); }

Response api_start_reading(const Request& request, const fs::path& root, AnswerReadings& readings,
                           const ai::DevivAPIClient& client, const ReadingLimits& limits) {
    try {
        const auto body = parse_json_input(request.body);
        if (body.is_discarded() || !body.is_object()) return failure(400, "无效的 JSON 数据");
        auto place = question_of_body(body, root);
        if (place.refusal) return std::move(*place.refusal);
        const auto data_folder = place.task.teacher_folder / "data" / path_from_utf8(place.task.task);
        // Answers are collected before the entry is claimed, so a question without text answers is
        // refused without leaving an entry behind.
        auto collected =
            collect_answers(data_folder, place.question_id, read_roster(place.task.teacher_folder));
        if (collected.sent.empty()) return failure(400, "这道题还没有可以归纳的文字答案");

        // begin gives no entry while this question is being read, which keeps two readings of it
        // from running at once. The four handlers must build the key from the same three values to
        // meet at one entry.
        const auto entry =
            readings.begin(AnswerReadings::key_of(place.teacher, place.task.task, place.question_id));
        if (!entry) return failure(409, "这道题正在由 AI 归纳，请等它结束或先取消");
        const ReadingQuestion question{place.question->text, place.question->answer, place.question->rubric,
                                       place.question->points};
        ReadingOutcome outcome;
        // An exception becomes a failed outcome here so that the entry still gets its final state
        // below; caught by the outer handler instead, the reading would not be marked as ended.
        try {
            // The entry's mutex is not held during these calls, or the progress and cancel
            // handlers would wait until the reading was over. They share entry->progress with it
            // instead, which carries the counters one way and the cancelled flag the other.
            outcome = read_answers(
                question, collected.sent, limits,
                [&](const std::string& prompt) { return client.chat_outcome(prompt); }, entry->progress);
        } catch (const std::exception& error) {
            outcome = {ReadingOutcome::State::failed, {}, std::string("服务器错误: ") + error.what()};
        }

        // The state and what belongs to it change under one lock, so a progress request cannot see
        // done before the finished reading is in place.
        std::lock_guard lock(entry->mutex);
        if (outcome.state == ReadingOutcome::State::cancelled) {
            entry->state = State::cancelled;
            return server::json_response(
                {{"success", false}, {"state", "cancelled"}, {"message", "已取消 AI 归纳，没有保存任何结果"}},
                409);
        }
        if (outcome.state == ReadingOutcome::State::failed) {
            entry->state = State::failed;
            entry->failure = outcome.failure;
            return server::json_response({{"success", false},
                                          {"state", "failed"},
                                          {"message", outcome.failure + "。没有保存任何结果"}},
                                         502);
        }
        // The collected records are kept with the reading because its labels hold for this
        // collection alone: once more records have come in, A3 may be another student's answer in
        // the next one.
        auto finished = std::make_shared<FinishedReading>(FinishedReading{
            std::move(outcome.reading), std::move(collected.records), collected.empty, now_text()});
        entry->state = State::done;
        entry->finished = finished;
        return server::json_response({{"success", true},
                                      {"state", "done"},
                                      {"calls", entry->progress.calls.load()},
                                      {"sent_to", sent_to(client)},
                                      {"reading", finished_json(*finished)}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

Response api_reading_progress(const Request& request, const fs::path& root, const AnswerReadings& readings,
                              const ai::DevivAPIClient& client) {
    try {
        auto task = task_of(request, root);
        const auto teacher = request.query_value("teacher").value_or("");
        const auto question_id = request.query_value("question").value_or("");
        if (task.refusal) return std::move(*task.refusal);
        if (question_id.empty()) return failure(400, "缺少题号");
        json reply{
            {"success", true},   {"state", "idle"}, {"done", 0}, {"total", 0}, {"sent_to", sent_to(client)},
            {"reading", nullptr}};
        const auto entry = readings.find(AnswerReadings::key_of(teacher, task.task, question_id));
        if (!entry) return server::json_response(reply);
        std::lock_guard lock(entry->mutex);
        reply["state"] = state_name(entry->state);
        // The reading advances these counters without taking the mutex, so done and total are two
        // separate reads and may be moments apart.
        reply["done"] = entry->progress.done.load();
        reply["total"] = entry->progress.total.load();
        if (entry->state == State::failed) reply["message"] = entry->failure;
        // Does not depend on the state, so a finished reading held by the entry is sent even when
        // the state is not done.
        if (entry->finished) reply["reading"] = finished_json(*entry->finished);
        return server::json_response(reply);
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

Response api_cancel_reading(const Request& request, const fs::path& root, AnswerReadings& readings) {
    try {
        const auto body = parse_json_input(request.body);
        if (body.is_discarded() || !body.is_object()) return failure(400, "无效的 JSON 数据");
        auto task = task_of_body(body, root);
        if (task.refusal) return std::move(*task.refusal);
        const auto entry = readings.find(AnswerReadings::key_of(string_member(body, "teacher"), task.task,
                                                                string_member(body, "question")));
        if (!entry) return failure(404, "这道题没有正在进行的 AI 归纳");
        std::lock_guard lock(entry->mutex);
        // Tested under the mutex that guards the final state, so a reading that has just ended
        // gets a 404 and not a promise to cancel it.
        if (entry->state != State::running) return failure(404, "这道题没有正在进行的 AI 归纳");
        // This raises a flag and does not wait. The state stays running until read_answers has
        // returned and api_start_reading records the outcome.
        entry->progress.cancelled = true;
        return server::json_response({{"success", true}, {"message", "正在取消 AI 归纳"}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

// One accepted suggestion, checked: the record it goes to and the mark.
struct AcceptedMark {
    std::string label;
    std::string file_name;
    records::TeacherMark mark;
};

// Goes over the marks twice: first to resolve labels and check points and comments, then to write.
// Labels are looked up in the finished reading and not in the task's folder, so a mark goes to the
// file whose answer was read.
Response api_accept_reading(const Request& request, const fs::path& root, const AnswerReadings& readings) {
    try {
        const auto body = parse_json_input(request.body);
        if (body.is_discarded() || !body.is_object()) return failure(400, "无效的 JSON 数据");
        auto place = question_of_body(body, root);
        if (place.refusal) return std::move(*place.refusal);
        const auto items = body.find("items");
        if (items == body.end() || !items->is_array() || items->empty())
            return failure(400, "没有要采纳的评分建议");
        if (items->size() > MAX_ACCEPTED_ITEMS) return failure(400, "一次采纳的评分建议过多");
        const auto entry =
            readings.find(AnswerReadings::key_of(place.teacher, place.task.task, place.question_id));
        // Taking a share of the reading under the lock lets the rest run without it. The reading
        // is const and stays alive here even if the entry is given another one meanwhile.
        std::shared_ptr<const FinishedReading> finished;
        if (entry) {
            std::lock_guard lock(entry->mutex);
            finished = entry->finished;
        }
        if (!finished) return failure(404, "没有可以采纳的 AI 评分建议，请先运行 AI 归纳");

        // Every item is checked before any record is written, so that a bad item stores nothing.
        const auto max_points = place.question->points;
        std::vector<AcceptedMark> accepted;
        for (const auto& item : *items) {
            if (!item.is_object()) return failure(400, "无效的评分建议");
            const auto label = string_member(item, "label");
            const auto record = finished->records.find(label);
            if (record == finished->records.end())
                return failure(400, "没有这个答案编号: " + cut_answer(label, 20));
            const auto suggestion =
                std::find_if(finished->reading.suggestions.begin(), finished->reading.suggestions.end(),
                             [&](const MarkSuggestion& given) { return given.label == label; });
            const bool suggested = suggestion != finished->reading.suggestions.end();
            // Starts from the suggestion, which the item's own values overwrite below. The 0 for
            // an answer without a suggestion is a filler: unless the item brings points, the
            // request is refused.
            AcceptedMark mark{label,
                              record->second.file_name,
                              {suggested ? suggestion->points : 0, suggested ? suggestion->feedback : ""}};
            // Missing or null points keep the suggestion. With 3 suggested out of 5, an item with
            // the label alone gives 3, one with points 4 gives 4, and one with points 6 is
            // refused.
            const auto points = item.find("points");
            if (points != item.end() && !points->is_null()) {
                // A value that is not a number becomes -1, below the lowest mark, so the range
                // check refuses it as well.
                const auto value = points->is_number() ? points->get<double>() : -1.0;
                if (!records::mark_points_fit(value, max_points))
                    return failure(400, "答案 " + label + " 的分数必须是 0 到 " + records::points_text(max_points) +
                                            " 之间的数");
                mark.mark.points = value;
            } else if (!suggested) {
                return failure(400, "答案 " + label + " 没有评分建议，请给出分数");
            }
            const auto feedback = item.find("feedback");
            // Missing or null keeps the suggested feedback, while an empty string replaces it and
            // so lets the teacher drop the comment.
            if (feedback != item.end() && !feedback->is_null()) {
                if (!feedback->is_string()) return failure(400, "评语必须是文字");
                mark.mark.comment = feedback->get<std::string>();
            }
            // Checked after the choice above, so the limit covers suggested feedback as well as
            // the teacher's own.
            if (!records::mark_comment_fits(mark.mark.comment))
                return failure(400,
                               "评语最多 " + std::to_string(records::MAX_MARK_COMMENT_CHARACTERS) + " 个字");
            accepted.push_back(std::move(mark));
        }

        // Stored as the mark route stores a teacher's mark, so that totals and exports follow.
        const records::RecordStore store(root);
        const records::TaskPlace where{place.task.teacher_folder, place.teacher, place.task.task};
        json scores = json::object();
        json missing = json::array();
        for (const auto& mark : accepted) {
            const auto record = store.update(where, mark.file_name, [&](ordered_json& stored) {
                records::apply_teacher_mark(stored, place.question_id, mark.mark);
            });
            // An empty result means this mark found no record to go to; its label is reported and
            // the remaining marks are still written.
            if (!record) {
                missing.push_back(mark.label);
                continue;
            }
            scores[mark.file_name] = (*record)["score"];
        }
        // Counted before missing is moved into the reply: 5 accepted marks with 1 missing give 4.
        const auto stored = accepted.size() - missing.size();
        return server::json_response({{"success", true},
                                      {"message", "已采纳 " + std::to_string(stored) + " 条评分"},
                                      {"accepted", stored},
                                      {"missing", std::move(missing)},
                                      {"scores", std::move(scores)}});
    } catch (const std::exception& error) {
        return server_error(error.what());
    }
}

}  // namespace

void register_reading_routes(server::Router& router, const server::RouteContext& context) {
    const auto root = context.templates_dir;
    // One set of readings serves the four routes; with separate ones, progress, cancel and accept
    // would not find what start began. The handlers hold shared pointers and copies, since they
    // run after this function has returned.
    const auto readings = std::make_shared<AnswerReadings>();
    // tavrin-server may run without the window's client: one that reads the settings in force.
    auto client = context.ai_client;
    if (!client) client = std::make_shared<ai::DevivAPIClient>(ai::DevivAPIClient::following_settings());
    using server::Envelope;
    router.post(
        "/api/reading/start",
        [root, readings, client](const Request& request) {
            return api_start_reading(request, root, *readings, *client, ReadingLimits{});
        },
        Envelope::success_message);
    router.get(
        "/api/reading/progress",
        [root, readings, client](const Request& request) {
            return api_reading_progress(request, root, *readings, *client);
        },
        Envelope::success_message);
    router.post(
        "/api/reading/cancel",
        [root, readings](const Request& request) { return api_cancel_reading(request, root, *readings); },
        Envelope::success_message);
    router.post(
        "/api/reading/accept",
        [root, readings](const Request& request) { return api_accept_reading(request, root, *readings); },
        Envelope::success_message);
}

}  // namespace tavrin::results
