// The AI reading of a class's answers to one free-text question: the answers are sent to the
// text service in batches, under neutral labels ("A1", "A2", …) and with nothing else of the
// student (no name, no number), together with the question, its reference answer and its
// rubric; the service groups them into themes (misconceptions named as such) and proposes
// points and one sentence of feedback per answer. Its reply is believed only after it has been
// checked against the expected shape: every label must be one that was sent, every point within
// the question's range. A reply that fails the check is asked for once more; a second failure
// ends the reading with the provider's words, and nothing of it is kept.
//
// This is the core of the reading, without HTTP: the provider is reached through a function,
// so that it runs the same against the real service, the fake one and a table of replies.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/chat_stream.h"
#include "records/assessment.h"

namespace tavrin::results {

// What the service is told about the question.
struct ReadingQuestion {
    std::string text;
    std::string reference;
    std::vector<records::RubricCriterion> rubric;
    double max_points = 0;
};

// One answer as it is sent: its label and its text (cut when long).
struct LabelledAnswer {
    std::string label;
    std::string text;
};

// How much one call may carry. The characters count the answers' texts; an answer longer than
// `characters_per_answer` is cut (and says so), so that one essay cannot crowd out a batch.
struct ReadingLimits {
    std::size_t answers_per_batch = 30;
    std::size_t characters_per_batch = 12000;
    std::size_t characters_per_answer = 1500;
};

// The text cut to `max_characters` characters, with "…（后略）" after a cut.
std::string cut_answer(std::string_view text, std::size_t max_characters);

// The answers in batches of at most `answers_per_batch` answers and `characters_per_batch`
// characters (an answer longer than the whole budget goes alone), in their order.
std::vector<std::vector<LabelledAnswer>> reading_batches(const std::vector<LabelledAnswer>& answers,
                                                         const ReadingLimits& limits);

// The prompt of one batch: the compiled-in template filled in one pass (a placeholder written
// by the teacher or a student is left as it is). `known_themes` are the titles found so far.
std::string reading_prompt(const ReadingQuestion& question, const std::vector<LabelledAnswer>& batch,
                           const std::vector<std::string>& known_themes);

struct ReadingTheme {
    std::string title;
    std::string description;
    bool misconception = false;
    std::vector<std::string> labels;
    std::vector<std::string> examples;  // labels of two or three representative answers
};

struct MarkSuggestion {
    std::string label;
    double points = 0;
    std::string feedback;
};

// What the service said of some answers, checked.
struct Reading {
    std::vector<ReadingTheme> themes;
    std::vector<std::string> unthemed;
    std::vector<MarkSuggestion> suggestions;
};

// The longest feedback kept; a longer one is cut (the teacher's comments have the same limit).
inline constexpr std::size_t MAX_FEEDBACK_CHARACTERS = records::MAX_MARK_COMMENT_CHARACTERS;

// The service's reply to the prompt of `batch`, checked: a JSON object (a Markdown code fence
// around it is allowed) with "themes" and "suggestions" as the prompt asks; every label one of
// the batch; points numbers from 0 to `max_points`. A label placed in two themes counts in the
// first; labels the reply leaves out of every theme are unthemed. Returns the reading or the
// reason it was refused.
std::variant<Reading, std::string> check_reading_reply(std::string_view reply,
                                                       const std::vector<LabelledAnswer>& batch,
                                                       double max_points);

// Adds a batch's reading to the whole: themes with the same title become one.
void merge_reading(Reading& whole, Reading batch);

// Sends one prompt to the text service.
using ReadingCall = std::function<ai::ChatOutcome(const std::string& prompt)>;

// Progress of a reading, read from other threads: answers done of the total, and whether the
// teacher asked to stop.
struct ReadingProgress {
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> total{0};
    std::atomic<std::size_t> calls{0};
    std::atomic<bool> cancelled{false};
};

// How a reading ended.
struct ReadingOutcome {
    enum class State { done, failed, cancelled };
    State state = State::done;
    Reading reading;      // only when done
    std::string failure;  // the reason, with the provider's words, when failed
};

// Reads the answers batch by batch: a call whose reply fails the check is made once more, a
// call that fails (time-out, refused key) or a second refused reply ends the reading. Cancelling
// ends it before the next call; what the calls so far returned is dropped in both cases.
ReadingOutcome read_answers(const ReadingQuestion& question, const std::vector<LabelledAnswer>& answers,
                            const ReadingLimits& limits, const ReadingCall& call, ReadingProgress& progress);

// The reading as the board shows it: themes with their counts and the labels of their answers,
// unthemed labels and the suggestions.
nlohmann::json reading_json(const Reading& reading);

}  // namespace tavrin::results
