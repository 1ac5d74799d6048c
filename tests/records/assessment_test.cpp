// Quiz answers scored by the key on the server, and what a task's description says about its
// results.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "records/assessment.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The questions with an answer are worth 20 + 30 + 10 = 60, the total the key can decide. The
// free-text q4 adds its 40 to the full mark of 100 only.
constexpr auto KEY = R"({"questions": [
  {"id": "q1", "type": "single", "answer": "B", "points": 20},
  {"id": "q2", "type": "multiple", "answer": "A,C", "points": 30},
  {"id": "q3", "type": "judge", "answer": "正确", "points": 10},
  {"id": "q4", "type": "text", "points": 40}
]})";

TEST(QuizScoring, EachQuestionByItsKind) {
    testing::TempDir folder;
    const auto key = records::read_answer_key(folder.write("answer_key.json", KEY));
    ASSERT_TRUE(key);
    struct Case {
        const char* answers;
        double score;
        // One entry per question in the key's order; null stands for q4, which the key cannot
        // judge.
        const char* correct;
    };
    // Letter case, spaces, the order of choices and a full-width comma make no difference: "c， a"
    // matches "A,C". A multiple choice earns points for the exact set only, so "A" and "A,B,C"
    // both give 0. Arrays work like the joined text, here 20 + 30 = 50.
    const Case cases[] = {
        {R"({"q1": "B", "q2": "A,C", "q3": "正确", "q4": "因为……"})", 60, "[true,true,true,null]"},
        {R"({"q1": "b", "q2": "c， a", "q3": " 正确 "})", 60, "[true,true,true,null]"},
        {R"({"q1": "B,C", "q2": "A", "q3": "错误"})", 0, "[false,false,false,null]"},
        {R"({"q2": "A,B,C"})", 0, "[false,false,false,null]"},
        {R"({"q1": ["B"], "q2": ["A", "C"]})", 50, "[true,true,false,null]"},
        {R"({})", 0, "[false,false,false,null]"},
        {R"("not an object")", 0, "[false,false,false,null]"},
    };
    for (const auto& c : cases) {
        // An answer sheet that is not an object is scored as if nothing had been answered, without
        // an error.
        const auto result = records::score_answers(*key, ordered_json::parse(c.answers));
        EXPECT_EQ(result.score, c.score) << c.answers;
        EXPECT_EQ(result.correct.dump(), c.correct) << c.answers;
        EXPECT_EQ(result.total, 60);
        EXPECT_EQ(result.full_mark, 100);
    }
}

TEST(QuizScoring, MissingKeyIsNoneAndADamagedOneIsAnError) {
    testing::TempDir folder;
    // A missing file gives an empty result and an unusable one throws, so a caller can tell the
    // two apart.
    EXPECT_FALSE(records::read_answer_key(folder.path() / "answer_key.json"));
    // One bad part refuses the whole key, down to a single rubric entry with a blank criterion,
    // negative points or points given as text.
    for (
        const auto* text :
        {"{", "[]", R"({"questions": {}})", R"({"questions": [{"type": "single"}]})",
         R"({"questions": [{"id": "q1", "type": "text", "rubric": {}}]})",
         R"({"questions": [{"id": "q1", "type": "text", "rubric": [{"criterion": " ", "points": 2}]}]})",
         R"({"questions": [{"id": "q1", "type": "text", "rubric": [{"criterion": "a", "points": -1}]}]})",
         R"({"questions": [{"id": "q1", "type": "text", "rubric": [{"criterion": "a", "points": "2"}]}]})"}) {
        EXPECT_THROW(records::read_answer_key(folder.write("bad.json", text)), records::AnswerKeyError)
            << text;
    }
}

TEST(QuizScoring, AFreeTextQuestionKeepsItsWordingReferenceAndRubric) {
    testing::TempDir folder;
    const auto key = records::read_answer_key(
        folder.write("answer_key.json",
                     R"({"questions": [{"id": "q1", "type": "text", "text": "为什么？", "answer": "因为",
        "points": 10, "rubric": [{"criterion": " 说出原因 ", "points": 6}, {"criterion": "举例", "points": 4}]}]})"));
    // The lines below dereference the key, so the test has to stop here if there is none.
    ASSERT_TRUE(key);
    const auto& question = key->questions.at(0);
    EXPECT_EQ(question.text, "为什么？");
    EXPECT_EQ(question.answer, "因为");
    ASSERT_EQ(question.rubric.size(), 2u);
    // Spaces around a criterion are trimmed on reading.
    EXPECT_EQ(question.rubric[0].criterion, "说出原因");
    EXPECT_EQ(question.rubric[1].points, 4);
}

TEST(TaskSettings, UndescribedTasksStayClassWideAndDescribedOnesArePrivate) {
    testing::TempDir folder;
    using records::ResultsVisibility;
    // The default depends on whether a description exists: no file means class-wide, a file that
    // does not mention results means private, and "class" has to be written out to open them.
    EXPECT_EQ(records::read_task_settings(folder.path() / ".task.json").visibility, ResultsVisibility::class_wide);
    EXPECT_EQ(records::read_task_settings(folder.write("a/.task.json", R"({"title": "x"})")).visibility,
              ResultsVisibility::private_to_student);
    EXPECT_EQ(records::read_task_settings(folder.write("b/.task.json", R"({"results": "class"})")).visibility,
              ResultsVisibility::class_wide);

    // Saving keeps what else the description says, and reads back as saved.
    const auto file = folder.write("c/.task.json", R"({"title": "测验", "pages": [{"file": "a.html"}]})");
    // The JSON names three of the five settings. The other two, results and released, come out as
    // they are for the described task: private and false.
    auto settings = *records::task_settings_from_json(
        json{{"reveal", "never"}, {"attempts", 2}, {"counts", "best"}}, records::read_task_settings(file));
    records::save_task_settings(file, settings);
    const auto saved = json::parse(testing::read_file(file));
    EXPECT_EQ(saved["title"], "测验");
    EXPECT_EQ(saved["pages"][0]["file"], "a.html");
    EXPECT_EQ(records::task_settings_json(records::read_task_settings(file)),
              (json{{"results", "private"}, {"reveal", "never"}, {"released", false}, {"attempts", 2}, {"counts", "best"}}));
    // A value of the wrong type or outside the known choices gives no settings at all; it is not
    // replaced by the current one.
    for (const auto* bad : {R"({"reveal": "sometimes"})", R"({"attempts": -1})", R"({"attempts": "2"})",
                            R"({"results": "public"})", R"({"released": 1})"}) {
        EXPECT_FALSE(records::task_settings_from_json(json::parse(bad), settings)) << bad;
    }
}

}  // namespace
}  // namespace tavrin
