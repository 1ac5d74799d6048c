// Published files through the listeners: the bytes of whole files and of ranges are the file's
// own on HTTP (sent by the kernel) and HTTPS (read and written), and a route of immediate pace
// is answered on the I/O threads while every handler thread is busy.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/paths.h"
#include "server/certificates.h"
#include "server/courseware_routes.h"
#include "server/router.h"
#include "server/web_server.h"
#include "support/http_client.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace tavrin::server {
namespace {

using testing::HttpCall;
using testing::TempDir;

class FileRepliesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context_.paths.base_dir = context_.paths.resource_dir = base_.path();
        context_.web_dir = base_.path() / "web";
        context_.templates_dir = base_.path() / path_from_utf8(COURSEWARE_DIR_NAME);
        std::filesystem::create_directories(context_.web_dir);
        std::filesystem::create_directories(context_.templates_dir / "teach");
        // Larger than one turn of the kernel copy, and not a multiple of any buffer size.
        std::mt19937 random(15);
        content_.resize(5 * 1024 * 1024 + 17);
        for (auto& byte : content_) byte = static_cast<char>(random());
        std::ofstream(context_.templates_dir / "teach" / "big.bin", std::ios::binary) << content_;
        // Small enough to go out with its header in one write.
        std::ofstream(context_.templates_dir / "teach" / "small.bin", std::ios::binary) << content_.substr(0, 3001);

        router_ = std::make_shared<Router>();
        auto& router = router_;
        register_courseware_routes(*router, context_);
        RoutePolicy immediate;
        immediate.pace = Pace::immediate;
        router->set_policy(Method::get, "/我的课件/<path>", immediate);
        // A reply held in memory, of the length asked for.
        router->get("/memory", [this](const Request& request) {
            return text_response(letters(std::stoul(request.query_value("length").value_or("0"))), 200);
        });
        router->get("/block", [this](const Request&) {
            std::unique_lock lock(mutex_);
            blocked_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            return text_response("released", 200);
        });
        pair_ = CertificatePair{base_.path() / "server.crt", base_.path() / "server.key"};
        ASSERT_EQ(generate_self_signed_certificate(pair_), "");
        ASSERT_TRUE(server_.start(router, options()));
    }
    WebServerOptions options() const {
        WebServerOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.https_port = 0;
        options.certificate = pair_;
        options.handler_threads = 1;
        return options;
    }
    void TearDown() override {
        release();
        server_.stop();
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // A plain socket that has sent a GET of big.bin over HTTP (with the receive buffer given,
    // when not 0), or -1.
    int ask_for_big_file(int receive_buffer = 0, const std::string& name = "big.bin") const {
        const int handle = testing::connect_loopback(server_.http_port(), receive_buffer);
        const std::string request =
            "GET " + testing::url_encode("/我的课件/teach/" + name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (handle >= 0 && ::write(handle, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            ::close(handle);
            return -1;
        }
        return handle;
    }
    static std::string letters(std::size_t length) {
        std::string text(length, ' ');
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
        return text;
    }
    std::string url(bool https, const std::string& path) const {
        return std::string(https ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(https ? server_.https_port() : server_.http_port()) +
               testing::url_encode(path);
    }

    TempDir base_;
    RouteContext context_;
    std::shared_ptr<Router> router_;
    CertificatePair pair_;
    WebServer server_;
    std::string content_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool blocked_ = false;
    bool released_ = false;
};

TEST_F(FileRepliesTest, WholeFilesAndRangesAreTheFilesBytes) {
    const auto size = content_.size();
    struct Case {
        const char* file;   // in 我的课件/teach
        const char* range;  // nullptr: the whole file
        std::size_t first;
        std::size_t length;
    };
    // big.bin goes out by the kernel (HTTP) or piece by piece (HTTPS); small.bin, the first
    // 3,001 bytes of the same content, with its header in one write.
    const Case cases[] = {
        {"big.bin", nullptr, 0, size},
        {"big.bin", "bytes=0-0", 0, 1},
        {"big.bin", "bytes=1000-", 1000, size - 1000},
        {"big.bin", "bytes=-500", size - 500, 500},
        {"big.bin", "bytes=1048570-4194320", 1048570, 4194320 - 1048570 + 1},
        {"small.bin", nullptr, 0, 3001},
        {"small.bin", "bytes=100-199", 100, 100},
        {"small.bin", "bytes=-1", 3000, 1},
    };
    for (const bool https : {false, true}) {
        for (const auto& test : cases) {
            HttpCall call;
            call.url = url(https, std::string("/我的课件/teach/") + test.file);
            if (test.range) call.headers = {std::string("Range: ") + test.range};
            const auto reply = testing::http_call(call);
            const auto label = std::string(https ? "HTTPS " : "HTTP ") + test.file + " " +
                               (test.range ? test.range : "whole");
            EXPECT_EQ(reply.status, test.range ? 206 : 200) << label << reply.error;
            EXPECT_EQ(reply.body.size(), test.length) << label;
            EXPECT_TRUE(reply.body == content_.substr(test.first, test.length)) << label;
        }
        // HEAD states the length and sends no body.
        HttpCall head;
        head.url = url(https, "/我的课件/teach/small.bin");
        head.method = "HEAD";
        const auto reply = testing::http_call(head);
        EXPECT_EQ(reply.status, 200) << reply.error;
        EXPECT_EQ(reply.header("content-length"), "3001");
        EXPECT_EQ(reply.body, "");
    }
}

// Replies held in memory go out with their header in one write; over TLS, one record holds at
// most 16 KiB, and a reply longer than that must still arrive whole after its header.
TEST_F(FileRepliesTest, RepliesHeldInMemoryArriveWholeAtEveryLength) {
    for (const bool https : {false, true}) {
        for (const std::size_t length : {0UL, 1UL, 16000UL, 16383UL, 16384UL, 16385UL, 17406UL, 40000UL, 1048577UL}) {
            HttpCall call;
            call.url = url(https, "/memory") + "?length=" + std::to_string(length);
            const auto reply = testing::http_call(call);
            const auto label = std::string(https ? "HTTPS " : "HTTP ") + std::to_string(length);
            EXPECT_EQ(reply.status, 200) << label << reply.error;
            EXPECT_EQ(reply.body.size(), length) << label;
            EXPECT_TRUE(reply.body == letters(length)) << label;
        }
    }
}

// A phone on a weak connection reads slowly but steadily. The kernel's send buffer grows large
// on such a connection and reports room only after draining by a third, which can take longer
// than the time-out of one write: the reply must go on while the reader takes bytes.
TEST_F(FileRepliesTest, AReaderThatKeepsReadingSlowlyGetsTheWholeFilePastTheWriteTimeOut) {
    server_.stop();
    auto options = this->options();
    options.limits.write_timeout_seconds = 1;
    ASSERT_TRUE(server_.start(router_, options));
    // Far more than the socket buffers hold, so that the server is still sending when the
    // slow part ends.
    const auto content = letters(16 * 1024 * 1024);
    std::ofstream(context_.templates_dir / "teach" / "slow.bin", std::ios::binary) << content;

    // A small receive buffer and about 400 kB/s for three seconds: the server's socket then
    // drains so slowly that it reports room only after longer than the time-out of one write,
    // while the reader takes bytes all the time. Then the rest at full speed.
    const int handle = ask_for_big_file(16 * 1024, "slow.bin");
    ASSERT_GE(handle, 0);
    std::string received;
    char buffer[64 * 1024];
    const auto slow_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < slow_until) {
        const auto count = ::read(handle, buffer, 8 * 1024);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (;;) {
        const auto count = ::read(handle, buffer, sizeof buffer);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
        const auto body_start = received.find("\r\n\r\n");
        if (body_start != std::string::npos && received.size() >= body_start + 4 + content.size()) break;
    }
    ::close(handle);
    const auto body_start = received.find("\r\n\r\n");
    ASSERT_NE(body_start, std::string::npos);
    EXPECT_EQ(received.size() - body_start - 4, content.size());
    EXPECT_TRUE(received.compare(body_start + 4, std::string::npos, content) == 0);
}

TEST_F(FileRepliesTest, AClientLeavingDuringAFileLeavesTheServerServing) {
    for (int round = 0; round < 3; ++round) {
        const int handle = ask_for_big_file();
        ASSERT_GE(handle, 0);
        char buffer[4096];
        EXPECT_GT(::read(handle, buffer, sizeof buffer), 0);
        // Leaves with most of the file unsent: an abortive close, so the server's next send fails.
        const linger abort_close{1, 0};
        ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
        ::close(handle);
    }
    EXPECT_EQ(testing::http_get(url(false, "/我的课件/teach/big.bin")).body.size(), content_.size());
}

TEST_F(FileRepliesTest, AnImmediateRouteIsAnsweredWhileEveryHandlerThreadIsBusy) {
    auto blocked = std::async(std::launch::async, [this] { return testing::http_get(url(false, "/block")); });
    {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [this] { return blocked_; }));
    }
    for (const bool https : {false, true}) {
        HttpCall call;
        call.url = url(https, "/我的课件/teach/big.bin");
        call.headers = {"Range: bytes=0-99"};
        call.timeout_seconds = 10;
        const auto reply = testing::http_call(call);
        EXPECT_EQ(reply.status, 206) << (https ? "HTTPS" : "HTTP") << reply.error;
        EXPECT_TRUE(reply.body == content_.substr(0, 100));
    }
    release();
    EXPECT_EQ(blocked.get().status, 200);
}

}  // namespace
}  // namespace tavrin::server
