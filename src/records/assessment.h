// What a task says about its assessment, and the scoring of quiz answers on the server.
//
// A quiz's key lies in its task folder as 我的课件/{teacher}/{task}/answer_key.json, which no
// file route serves: {"questions": [{"id": "q1", "type": "single", "answer": "B",
// "points": 20, "explain": "…"}, …]}. Answers are compared in the readable form the quiz
// page sends them: the option letter of a single choice ("B"), the letters of a multiple
// choice ("A,C"), the option text of a true/false question ("正确"). Free-text questions
// ("text") have points but no answer to compare: the teacher gives them points on the board.
// A free-text question may also hold its wording ("text"), a reference answer ("answer") and a
// rubric, [{"criterion": "…", "points": 4}, …], which the AI reading of the answers is given.
//
// The task's description (.task.json beside its pages) says who sees the records ("results":
// "class" or "private") and, for quizzes, "assessment": {"reveal": "after_submit" |
// "released" | "never", "attempts": N (0: no limit), "counts": "first" | "last" | "best"}.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::records {

// One point of a free-text question's rubric and what it is worth.
struct RubricCriterion {
    std::string criterion;
    double points = 0;
};
inline constexpr std::size_t MAX_RUBRIC_CRITERIA = 20;

struct KeyQuestion {
    std::string id;
    std::string type;  // "single", "multiple", "judge" or "text"
    std::string answer;
    double points = 0;
    std::string explain;
    std::string text;  // the question's wording (free-text questions)
    std::vector<RubricCriterion> rubric;
};

struct AnswerKey {
    std::vector<KeyQuestion> questions;
};

// A key file that exists but cannot be used; the text says why, for the teacher.
class AnswerKeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The key in `file`, or nothing when there is none. Throws AnswerKeyError when it cannot be
// read or is not a key.
std::optional<AnswerKey> read_answer_key(const std::filesystem::path& file);

// The score of one submission, stored beside its answers.
struct QuizScore {
    double score = 0;       // points of the questions the server scored
    double total = 0;       // the most those questions give
    double full_mark = 0;   // the most of all questions, free text included
    nlohmann::ordered_json correct = nlohmann::ordered_json::array();  // true, false or null each
    nlohmann::ordered_json points = nlohmann::ordered_json::object();  // id -> points or null
};

// Scores the answers object of a submission ({"q1": "B", …}) by the key.
QuizScore score_answers(const AnswerKey& key, const nlohmann::ordered_json& answers);

// The teacher's points (from 0 to the question's points) and short comment for one free-text
// answer of a scored record.
struct TeacherMark {
    double points = 0;
    std::string comment;
};
inline constexpr std::size_t MAX_MARK_COMMENT_CHARACTERS = 200;

// The rules every mark meets, whoever proposed it: points from 0 to the question's full mark,
// a comment of at most MAX_MARK_COMMENT_CHARACTERS characters.
bool mark_points_fit(double points, double full_mark);
bool mark_comment_fits(std::string_view comment);
// Points as a teacher writes them: 50 as "50", 2.5 as "2.5".
std::string points_text(double points);

// Writes the mark of question `question_id` into a scored record: under MARKS_KEY, as the
// question's entry of "points", and into "score", which stays the sum of the record's points.
// No mark takes a given one away again.
void apply_teacher_mark(nlohmann::ordered_json& record, const std::string& question_id,
                        const std::optional<TeacherMark>& mark);

// The points a stored record has earned: the sum of its "points" that are numbers; nothing
// when the record holds no points (it was not scored by the server).
std::optional<double> record_points(const nlohmann::ordered_json& record);

enum class ResultsVisibility { class_wide, private_to_student };
enum class Reveal { after_submit, released, never };
enum class CountedAttempt { first, last, best };

struct TaskSettings {
    ResultsVisibility visibility = ResultsVisibility::class_wide;
    Reveal reveal = Reveal::after_submit;
    bool released = false;  // the teacher has released the answers (Reveal::released)
    int attempts = 0;       // 0: no limit
    CountedAttempt counts = CountedAttempt::last;
};

// The settings in the task's description file. A task without one keeps today's class-wide
// results (pages made before descriptions existed); a described task that does not say is
// private.
TaskSettings read_task_settings(const std::filesystem::path& description_file);

// The settings as the board shows and sends them.
nlohmann::json task_settings_json(const TaskSettings& settings);
// Settings from the board's JSON over `base`; nothing when a value is not one of the choices.
std::optional<TaskSettings> task_settings_from_json(const nlohmann::json& value, TaskSettings base);
// Writes the settings into the description file, keeping everything else it says. Throws
// std::runtime_error when the file cannot be written.
void save_task_settings(const std::filesystem::path& description_file, const TaskSettings& settings);

}  // namespace tavrin::records
