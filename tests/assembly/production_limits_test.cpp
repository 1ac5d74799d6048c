// The limits the classroom server runs with. The listener's own tests set small limits of their
// own to stay quick, so the values a class meets are pinned here: the listener's defaults,
// which the classroom server takes as they are, and the ones a request can show at once on the
// server as the executables start it.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app/paths.h"
#include "assembly/classroom_server.h"
#include "server/web_server.h"
#include "support/http_client.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(ProductionLimits, TheListenerDefaultsAreTheClassroomLimits) {
    const server::WebServerOptions options;
    // Time-outs.
    EXPECT_EQ(options.limits.header_timeout_seconds, 30);
    EXPECT_EQ(options.limits.write_timeout_seconds, 60);
    EXPECT_EQ(options.limits.body_rate_window_seconds, 10);
    EXPECT_EQ(options.limits.body_minimum_rate, 1024u);
    EXPECT_EQ(options.limits.body_deadline_seconds, 600);
    // Caps.
    EXPECT_EQ(options.limits.header_limit, 16u * 1024);
    EXPECT_EQ(options.limits.body_limit, 256 * MiB);
    EXPECT_EQ(options.limits.memory_body_limit, 32 * MiB);
    EXPECT_EQ(options.limits.max_connections, 20000u);
    EXPECT_EQ(options.limits.max_connections_per_address, 512u);
    EXPECT_EQ(options.handler_threads, 16);
    EXPECT_EQ(options.slow_handler_threads, 48);
    EXPECT_EQ(options.slow_requests_limit, 96);
    EXPECT_EQ(options.stream_queue_limit, 1 * MiB);
    // The budget of bodies held in memory at once.
    EXPECT_EQ(options.memory_budget, 256 * MiB);
}

class ClassroomLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        AppPaths paths;
        paths.kind = RunKind::development;
        paths.base_dir = paths.resource_dir = paths.executable_dir = base_.path();
        server_ = std::make_unique<ClassroomServer>(paths, nullptr);
        ServerStartOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.teacher_port = 0;
        options.start_https = false;
        server_->start(options);
    }
    void TearDown() override { server_->stop(); }

    // The status line of the reply to a request head sent alone (its body never follows).
    std::string reply_to_head(const std::string& head) const {
        const int socket = testing::connect_loopback(server_->http_port(), 0, 10);
        if (socket < 0) return "no connection";
        (void)!::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[4096];
        while (reply.find("\r\n") == std::string::npos) {
            const auto count = ::recv(socket, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(socket);
        return reply.substr(0, reply.find("\r\n"));
    }

    testing::TempDir base_;
    std::unique_ptr<ClassroomServer> server_;
};

TEST_F(ClassroomLimits, RequestsBeyondTheCapsAreRefusedBeforeTheirBodies) {
    const auto host = "127.0.0.1:" + std::to_string(server_->http_port());
    const auto post = [&host](const std::string& type, std::uint64_t length) {
        return "POST /api/submit HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    EXPECT_EQ(reply_to_head(post("application/json", 32 * MiB + 1)), "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(reply_to_head(post("multipart/form-data; boundary=x", 256 * MiB + 1)),
              "HTTP/1.1 413 Payload Too Large");

    testing::HttpCall call;
    call.url = "http://127.0.0.1:" + std::to_string(server_->http_port()) + "/api/tree";
    call.headers = {"X-Padding: " + std::string(15 * 1024, 'a')};
    EXPECT_EQ(testing::http_call(call).status, 200) << "a 15 KiB head is within the limit";
    call.headers = {"X-Padding: " + std::string(17 * 1024, 'a')};
    EXPECT_EQ(testing::http_call(call).status, 431);
}

}  // namespace
}  // namespace tavrin
