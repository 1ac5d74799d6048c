/*
 * Hands out one shared entry per question key: begin claims it by setting the state to running
 * under the entry's mutex, further begins for that key get nothing until the holder sets another
 * state, and find returns the same entry to whoever follows the progress.
 */
#include "results/answer_readings.h"

namespace tavrin::results {

std::shared_ptr<AnswerReadings::Entry> AnswerReadings::begin(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[key];
    if (!entry) entry = std::make_shared<Entry>();
    // The map's lock is taken before the entry's; code that needs both must keep this order, or
    // two threads can deadlock.
    std::lock_guard entry_lock(entry->mutex);
    if (entry->state == State::running) return nullptr;
    entry->state = State::running;
    // The finished reading is not reset, so it stays available while the new one runs.
    entry->failure.clear();
    entry->progress.cancelled = false;
    entry->progress.done = 0;
    entry->progress.total = 0;
    entry->progress.calls = 0;
    return entry;
}

std::shared_ptr<AnswerReadings::Entry> AnswerReadings::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second;
}

std::string AnswerReadings::key_of(const std::string& teacher, const std::string& task,
                                   const std::string& question) {
    // The parts are joined by a byte that none of them can hold.
    return teacher + '\0' + task + '\0' + question;
}

std::string_view state_name(AnswerReadings::State state) {
    switch (state) {
        case AnswerReadings::State::idle:
            return "idle";
        case AnswerReadings::State::running:
            return "running";
        case AnswerReadings::State::done:
            return "done";
        case AnswerReadings::State::failed:
            return "failed";
        case AnswerReadings::State::cancelled:
            return "cancelled";
    }
    return "idle";
}

}  // namespace tavrin::results
