/*
 * Reads a quiz's answer key, scores submissions by it, enters teachers' marks into scored records,
 * and reads and writes a task's settings. score_answers leaves the points of free-text questions
 * null; apply_teacher_mark fills them in later and has record_points sum the score anew. A key
 * that breaks the expected form throws AnswerKeyError, while unusable settings values fall back to
 * defaults when read from the description file and are refused when they come as JSON to
 * task_settings_from_json.
 */
#include "records/assessment.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <sstream>
#include <system_error>

#include "app/file_util.h"
#include "app/json_input.h"
#include "base/utf8.h"
#include "records/record_format.h"

namespace tavrin::records {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Keys of a quiz key file are kept small: a key with more questions than any quiz has is
// refused rather than scored slowly on every submission.
constexpr std::size_t MAX_KEY_QUESTIONS = 500;

// The casts matter: isspace is undefined for the negative values a plain char may hold for UTF-8
// bytes.
std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// The option letters of a choice answer, upper case, sorted and without repeats: "c, a" and
// "A,C" are the same answer. Full-width commas and spaces separate as well.
std::set<std::string> letters_of(std::string_view text) {
    // "c, a" ends "C" at the comma, finds nothing to add at the space, then adds "A", giving {"A",
    // "C"}. Letters need a separator between them: "AC" is one entry and does not equal "A,C".
    std::set<std::string> letters;
    std::string current;
    const auto flush = [&] {
        if (!current.empty()) letters.insert(current);
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ',' || c == ' ' || c == ';' || c == '\t') {
            flush();
        } else if (text.substr(i).starts_with("\xEF\xBC\x8C") || text.substr(i).starts_with("\xE3\x80\x80")) {
            flush();
            // Both full-width separators take three bytes; the loop's own step covers the third.
            i += 2;
        } else {
            current += static_cast<char>(std::toupper(c));
        }
    }
    flush();
    return letters;
}

// Numbers are taken as their JSON text, so an id written as 1 works like "1". A missing key and
// any other type both give "", which read_answer_key treats as not given.
std::string text_of(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return "";
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number()) return found->dump();
    return "";
}

// A list becomes the comma form that letters_of splits again: ["A", "C"] reads as "A,C".
std::string answer_text(const ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::string joined;
        for (const auto& item : value) {
            if (!joined.empty()) joined += ',';
            joined += item.is_string() ? item.get<std::string>() : item.dump();
        }
        return joined;
    }
    if (value.is_null()) return "";
    return value.dump();
}

// One table per enum serves both directions, choice for reading and name_of for writing, so the
// spellings cannot drift apart. An enumerator without a row would be written as "", which choice
// then refuses.
template <class Enum, std::size_t N>
using Choices = std::array<std::pair<std::string_view, Enum>, N>;

// A missing key, a value that is not a string and an unknown name all give nothing. A caller that
// must tell them apart has to test for the key first, as task_settings_from_json does.
template <class Enum, std::size_t N>
std::optional<Enum> choice(const json& object, const char* key, const Choices<Enum, N>& choices) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    const auto& text = found->template get_ref<const std::string&>();
    for (const auto& [name, value] : choices) {
        if (text == name) return value;
    }
    return std::nullopt;
}

constexpr Choices<ResultsVisibility, 2> VISIBILITIES{{{"class", ResultsVisibility::class_wide},
                                                      {"private", ResultsVisibility::private_to_student}}};
constexpr Choices<Reveal, 3> REVEALS{
    {{"after_submit", Reveal::after_submit}, {"released", Reveal::released}, {"never", Reveal::never}}};
constexpr Choices<CountedAttempt, 3> COUNTS{
    {{"first", CountedAttempt::first}, {"last", CountedAttempt::last}, {"best", CountedAttempt::best}}};

template <class Enum, std::size_t N>
std::string_view name_of(Enum value, const Choices<Enum, N>& choices) {
    for (const auto& [name, item] : choices) {
        if (item == value) return name;
    }
    return "";
}

// The rubric of a key question: none when it has none; throws when it is not a list of
// criteria, each a text with its points, so that a broken key is refused when it is saved
// rather than misleading the AI reading later.
std::vector<RubricCriterion> rubric_of(const json& question) {
    const auto found = question.find("rubric");
    if (found == question.end() || found->is_null()) return {};
    // Only builds the error, with the question's id in its text; each check below throws it.
    const auto invalid = [&] {
        return AnswerKeyError("题目 " + text_of(question, "id") + " 的评分标准格式不正确");
    };
    if (!found->is_array() || found->size() > MAX_RUBRIC_CRITERIA) throw invalid();
    std::vector<RubricCriterion> rubric;
    for (const auto& item : *found) {
        if (!item.is_object()) throw invalid();
        const auto criterion = item.find("criterion");
        const auto points = item.find("points");
        if (criterion == item.end() || !criterion->is_string() ||
            trimmed(criterion->get<std::string>()).empty())
            throw invalid();
        // Zero points are allowed, negative ones are not. A question's own points are treated more
        // mildly in read_answer_key, which raises negatives to 0.
        if (points == item.end() || !points->is_number() || !(points->get<double>() >= 0)) throw invalid();
        rubric.push_back({trimmed(criterion->get<std::string>()), points->get<double>()});
    }
    return rubric;
}

}  // namespace

std::optional<AnswerKey> read_answer_key(const fs::path& file) {
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is gone counts as present
    // and ends in the read error below instead of passing for a quiz without a key.
    if (!fs::exists(fs::symlink_status(file, error))) return std::nullopt;
    const auto text = read_file_text(file);
    if (!text) throw AnswerKeyError("无法读取测验答案文件");
    const auto value = parse_json_input(*text);
    // Anything but an object gets the end iterator, and the next check refuses it before the
    // iterator is used.
    const auto questions = value.is_object() ? value.find("questions") : value.end();
    if (!value.is_object() || questions == value.end() || !questions->is_array())
        throw AnswerKeyError("测验答案文件格式不正确");
    if (questions->size() > MAX_KEY_QUESTIONS) throw AnswerKeyError("测验答案文件的题目过多");
    AnswerKey key;
    for (const auto& item : *questions) {
        if (!item.is_object()) throw AnswerKeyError("测验答案文件格式不正确");
        // The values must follow the field order of KeyQuestion. Points start at 0 and are set
        // below; rubric_of may already throw here, before the id is checked.
        KeyQuestion question{text_of(item, "id"),      text_of(item, "type"), text_of(item, "answer"), 0,
                             text_of(item, "explain"), text_of(item, "text"), rubric_of(item)};
        const auto points = item.find("points");
        // Points that are missing or not a number leave the question worth 0, and negative ones
        // are raised to 0, so the totals in score_answers never shrink.
        if (points != item.end() && points->is_number()) question.points = std::max(0.0, points->get<double>());
        if (question.id.empty()) throw AnswerKeyError("测验答案文件中有题目缺少编号");
        // Any other type name is kept as it is; score_answers scores the ones it does not know as
        // single choice.
        if (question.type.empty()) question.type = "single";
        key.questions.push_back(std::move(question));
    }
    return key;
}

QuizScore score_answers(const AnswerKey& key, const ordered_json& answers) {
    QuizScore result;
    for (const auto& question : key.questions) {
        // Counted before free-text questions are skipped, while total is counted after. A choice
        // question of 20 points and a text question of 30 give full_mark 50 and total 20.
        result.full_mark += question.points;
        if (question.type == "text") {
            // The null keeps correct in step with key.questions, one entry for each question in
            // the same order.
            result.correct.push_back(nullptr);
            result.points[question.id] = nullptr;
            continue;
        }
        result.total += question.points;
        std::string given;
        // Without an answer, given stays empty and scores as wrong, because each branch below
        // requires a non-empty key answer.
        if (answers.is_object()) {
            const auto found = answers.find(question.id);
            if (found != answers.end()) given = answer_text(*found);
        }
        bool right = false;
        if (question.type == "multiple") {
            const auto wanted = letters_of(question.answer);
            // All or nothing: for "A,C" the answer "c,a" is right and "A" earns no points. Without
            // the empty check, a key with no answer would make a blank submission right.
            right = !wanted.empty() && letters_of(given) == wanted;
        } else if (question.type == "judge") {
            // The option text must match exactly apart from white space around it; case is not
            // folded here.
            right = !trimmed(question.answer).empty() && trimmed(given) == trimmed(question.answer);
        } else {
            const auto wanted = letters_of(question.answer);
            // The key must name exactly one option; with none or several, no answer counts as
            // right.
            right = wanted.size() == 1 && letters_of(given) == wanted;
        }
        result.correct.push_back(right);
        result.points[question.id] = right ? question.points : 0.0;
        if (right) result.score += question.points;
    }
    return result;
}

// A NaN fails both comparisons and so does not fit.
bool mark_points_fit(double points, double full_mark) { return points >= 0 && points <= full_mark; }

bool mark_comment_fits(std::string_view comment) {
    // Counts characters rather than bytes, so 200 Chinese characters fit although they take 600
    // bytes.
    return count_characters(comment) <= MAX_MARK_COMMENT_CHARACTERS;
}

std::string points_text(double points) {
    std::ostringstream text;
    // Default stream formatting drops trailing zeros and keeps six significant digits, so
    // 33.333333 becomes "33.3333": text for reading, not for storing.
    text << points;
    return text.str();
}

void apply_teacher_mark(ordered_json& record, const std::string& question_id,
                        const std::optional<TeacherMark>& mark) {
    const std::string marks_key(MARKS_KEY);
    auto& marks = record[marks_key];
    if (!marks.is_object()) marks = ordered_json::object();
    auto& points = record["points"];
    if (!points.is_object()) points = ordered_json::object();
    if (mark) {
        marks[question_id] = {{"points", mark->points}, {"comment", mark->comment}};
        points[question_id] = mark->points;
    } else {
        marks.erase(question_id);
        // Back to the null that score_answers gave the question, which means not marked yet; 0
        // would mean marked with no points.
        points[question_id] = nullptr;
    }
    // Once the last mark is gone, the record looks as it did before any marking.
    if (marks.empty()) record.erase(marks_key);
    // Summed anew after the points have changed, not adjusted by a difference, so marking twice
    // does not count twice: 20 with a mark of 5 gives 25, and changing that mark to 3 gives 23.
    record["score"] = record_points(record).value_or(0.0);
}

std::optional<double> record_points(const ordered_json& record) {
    // Nothing is not the same as 0 here: a record whose points are all null or 0 gives 0.
    const auto points = record.find("points");
    if (points == record.end() || !points->is_object()) return std::nullopt;
    double sum = 0;
    for (const auto& [id, value] : points->items()) {
        // Skips the null of an unmarked answer: {"q1": 20, "q2": null} sums to 20.
        if (value.is_number()) sum += value.get<double>();
    }
    return sum;
}

TaskSettings read_task_settings(const fs::path& description_file) {
    TaskSettings settings;
    const auto text = read_file_text(description_file);
    if (!text) return settings;
    const auto value = parse_json_input(*text);
    if (!value.is_object()) return settings;
    // From here on the file is a real description, so the default changes from the struct's
    // class-wide to private, also for a name that is not in the table.
    settings.visibility = choice(value, "results", VISIBILITIES).value_or(ResultsVisibility::private_to_student);
    const auto assessment = value.find("assessment");
    if (assessment == value.end() || !assessment->is_object()) return settings;
    // One unusable value drops the whole assessment part, not just itself: {"reveal": "never",
    // "attempts": -1} leaves reveal at after_submit. The visibility read above is kept.
    return task_settings_from_json(*assessment, settings).value_or(settings);
}

// Uses the keys and names that task_settings_from_json accepts, so the result can be sent back
// unchanged.
json task_settings_json(const TaskSettings& settings) {
    return {{"results", std::string(name_of(settings.visibility, VISIBILITIES))},
            {"reveal", std::string(name_of(settings.reveal, REVEALS))},
            {"released", settings.released},
            {"attempts", settings.attempts},
            {"counts", std::string(name_of(settings.counts, COUNTS))}};
}

// base is a copy that is returned only when every given value is usable, so the caller never gets
// half a change. Keys that are absent keep their value from base.
std::optional<TaskSettings> task_settings_from_json(const json& value, TaskSettings base) {
    if (!value.is_object()) return std::nullopt;
    const auto present = [&](const char* key) { return value.contains(key); };
    if (present("results")) {
        const auto visibility = choice(value, "results", VISIBILITIES);
        if (!visibility) return std::nullopt;
        base.visibility = *visibility;
    }
    if (present("reveal")) {
        const auto reveal = choice(value, "reveal", REVEALS);
        if (!reveal) return std::nullopt;
        base.reveal = *reveal;
    }
    if (present("counts")) {
        const auto counts = choice(value, "counts", COUNTS);
        if (!counts) return std::nullopt;
        base.counts = *counts;
    }
    if (present("attempts")) {
        const auto& attempts = value["attempts"];
        // The range is checked as long long before narrowing to int, so 5000000000 is refused
        // instead of being cut down to some other number. 2.0 is refused as well, since it is not
        // an integer in JSON.
        if (!attempts.is_number_integer() || attempts.get<long long>() < 0 || attempts.get<long long>() > 100)
            return std::nullopt;
        base.attempts = attempts.get<int>();
    }
    if (present("released")) {
        if (!value["released"].is_boolean()) return std::nullopt;
        base.released = value["released"].get<bool>();
    }
    return base;
}

void save_task_settings(const fs::path& description_file, const TaskSettings& settings) {
    // Ordered JSON keeps the file's other keys in their order when it is written back.
    ordered_json description = ordered_json::object();
    if (const auto text = read_file_text(description_file)) {
        auto value = parse_ordered_json_input(*text);
        if (value.is_object()) description = std::move(value);
    }
    // "results" stands beside "assessment", not inside it, because read_task_settings looks for it
    // there.
    description["results"] = std::string(name_of(settings.visibility, VISIBILITIES));
    description["assessment"] = {{"reveal", std::string(name_of(settings.reveal, REVEALS))},
                                 {"released", settings.released},
                                 {"attempts", settings.attempts},
                                 {"counts", std::string(name_of(settings.counts, COUNTS))}};
    // With the replace handler, invalid UTF-8 kept from the old file is written as U+FFFD; the
    // default handler would throw and the settings could not be saved.
    const auto failure =
        write_file_atomically(description_file, description.dump(2, ' ', false, ordered_json::error_handler_t::replace));
    // The writer reports failure by returned text, and an empty one means success.
    if (!failure.empty()) throw std::runtime_error("无法保存任务设置: " + failure);
}

}  // namespace tavrin::records
