// Live news of a task's records for the teacher's results board: the submit and delete routes
// tell the hub what changed, and the hub passes it on as Server-Sent Events to every open
// stream of that task. A stored submission never waits for a stream: the routes only queue
// the news, and one thread of the hub does all the writing (writes to a stream never block;
// a client that stops reading is dropped by the listener).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/http.h"
#include "server/submissions.h"

namespace tavrin::server {

// The number of ".json" files in a task's data folder (0 when the folder is missing).
std::size_t count_record_files(const std::filesystem::path& data_folder);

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
    enum class Kind { ready, added, deleted };
    struct News {
        Kind kind;
        std::string folder;  // the data folder, as the key of its streams
        std::vector<std::string> files;
        std::shared_ptr<ResponseStream> only;  // ready: the one stream it is for
        std::uint64_t sequence = 0;            // the order in which news was queued
    };
    struct Listener {
        std::string folder;
        std::shared_ptr<ResponseStream> stream;
        std::shared_ptr<Slot> slot;
        std::uint64_t since = 0;  // the sequence of its ready event
    };

    void queue(News news);
    void run();
    void deliver(const std::deque<News>& batch);
    void forget(const std::vector<ResponseStream*>& gone);
    void ping();
    bool watched(const std::string& folder) const;

    const std::size_t max_streams_;
    const std::chrono::milliseconds ping_interval_;
    std::shared_ptr<std::atomic<std::size_t>> taken_;  // slots in use
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<News> pending_;
    std::vector<Listener> listeners_;
    std::uint64_t sequence_ = 0;
    bool stopping_ = false;
    std::thread writer_;  // started with the first stream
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
