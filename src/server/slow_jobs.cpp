/*
 * Admission and waiting are kept apart: admit and finish change the counts, queue and run_next
 * move the jobs, and one mutex guards both. Running a job does not uncount it, so its place stays
 * taken until finish.
 */
#include "server/slow_jobs.h"

namespace tavrin::server {
namespace {

// Jobs one student device may have running or waiting at once.
constexpr int JOBS_PER_STUDENT_DEVICE = 1;

}  // namespace

// Both limits are checked before either count changes, so a refusal leaves nothing to undo.
SlowJobs::Admission SlowJobs::admit(const std::string& address, Requester requester) {
    std::lock_guard lock(mutex_);
    if (requester == Requester::student) {
        const auto found = students_in_flight_.find(address);
        if (found != students_in_flight_.end() && found->second >= JOBS_PER_STUDENT_DEVICE) {
            return Admission::device_busy;
        }
    }
    if (in_flight_ >= limit_) return Admission::pool_full;
    ++in_flight_;
    if (requester == Requester::student) ++students_in_flight_[address];
    return Admission::admitted;
}

void SlowJobs::finish(const std::string& address, Requester requester) {
    std::lock_guard lock(mutex_);
    --in_flight_;
    if (requester != Requester::student) return;
    const auto found = students_in_flight_.find(address);
    // Erased at zero, so the map holds only addresses with jobs in flight.
    if (found != students_in_flight_.end() && --found->second <= 0) students_in_flight_.erase(found);
}

void SlowJobs::queue(Requester requester, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    (requester == Requester::teacher ? teacher_waiting_ : student_waiting_).push_back(std::move(job));
}

void SlowJobs::run_next() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        auto& waiting = teacher_waiting_.empty() ? student_waiting_ : teacher_waiting_;
        if (waiting.empty()) return;
        job = std::move(waiting.front());
        waiting.pop_front();
    }
    // Runs outside the lock, so a job may itself call queue or finish, which take the same mutex.
    job();
}

}  // namespace tavrin::server
