// The AI readings of one server start, one per question (teacher, task and question id): at
// most one runs for a question at a time, its progress is read while it runs, and the last
// finished reading of each question is kept in memory, with the map from its neutral labels to
// the records they stand for, until the teacher accepts suggestions from it. A reading that
// fails or is cancelled leaves the last finished one in place and stores nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "results/answer_reading.h"

namespace tavrin::results {

// The record a label stands for, as the board shows it (the name only to the teacher).
struct LabelledRecord {
    std::string file_name;
    std::string student_id;
    std::string student_name;
    std::string text;  // the answer, cut for showing
};

// A finished reading and what its labels stand for.
struct FinishedReading {
    Reading reading;
    std::map<std::string, LabelledRecord> records;  // by label
    std::size_t empty_answers = 0;                  // records whose answer was empty (not sent)
    std::string finished_at;
};

class AnswerReadings {
  public:
    enum class State { idle, running, done, failed, cancelled };

    struct Entry {
        ReadingProgress progress;
        std::mutex mutex;  // guards the members below
        State state = State::idle;
        std::string failure;
        std::shared_ptr<const FinishedReading> finished;
    };

    // The entry of the question, made running; nothing when a reading of it runs already.
    std::shared_ptr<Entry> begin(const std::string& key);
    // The entry of the question; nothing when it was never read in this start.
    std::shared_ptr<Entry> find(const std::string& key) const;

    // The key of a question of a task.
    static std::string key_of(const std::string& teacher, const std::string& task,
                              const std::string& question);

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

std::string_view state_name(AnswerReadings::State state);

}  // namespace tavrin::results
