// The live results stream: submissions and deletions over real HTTP reach the streams of their
// task, slow or gone clients never hold up a submission, and the number of streams is bounded.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/results_server.h"
#include "server/submission_events.h"
#include "support/loopback_socket.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A stream that keeps what it is given, as a client would read it.
class RecordingStream final : public server::ResponseStream {
  public:
    bool write(std::string_view piece) override {
        const std::lock_guard lock(mutex_);
        if (closed_) return false;
        text_ += piece;
        changed_.notify_all();
        return true;
    }
    bool closed() const override {
        const std::lock_guard lock(mutex_);
        return closed_;
    }
    void finish() override {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        finished_ = true;
        changed_.notify_all();
    }
    // The client goes away.
    void hang_up() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // A client that never reads: the listener would drop it; writes fail at once.
    bool finished() const {
        const std::lock_guard lock(mutex_);
        return finished_;
    }

    // The data of the events received so far, parsed.
    std::vector<json> events() const {
        const std::lock_guard lock(mutex_);
        return parse(text_);
    }
    std::string text() const {
        const std::lock_guard lock(mutex_);
        return text_;
    }
    // Waits until `count` events arrived (or the time is up) and returns them.
    std::vector<json> wait_for(std::size_t count, std::chrono::milliseconds limit = 2000ms) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return parse(text_).size() >= count; });
        return parse(text_);
    }

  private:
    static std::vector<json> parse(const std::string& text) {
        std::vector<json> events;
        std::size_t start = 0;
        while (true) {
            const auto line = text.find("data: ", start);
            if (line == std::string::npos) break;
            const auto end = text.find("\n\n", line);
            if (end == std::string::npos) break;
            events.push_back(json::parse(text.substr(line + 6, end - line - 6)));
            start = end + 2;
        }
        return events;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    bool closed_ = false;
    bool finished_ = false;
};

class EventsTest : public ::testing::Test {
  protected:
    // Opens a stream as the listener would: the route's reply, then its producer.
    std::shared_ptr<RecordingStream> open(const std::string& teacher, const std::string& activity,
                                          int expected_status = 200) {
        server::Request request;
        request.method = "GET";
        request.path = "/api/submissions/events";
        request.query = {{"teacher", teacher}, {"activity_id", activity}};
        const auto reply = server.router().dispatch(request);
        EXPECT_EQ(reply.status, expected_status) << reply.body;
        if (!reply.stream) return nullptr;
        EXPECT_EQ(reply.header("Content-Type"), "text/event-stream; charset=utf-8");
        auto stream = std::make_shared<RecordingStream>();
        reply.stream(stream);
        return stream;
    }

    HttpReply submit(const std::string& teacher, const std::string& task, const std::string& student) {
        return http_post_json(
            server.url("/api/submit"),
            json({{"teacher", teacher}, {"activity_id", task}, {"student_id", student}}).dump());
    }

    std::shared_ptr<server::SubmissionEvents> events =
        std::make_shared<server::SubmissionEvents>(4, std::chrono::milliseconds(100));
    ResultsServer server{events};
};

TEST_F(EventsTest, SubmitAndDeleteReachTheStreamsOfTheirTask) {
    fs::create_directories(server.courseware() / "teach");
    ASSERT_EQ(submit("teach", "随堂测验", "S001").status, 201);
    const auto quiz = open("teach", "unit/随堂测验");
    const auto other = open("teach", "留言反馈");
    ASSERT_TRUE(quiz && other);
    EXPECT_EQ(quiz->wait_for(1), std::vector<json>{json({{"event", "ready"}, {"count", 1}})});
    EXPECT_EQ(other->wait_for(1), std::vector<json>{json({{"event", "ready"}, {"count", 0}})});

    const auto started = std::chrono::steady_clock::now();
    const auto stored = submit("teach", "随堂测验", "S002");
    ASSERT_EQ(stored.status, 201) << stored.body;
    const std::string name = json::parse(stored.body)["filename"];
    auto received = quiz->wait_for(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], json({{"event", "added"}, {"count", 2}, {"files", {name}}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    const auto deleted = http_post_json(
        server.url("/api/submissions/delete"),
        json({{"teacher", "teach"}, {"activity_id", "随堂测验"}, {"filenames", {name, "missing.json"}}})
            .dump());
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    received = quiz->wait_for(3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2], json({{"event", "deleted"}, {"count", 1}, {"files", {name}}}));
    // The other task heard nothing but its ready event.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(other->events().size(), 1u);
}

TEST_F(EventsTest, StreamsAreBoundedPingedAndDroppedWhenGone) {
    fs::create_directories(server.courseware() / "teach");
    std::vector<std::shared_ptr<RecordingStream>> streams;
    for (int i = 0; i < 4; ++i) streams.push_back(open("teach", "t"));
    server::Request fifth;
    fifth.method = "GET";
    fifth.path = "/api/submissions/events";
    fifth.query = {{"teacher", "teach"}, {"activity_id", "t"}};
    const auto refused = server.router().dispatch(fifth);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(json::parse(refused.body), json({{"success", false}, {"message", "服务繁忙，请稍后再试"}}));

    // Pings keep coming; a client that went away is noticed and its place freed.
    for (const auto& stream : streams) stream->wait_for(1);
    std::this_thread::sleep_for(250ms);
    EXPECT_THAT(streams[0]->text(), ::testing::HasSubstr("\n: ping\n\n"));
    streams[0]->hang_up();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (events->stream_count() > 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(events->stream_count(), 3u);
    streams[0].reset();
    EXPECT_NE(open("teach", "t"), nullptr);

    // Stopping ends every stream.
    events->stop();
    for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_TRUE(streams[i]->finished());
}

// A browser's EventSource, reduced to a socket that reads one event at a time.
class EventSource {
  public:
    EventSource(unsigned short port, const std::string& target) {
        handle_ = connect_loopback(port, 0, 3);
        connected_ = handle_ >= 0;
        const auto request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        (void)::send(handle_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~EventSource() { close(); }
    bool connected() const { return connected_; }
    void close() {
        if (handle_ >= 0) ::close(handle_);
        handle_ = -1;
    }
    // The next event's data (pings skipped); null when the stream ends or stays silent.
    json next() {
        while (true) {
            const auto end = received_.find("\n\n");
            if (end != std::string::npos) {
                const auto block = received_.substr(0, end);
                received_.erase(0, end + 2);
                const auto data = block.rfind("data: ");
                if (data == std::string::npos) continue;  // a comment line such as ": ping"
                return json::parse(block.substr(data + 6));
            }
            char buffer[4096];
            const auto count = ::recv(handle_, buffer, sizeof buffer, 0);
            if (count <= 0) return nullptr;
            received_.append(buffer, static_cast<std::size_t>(count));
        }
    }
    // Whether the server ends the connection (rather than leaving it silent) within the wait.
    bool ends() {
        char buffer[4096];
        while (true) {
            const auto count = ::recv(handle_, buffer, sizeof buffer, 0);
            if (count == 0) return true;
            if (count < 0) return false;
        }
    }

  private:
    int handle_ = -1;
    bool connected_ = false;
    std::string received_;
};

TEST(EventsOverHttp, SubmitAndDeleteArriveWithinASecondAndStreamsEndWithTheServer) {
    auto events = std::make_shared<server::SubmissionEvents>(8, std::chrono::milliseconds(100));
    auto server = std::make_unique<ResultsServer>(events);
    fs::create_directories(server->courseware() / "teach");
    const auto port = static_cast<unsigned short>(std::stoi(server->url("").substr(17)));
    const std::string target = "/api/submissions/events?teacher=teach&activity_id=" + url_encode("随堂测验");
    EventSource source(port, target);
    ASSERT_TRUE(source.connected());
    EXPECT_EQ(source.next(), json({{"event", "ready"}, {"count", 0}}));

    auto started = std::chrono::steady_clock::now();
    const auto stored = http_post_json(
        server->url("/api/submit"), R"({"teacher": "teach", "activity_id": "随堂测验", "student_id": "S1"})");
    ASSERT_EQ(stored.status, 201) << stored.body;
    const std::string name = json::parse(stored.body)["filename"];
    EXPECT_EQ(source.next(), json({{"event", "added"}, {"count", 1}, {"files", {name}}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    started = std::chrono::steady_clock::now();
    const auto deleted = http_post_json(
        server->url("/api/submissions/delete"),
        json({{"teacher", "teach"}, {"activity_id", "随堂测验"}, {"filenames", {name}}}).dump());
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(source.next(), json({{"event", "deleted"}, {"count", 0}, {"files", {name}}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    // A client that goes away is noticed by the next ping and its place freed.
    EventSource gone(port, target);
    EXPECT_EQ(gone.next()["event"], "ready");
    EXPECT_EQ(events->stream_count(), 2u);
    gone.close();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (events->stream_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(events->stream_count(), 1u);

    // Stopping the server ends the stream.
    server.reset();
    events->stop();
    EXPECT_TRUE(source.ends());
}

TEST(SubmissionEventsHub, ASlowStreamNeverHoldsUpTheNews) {
    // A stream whose write takes long: news for the task is queued at once all the same.
    class SlowStream final : public server::ResponseStream {
      public:
        bool write(std::string_view) override {
            std::this_thread::sleep_for(300ms);
            return true;
        }
        bool closed() const override { return false; }
        void finish() override {}
    };
    server::SubmissionEvents events(8, std::chrono::milliseconds(60000));
    TempDir folder;
    auto slot = events.reserve();
    ASSERT_TRUE(slot);
    events.attach(std::move(slot), folder.path(), std::make_shared<SlowStream>());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) events.record_added(folder.path(), "r" + std::to_string(i) + ".json");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
}

}  // namespace
}  // namespace tavrin::testing
