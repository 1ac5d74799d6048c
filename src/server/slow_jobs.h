// The jobs of the slow pool (routes that wait for an AI provider, the localizer, speech):
// how many may run or wait at once, how many one student device may have, and the order in
// which waiting jobs run. A student device runs one job at a time, so one phone cannot fill
// the pool for the class; the teacher's jobs go ahead of every student's waiting job, so the
// lesson never waits behind the class.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrin::server {

// Whose job it is: the teacher's go first, and limits meant for the class bind students.
enum class Requester { teacher, student };

class SlowJobs {
  public:
    // `limit`: jobs running or waiting at once, from everyone together.
    explicit SlowJobs(int limit) : limit_(limit) {}

    enum class Admission { admitted, pool_full, device_busy };

    // Counts a new job of `requester` from `address`, or says why it may not start. An
    // admitted job is ended with `finish`, whether it ran or not.
    Admission admit(const std::string& address, Requester requester);
    void finish(const std::string& address, Requester requester);

    // Queues an admitted job. The pool calls `run_next` once for every job queued; each call
    // runs the teacher's oldest waiting job if there is one, else the students' oldest.
    void queue(Requester requester, std::function<void()> job);
    void run_next();

  private:
    const int limit_;
    std::mutex mutex_;
    int in_flight_ = 0;
    std::unordered_map<std::string, int> students_in_flight_;  // by client address
    std::deque<std::function<void()>> teacher_waiting_;
    std::deque<std::function<void()>> student_waiting_;
};

}  // namespace tavrin::server
