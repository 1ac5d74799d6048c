#include "server/submission_events.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/paths.h"
#include "server/submissions.h"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PING = ": ping\n\n";
constexpr std::chrono::milliseconds GATHER_TIME{50};

std::string event_text(std::string_view kind, std::size_t count, const std::vector<std::string>* files) {
    nlohmann::json data = {{"event", kind}, {"count", count}};
    if (files) data["files"] = *files;
    return sse_event(data.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

}  // namespace

struct SubmissionEvents::State {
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

    explicit State(std::chrono::milliseconds ping) : ping_interval(ping) {}

    const std::chrono::milliseconds ping_interval;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<News> pending;
    std::vector<Listener> listeners;
    std::uint64_t sequence = 0;
    bool stopping = false;
    std::thread writer;  // started with the first stream

    bool watched(const std::string& folder) const {
        return std::any_of(listeners.begin(), listeners.end(),
                           [&](const Listener& listener) { return listener.folder == folder; });
    }

    void queue(News news) {
        {
            const std::lock_guard lock(mutex);
            if (stopping || !watched(news.folder)) return;
            if (pending.size() >= MAX_PENDING) {
                std::printf("[WARNING] 结果推送积压过多，已丢弃一条通知\n");
                std::fflush(stdout);
                return;
            }
            news.sequence = ++sequence;
            pending.push_back(std::move(news));
        }
        wake.notify_one();
    }

    // The writer thread's loop; `self` keeps the state alive as long as the loop runs.
    static void run(const std::shared_ptr<State>& self) {
        auto next_ping = std::chrono::steady_clock::now() + self->ping_interval;
        std::unique_lock lock(self->mutex);
        while (true) {
            self->wake.wait_until(lock, next_ping, [&] { return self->stopping || !self->pending.empty(); });
            if (self->stopping) return;
            if (!self->pending.empty()) {
                // News gathers for a moment and then goes out together: one count per folder
                // and one write per stream, however many students submitted meanwhile. With a
                // class submitting at once, that spares the server most of the writes.
                self->wake.wait_for(lock, GATHER_TIME, [&] { return self->stopping; });
                if (self->stopping) return;
                std::deque<News> batch;
                batch.swap(self->pending);
                lock.unlock();
                self->deliver(batch);
                lock.lock();
                if (std::chrono::steady_clock::now() < next_ping) continue;
            }
            lock.unlock();
            self->ping();
            lock.lock();
            next_ping = std::chrono::steady_clock::now() + self->ping_interval;
        }
    }

    // Writes a batch of news; streams whose client has gone are dropped. Runs on the writer
    // thread only, without the lock, so that queueing never waits for a write.
    void deliver(const std::deque<News>& batch) {
        std::vector<Listener> current;
        {
            const std::lock_guard lock(mutex);
            current = listeners;
        }
        // The folders' counts now, then for each piece of news the count right after it, found
        // by undoing the later changes of the batch.
        std::map<std::string, std::size_t> after;
        for (const auto& news : batch) {
            if (!after.contains(news.folder))
                after[news.folder] = records::count_record_files(path_from_utf8(news.folder));
        }
        std::vector<std::size_t> counts(batch.size());
        for (std::size_t i = batch.size(); i-- > 0;) {
            const auto& news = batch[i];
            auto& count = after[news.folder];
            counts[i] = count;
            if (news.kind == Kind::added) count -= std::min(count, news.files.size());
            if (news.kind == Kind::deleted) count += news.files.size();
        }

        std::map<ResponseStream*, std::string> out;
        std::vector<std::shared_ptr<ResponseStream>> order;
        const auto append = [&](const std::shared_ptr<ResponseStream>& stream, const std::string& text) {
            auto [place, added] = out.try_emplace(stream.get());
            if (added) order.push_back(stream);
            place->second += text;
        };
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& news = batch[i];
            if (news.kind == Kind::ready) {
                append(news.only, event_text("ready", counts[i], nullptr));
                continue;
            }
            const auto text =
                event_text(news.kind == Kind::added ? "added" : "deleted", counts[i], &news.files);
            for (const auto& listener : current) {
                // A stream hears only what happened after its ready event.
                if (listener.folder == news.folder && listener.since < news.sequence)
                    append(listener.stream, text);
            }
        }
        std::vector<ResponseStream*> gone;
        for (const auto& stream : order) {
            if (!stream->write(out[stream.get()])) gone.push_back(stream.get());
        }
        forget(gone);
    }

    void ping() {
        std::vector<std::shared_ptr<ResponseStream>> streams;
        {
            const std::lock_guard lock(mutex);
            for (const auto& listener : listeners) streams.push_back(listener.stream);
        }
        std::vector<ResponseStream*> gone;
        for (const auto& stream : streams) {
            if (stream->closed() || !stream->write(PING)) gone.push_back(stream.get());
        }
        forget(gone);
    }

    // Drops the streams; they are released after the lock, since releasing one may release
    // much else.
    void forget(const std::vector<ResponseStream*>& gone) {
        if (gone.empty()) return;
        std::vector<Listener> dropped;
        {
            const std::lock_guard lock(mutex);
            for (auto& listener : listeners) {
                if (std::find(gone.begin(), gone.end(), listener.stream.get()) != gone.end())
                    dropped.push_back(std::move(listener));
            }
            std::erase_if(listeners, [](const Listener& listener) { return !listener.stream; });
        }
    }
};

SubmissionEvents::SubmissionEvents(std::size_t max_streams, std::chrono::milliseconds ping_interval)
    : state_(std::make_shared<State>(ping_interval)),
      taken_(std::make_shared<std::atomic<std::size_t>>(0)),
      max_streams_(max_streams) {}

SubmissionEvents::~SubmissionEvents() { stop(); }

std::shared_ptr<SubmissionEvents::Slot> SubmissionEvents::reserve() {
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->stopping) return nullptr;
    }
    auto taken = taken_->load();
    do {
        if (taken >= max_streams_) return nullptr;
    } while (!taken_->compare_exchange_weak(taken, taken + 1));
    return std::make_shared<Slot>(taken_);
}

void SubmissionEvents::attach(std::shared_ptr<Slot> slot, const fs::path& data_folder,
                              std::shared_ptr<ResponseStream> stream) {
    if (!slot || !stream) return;
    const auto folder = path_to_utf8(data_folder);
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->stopping) {
            stream->finish();
            return;
        }
        if (!state_->writer.joinable()) state_->writer = std::thread([state = state_] { State::run(state); });
        const auto sequence = ++state_->sequence;
        state_->listeners.push_back(State::Listener{folder, stream, std::move(slot), sequence});
        state_->pending.push_back(State::News{State::Kind::ready, folder, {}, std::move(stream), sequence});
    }
    state_->wake.notify_one();
}

void SubmissionEvents::record_added(const fs::path& data_folder, std::string file_name) {
    if (taken_->load() == 0) return;  // nobody is watching: no lock on the submission's path
    state_->queue(
        State::News{State::Kind::added, path_to_utf8(data_folder), {std::move(file_name)}, nullptr, 0});
}

void SubmissionEvents::records_deleted(const fs::path& data_folder, std::vector<std::string> file_names) {
    if (taken_->load() == 0 || file_names.empty()) return;
    state_->queue(
        State::News{State::Kind::deleted, path_to_utf8(data_folder), std::move(file_names), nullptr, 0});
}

void SubmissionEvents::stop() {
    std::vector<State::Listener> listeners;
    std::deque<State::News> pending;
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        pending.swap(state_->pending);
    }
    state_->wake.notify_all();
    if (state_->writer.joinable()) {
        // The writer itself may release the hub (through a stream it drops); it then ends its
        // loop on its own.
        if (state_->writer.get_id() == std::this_thread::get_id()) {
            state_->writer.detach();
        } else {
            state_->writer.join();
        }
    }
    {
        const std::lock_guard lock(state_->mutex);
        listeners.swap(state_->listeners);
    }
    for (auto& listener : listeners) listener.stream->finish();
}

Response api_submission_events(const Request& request, const SubmissionStore& store) {
    const auto failure = [](int status, std::string_view message) {
        return json_response({{"success", false}, {"message", message}}, status);
    };
    try {
        const auto teacher = request.query_value("teacher").value_or("");
        if (teacher.empty()) return failure(400, "缺少教师参数");
        const auto activity_id = request.query_value("activity_id").value_or("");
        if (activity_id.empty()) return failure(400, "缺少 activity_id 参数");
        const auto teacher_folder = records::safe_teacher_path(store.templates_dir, teacher);
        if (!teacher_folder) return failure(400, "无效的教师用户名");
        const auto task = records::task_name_of(activity_id);
        if (!task) return failure(400, "缺少 activity_id 参数");
        std::error_code error;
        if (!fs::is_directory(*teacher_folder, error)) return failure(404, TEACHER_FOLDER_MISSING);
        // A task nobody has submitted to yet has no data folder: its board waits at 0 for the
        // first record rather than failing.
        auto slot = store.events ? store.events->reserve() : nullptr;
        if (!slot) return failure(503, "服务繁忙，请稍后再试");
        const auto data_folder = records::TaskPlace{*teacher_folder, teacher, *task}.data_folder();
        return event_stream_response([events = store.events, slot = std::move(slot),
                                      data_folder](std::shared_ptr<ResponseStream> stream) mutable {
            events->attach(std::move(slot), data_folder, std::move(stream));
        });
    } catch (const std::exception& error) {
        return failure(500, "服务器错误: " + std::string(error.what()));
    }
}

std::size_t SubmissionEvents::stream_count() const {
    const std::lock_guard lock(state_->mutex);
    return state_->listeners.size();
}

}  // namespace tavrin::server
