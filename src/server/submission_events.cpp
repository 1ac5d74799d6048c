#include "server/submission_events.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/paths.h"
#include "server/submissions.h"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PING = ": ping\n\n";

std::string event_text(std::string_view kind, std::size_t count, const std::vector<std::string>* files) {
    nlohmann::json data = {{"event", kind}, {"count", count}};
    if (files) data["files"] = *files;
    return sse_event(data.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::size_t count_record_files(const fs::path& data_folder) {
    DIR* directory = ::opendir(data_folder.c_str());
    if (!directory) return 0;
    std::size_t count = 0;
    while (const auto* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (entry->d_type == DT_DIR || name.size() < 5 || name.front() == '.') continue;
        if (name.substr(name.size() - 5) == ".json") ++count;
    }
    ::closedir(directory);
    return count;
}

SubmissionEvents::SubmissionEvents(std::size_t max_streams, std::chrono::milliseconds ping_interval)
    : max_streams_(max_streams),
      ping_interval_(ping_interval),
      taken_(std::make_shared<std::atomic<std::size_t>>(0)) {}

SubmissionEvents::~SubmissionEvents() { stop(); }

std::shared_ptr<SubmissionEvents::Slot> SubmissionEvents::reserve() {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) return nullptr;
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
        const std::lock_guard lock(mutex_);
        if (stopping_) {
            stream->finish();
            return;
        }
        if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
        const auto sequence = ++sequence_;
        listeners_.push_back(Listener{folder, stream, std::move(slot), sequence});
        pending_.push_back(News{Kind::ready, folder, {}, std::move(stream), sequence});
    }
    wake_.notify_one();
}

bool SubmissionEvents::watched(const std::string& folder) const {
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [&](const Listener& listener) { return listener.folder == folder; });
}

void SubmissionEvents::queue(News news) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_ || !watched(news.folder)) return;
        if (pending_.size() >= MAX_PENDING) {
            std::printf("[WARNING] 结果推送积压过多，已丢弃一条通知\n");
            std::fflush(stdout);
            return;
        }
        news.sequence = ++sequence_;
        pending_.push_back(std::move(news));
    }
    wake_.notify_one();
}

void SubmissionEvents::record_added(const fs::path& data_folder, std::string file_name) {
    if (taken_->load() == 0) return;  // nobody is watching: no lock on the submission's path
    queue(News{Kind::added, path_to_utf8(data_folder), {std::move(file_name)}, nullptr, 0});
}

void SubmissionEvents::records_deleted(const fs::path& data_folder, std::vector<std::string> file_names) {
    if (taken_->load() == 0 || file_names.empty()) return;
    queue(News{Kind::deleted, path_to_utf8(data_folder), std::move(file_names), nullptr, 0});
}

void SubmissionEvents::run() {
    auto next_ping = std::chrono::steady_clock::now() + ping_interval_;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait_until(lock, next_ping, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        if (!pending_.empty()) {
            // Everything that waits goes out together: one count per folder and one write per
            // stream, however many students submitted meanwhile.
            std::deque<News> batch;
            batch.swap(pending_);
            lock.unlock();
            deliver(batch);
            lock.lock();
            if (std::chrono::steady_clock::now() < next_ping) continue;
        }
        lock.unlock();
        ping();
        lock.lock();
        next_ping = std::chrono::steady_clock::now() + ping_interval_;
    }
}

// Writes a batch of news; streams whose client has gone are dropped. Runs on the writer thread
// only, without the lock, so that queueing never waits for a write.
void SubmissionEvents::deliver(const std::deque<News>& batch) {
    std::vector<Listener> listeners;
    {
        const std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    // The folders' counts now, then for each piece of news the count right after it, found by
    // undoing the later changes of the batch.
    std::map<std::string, std::size_t> after;
    for (const auto& news : batch) {
        if (!after.contains(news.folder))
            after[news.folder] = count_record_files(path_from_utf8(news.folder));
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
        const auto text = event_text(news.kind == Kind::added ? "added" : "deleted", counts[i], &news.files);
        for (const auto& listener : listeners) {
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

void SubmissionEvents::forget(const std::vector<ResponseStream*>& gone) {
    if (gone.empty()) return;
    const std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& listener) {
        return std::find(gone.begin(), gone.end(), listener.stream.get()) != gone.end();
    });
}

void SubmissionEvents::ping() {
    std::vector<std::shared_ptr<ResponseStream>> streams;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& listener : listeners_) streams.push_back(listener.stream);
    }
    std::vector<ResponseStream*> gone;
    for (const auto& stream : streams) {
        if (stream->closed() || !stream->write(PING)) gone.push_back(stream.get());
    }
    forget(gone);
}

void SubmissionEvents::stop() {
    std::vector<Listener> listeners;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.clear();
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    {
        const std::lock_guard lock(mutex_);
        listeners.swap(listeners_);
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
        const auto teacher_folder = safe_teacher_path(store.templates_dir, teacher);
        if (!teacher_folder) return failure(400, "无效的教师用户名");
        const auto task = task_name_of(activity_id);
        if (!task) return failure(400, "缺少 activity_id 参数");
        std::error_code error;
        if (!fs::is_directory(*teacher_folder, error)) return failure(404, TEACHER_FOLDER_MISSING);
        // A task nobody has submitted to yet has no data folder: its board waits at 0 for the
        // first record rather than failing.
        auto slot = store.events ? store.events->reserve() : nullptr;
        if (!slot) return failure(503, "服务繁忙，请稍后再试");
        const auto data_folder = *teacher_folder / "data" / path_from_utf8(*task);
        return event_stream_response([events = store.events, slot = std::move(slot),
                                      data_folder](std::shared_ptr<ResponseStream> stream) mutable {
            events->attach(std::move(slot), data_folder, std::move(stream));
        });
    } catch (const std::exception& error) {
        return failure(500, "服务器错误: " + std::string(error.what()));
    }
}

std::size_t SubmissionEvents::stream_count() const {
    const std::lock_guard lock(mutex_);
    return listeners_.size();
}

}  // namespace tavrin::server
