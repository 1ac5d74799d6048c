// Live news of a task's records for the teacher's results board: the submit and delete routes
// tell the hub what changed, and the hub passes it on as Server-Sent Events to every open
// stream of that task. A stored submission never waits for a stream: the routes only queue
// the news, and one thread of the hub does all the writing (writes to a stream never block;
// a client that stops reading is dropped by the listener).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/http.h"
#include "server/submissions.h"

namespace tavrin::server {

class SubmissionEvents {
  public:
    static constexpr std::size_t MAX_STREAMS = 256;
    static constexpr std::chrono::milliseconds PING_INTERVAL{15000};
    // News waiting for the writer beyond this is dropped (with a console line); the writer
    // only falls that far behind when the machine is overwhelmed.
    static constexpr std::size_t MAX_PENDING = 16384;

    explicit SubmissionEvents(std::size_t max_streams = MAX_STREAMS,
                              std::chrono::milliseconds ping_interval = PING_INTERVAL);
    // Ends every stream.
    ~SubmissionEvents();
    SubmissionEvents(const SubmissionEvents&) = delete;
    SubmissionEvents& operator=(const SubmissionEvents&) = delete;

    // A claim on one of the streams; released with the last copy, whether or not a stream was
    // attached with it.
    class Slot;
    // A slot, or nothing when every stream is taken.
    std::shared_ptr<Slot> reserve();

    // Hands an open stream to the hub, which first writes {"event":"ready","count":N} and then
    // the news of the task whose records lie in `data_folder`.
    void attach(std::shared_ptr<Slot> slot, const std::filesystem::path& data_folder,
                std::shared_ptr<ResponseStream> stream);

    // What the data platform's routes report; both return at once.
    void record_added(const std::filesystem::path& data_folder, std::string file_name);
    void records_deleted(const std::filesystem::path& data_folder, std::vector<std::string> file_names);

    // Ends every stream and refuses new ones; called by the destructor.
    void stop();

    // Streams attached and not yet dropped (for tests and benchmarks).
    std::size_t stream_count() const;

  private:
    // Everything the writer thread works on: shared with that thread, so that the hub may be
    // released on any thread (the last stream it drops may hold the route table that holds
    // the hub) without pulling the state away from under the writer.
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<std::atomic<std::size_t>> taken_;  // slots in use
    const std::size_t max_streams_;
};

class SubmissionEvents::Slot {
  public:
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> taken) : taken_(std::move(taken)) {}
    ~Slot() { --*taken_; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    std::shared_ptr<std::atomic<std::size_t>> taken_;
};

// GET "/api/submissions/events?teacher=T&activity_id=A": the task's news as Server-Sent Events.
Response api_submission_events(const Request& request, const SubmissionStore& store);

}  // namespace tavrin::server
