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

#include <gtest/gtest.h>

#include "app/paths.h"
#include "server/certificates.h"
#include "server/courseware_routes.h"
#include "server/router.h"
#include "server/web_server.h"
#include "support/http_client.h"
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

        auto router = std::make_shared<Router>();
        register_courseware_routes(*router, context_);
        RoutePolicy immediate;
        immediate.pace = Pace::immediate;
        router->set_policy(Method::get, "/我的课件/<path>", immediate);
        router->get("/block", [this](const Request&) {
            std::unique_lock lock(mutex_);
            blocked_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            return text_response("released", 200);
        });
        pair_ = CertificatePair{base_.path() / "server.crt", base_.path() / "server.key"};
        ASSERT_EQ(generate_self_signed_certificate(pair_), "");
        WebServerOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.https_port = 0;
        options.certificate = pair_;
        options.handler_threads = 1;
        ASSERT_TRUE(server_.start(router, options));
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
    std::string url(bool https, const std::string& path) const {
        return std::string(https ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(https ? server_.https_port() : server_.http_port()) +
               testing::url_encode(path);
    }

    TempDir base_;
    RouteContext context_;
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
        const char* range;  // nullptr: the whole file
        std::size_t first;
        std::size_t length;
    };
    const Case cases[] = {
        {nullptr, 0, size},
        {"bytes=0-0", 0, 1},
        {"bytes=1000-", 1000, size - 1000},
        {"bytes=-500", size - 500, 500},
        {"bytes=1048570-4194320", 1048570, 4194320 - 1048570 + 1},
    };
    for (const bool https : {false, true}) {
        for (const auto& test : cases) {
            HttpCall call;
            call.url = url(https, "/我的课件/teach/big.bin");
            if (test.range) call.headers = {std::string("Range: ") + test.range};
            const auto reply = testing::http_call(call);
            const auto label = std::string(https ? "HTTPS " : "HTTP ") + (test.range ? test.range : "whole");
            EXPECT_EQ(reply.status, test.range ? 206 : 200) << label << reply.error;
            EXPECT_EQ(reply.body.size(), test.length) << label;
            EXPECT_TRUE(reply.body == content_.substr(test.first, test.length)) << label;
        }
    }
}

TEST_F(FileRepliesTest, AClientLeavingDuringAFileLeavesTheServerServing) {
    for (int round = 0; round < 3; ++round) {
        const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server_.http_port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string request =
            "GET " + testing::url_encode("/我的课件/teach/big.bin") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)!::write(handle, request.data(), request.size());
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
