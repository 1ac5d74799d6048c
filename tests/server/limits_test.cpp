// What keeps one client from costing the class its server: bodies held in memory have a lower
// cap than form uploads and share one memory budget, taken as their bytes arrive and at most a
// share of it per client address; a body must arrive at a minimum pace,
// "/api/templates/read" refuses huge pages, and HTTPS offers only forward-secret AEAD suites and
// resumes sessions.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

using testing::TempDir;

int connect_to(unsigned short port, const char* from = nullptr) {
    return testing::connect_loopback(port, 0, 0, from);
}

// Sends only the request's head and reads the reply until the server closes or `patience`
// seconds pass without a byte.
std::string send_head(unsigned short port, const std::string& head, int patience = 20) {
    const int handle = testing::connect_loopback(port, 0, patience);
    if (handle < 0) return "";
    (void)!::write(handle, head.data(), head.size());
    std::string reply;
    char buffer[4096];
    for (ssize_t count; (count = ::read(handle, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(count));
    ::close(handle);
    return reply;
}

class LimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context_.paths.base_dir = context_.paths.resource_dir = base_.path();
        context_.web_dir = base_.path() / "web";
        context_.templates_dir = base_.path() / path_from_utf8(COURSEWARE_DIR_NAME);
        std::filesystem::create_directories(context_.web_dir);
        std::filesystem::create_directories(context_.templates_dir / "teach");
        auto router = std::make_shared<Router>();
        register_courseware_routes(*router, context_);
        pair_ = CertificatePair{base_.path() / "server.crt", base_.path() / "server.key"};
        ASSERT_EQ(generate_self_signed_certificate(pair_), "");
        WebServerOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.https_port = 0;
        options.certificate = pair_;
        server_.start(router, options);
    }
    void TearDown() override { server_.stop(); }

    TempDir base_;
    RouteContext context_;
    CertificatePair pair_;
    WebServer server_;
};

TEST_F(LimitsTest, BodiesHeldInMemoryHaveTheirOwnCap) {
    const auto json =
        send_head(server_.http_port(),
                  "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: 40000000\r\n\r\n");
    EXPECT_EQ(json.rfind("HTTP/1.1 413", 0), 0u) << json.substr(0, 200);
    EXPECT_NE(json.find("32 MB"), std::string::npos) << json.substr(0, 400);
    // A form of the same size streams to disk and is only held to the larger cap.
    const auto form =
        send_head(server_.http_port(),
                  "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: multipart/form-data; boundary=xyz\r\nContent-Length: 40000000\r\n"
                  "Connection: close\r\n\r\n--xyz--\r\n",
                  2);
    EXPECT_EQ(form.find("413"), std::string::npos) << form.substr(0, 200);
}

TEST_F(LimitsTest, HugePagesAreNotReadIntoMemory) {
    {
        std::ofstream page(context_.templates_dir / "teach" / "huge.html", std::ios::binary);
        page << "<html>" << std::string(17 * 1024 * 1024, 'x');
    }
    const auto reply = testing::http_get("http://127.0.0.1:" + std::to_string(server_.http_port()) +
                                         "/api/templates/read?path=teach/huge.html");
    EXPECT_EQ(reply.status, 413);
    EXPECT_LT(reply.body.size(), 1000u);
}

// Whether the server drops the connection within two seconds without a request.
bool dropped(int handle) {
    timeval wait{2, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    const auto count = ::recv(handle, &byte, 1, 0);
    return count == 0 || (count < 0 && errno == ECONNRESET);
}

// One whole reply to a request for the tree, read to the end of its body so that the
// connection can be asked again; empty when the server closes it first.
std::string get_on(int handle) {
    const std::string request = "GET /api/tree HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(handle, request.data(), request.size());
    timeval wait{10, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string reply;
    std::size_t expected = std::string::npos;
    while (reply.size() < expected) {
        char buffer[4096];
        const auto count = ::recv(handle, buffer, sizeof buffer, 0);
        if (count <= 0) return {};
        reply.append(buffer, static_cast<std::size_t>(count));
        const auto head_end = reply.find("\r\n\r\n");
        const auto length = reply.find("Content-Length: ");
        if (expected == std::string::npos && head_end != std::string::npos && length < head_end)
            expected = head_end + 4 + std::stoul(reply.substr(length + 16));
    }
    return reply;
}

TEST(ConnectionCaps, TheNewestConnectionBeyondACapIsClosedUnlessASilentOneMakesRoom) {
    TempDir base;
    RouteContext context;
    context.templates_dir = base.path() / "courseware";
    std::filesystem::create_directories(context.templates_dir);
    auto router = std::make_shared<Router>();
    register_courseware_routes(*router, context);
    WebServerOptions options;
    options.bind_address = "0.0.0.0";
    options.http_port = 0;
    options.start_https = false;
    options.limits.max_connections = 4;
    options.limits.max_connections_per_address = 3;
    WebServer server;
    ASSERT_TRUE(server.start(router, options));
    const auto port = server.http_port();

    // Each held connection is served once before the next one opens: connections waiting in
    // the backlog together may be taken by different threads in either order, and only one
    // that the server already serves is established.
    std::vector<int> held;
    const auto hold = [&](const char* address) {
        held.push_back(connect_to(port, address));
        EXPECT_EQ(get_on(held.back()).rfind("HTTP/1.1 200", 0), 0u) << "within the caps from " << address;
    };
    for (int i = 0; i < 3; ++i) hold("127.0.0.1");
    const int over_address = connect_to(port, "127.0.0.1");
    EXPECT_TRUE(dropped(over_address)) << "a fourth connection from one address";
    ::close(over_address);
    hold("127.0.0.2");
    const int over_total = connect_to(port, "127.0.0.3");
    EXPECT_TRUE(dropped(over_total)) << "a fifth connection in all";
    ::close(over_total);

    for (const int handle : held)
        EXPECT_EQ(get_on(handle).rfind("HTTP/1.1 200", 0), 0u) << "established ones are served";
    ::close(held[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A connection that never asks for anything holds its place only until a newcomer needs it.
    const int silent = connect_to(port, "127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int newcomer = connect_to(port, "127.0.0.3");
    EXPECT_EQ(get_on(newcomer).rfind("HTTP/1.1 200", 0), 0u) << "a silent connection makes room";
    EXPECT_TRUE(dropped(silent)) << "the silent connection";
    for (std::size_t i = 1; i < held.size(); ++i)
        EXPECT_EQ(get_on(held[i]).rfind("HTTP/1.1 200", 0), 0u) << "established ones are still served";
    ::close(silent);
    ::close(newcomer);
    for (std::size_t i = 1; i < held.size(); ++i) ::close(held[i]);
    server.stop();
}

// A router whose one route answers the size of the body it was given.
std::shared_ptr<Router> body_size_router() {
    auto router = std::make_shared<Router>();
    router->post("/echo", [](const Request& request) {
        return json_response({{"size", request.body.size()}, {"success", true}});
    });
    return router;
}

testing::HttpReply post_body(unsigned short port, std::size_t size) {
    testing::HttpCall call;
    call.method = "POST";
    call.url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
    call.headers = {"Content-Type: application/json"};
    call.body = std::string(size, 'a');
    call.timeout_seconds = 20;
    return testing::http_call(call);
}

// Whether the server has answered or closed; never waits.
bool ended(int handle, std::string& reply) {
    char buffer[1024];
    const auto count = ::recv(handle, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) reply.append(buffer, static_cast<std::size_t>(count));
    return count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(BodyPace, BodiesTooSlowOrTooLateAreEndedWhileOthersAreServed) {
    struct Case {
        const char* name;
        std::size_t piece;
        std::chrono::milliseconds pause;
        int deadline_seconds;
    };
    const Case cases[] = {
        {"a trickle at 600 bytes a second", 120, std::chrono::milliseconds(200), 600},
        {"a steady body past the deadline", 4096, std::chrono::milliseconds(100), 2},
    };
    for (const auto& test : cases) {
        WebServerOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.start_https = false;
        options.limits.body_rate_window_seconds = 1;  // the default rate, judged sooner
        options.limits.body_deadline_seconds = test.deadline_seconds;
        WebServer server;
        ASSERT_TRUE(server.start(body_size_router(), options));
        const int handle = connect_to(server.http_port());
        const std::string head =
            "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 10000000\r\n\r\n";
        (void)!::write(handle, head.data(), head.size());
        const auto started = std::chrono::steady_clock::now();
        std::string reply;
        bool over = false;
        for (int round = 0; !over && std::chrono::steady_clock::now() - started < std::chrono::seconds(20);
             ++round) {
            const std::string piece(test.piece, 'a');
            over = ::send(handle, piece.data(), piece.size(), MSG_NOSIGNAL) < 0 || ended(handle, reply);
            if (round == 2) {
                EXPECT_EQ(post_body(server.http_port(), 200000).status, 200) << test.name;
            }
            std::this_thread::sleep_for(test.pause);
        }
        EXPECT_TRUE(over) << test.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << test.name;
        if (!reply.empty()) {
            EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
        }
        ::close(handle);
        server.stop();
    }
}

// Opens a connection from `source` that posts a body declaring `declared` bytes and sends the
// first `sent` of them.
int start_body(unsigned short port, const char* source, std::size_t declared, std::size_t sent,
               const char* path = "/echo") {
    const int handle = connect_to(port, source);
    const std::string head = std::string("POST ") + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(declared) + "\r\n\r\n" + std::string(sent, ' ');
    (void)!::send(handle, head.data(), head.size(), MSG_NOSIGNAL);
    return handle;
}

testing::HttpReply post_body_from(unsigned short port, const char* source, std::size_t size) {
    testing::HttpCall call;
    call.method = "POST";
    call.url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
    call.headers = {"Content-Type: application/json"};
    call.body = std::string(size, 'a');
    call.source_address = source;
    call.timeout_seconds = 20;
    return testing::http_call(call);
}

TEST(MemoryBudget, BodiesTakeMemoryAsTheyArriveAndOneAddressOnlyItsShare) {
    WebServerOptions options;
    options.bind_address = "127.0.0.1";
    options.http_port = 0;
    options.start_https = false;
    options.memory_budget = 1024 * 1024;
    options.limits.memory_body_limit = 256 * 1024;  // also one address's share: a quarter
    WebServer server;
    ASSERT_TRUE(server.start(body_size_router(), options));
    const auto port = server.http_port();
    constexpr std::size_t DECLARED = 250000;

    // Four devices announce bodies that together would fill the budget, and send little.
    std::vector<int> announced;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        announced.push_back(start_body(port, source, DECLARED, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(post_body_from(port, "127.0.0.9", 200000).status, 200) << "announced lengths hold no memory";

    // One device sends five large bodies at once: it gets its share, and the class keeps the rest.
    std::vector<int> hogs;
    for (int i = 0; i < 5; ++i) hogs.push_back(start_body(port, "127.0.0.6", DECLARED, 200000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int refused = 0;
    for (const int handle : hogs) {
        std::string reply;
        for (int i = 0; i < 50 && !ended(handle, reply); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reply.rfind("HTTP/1.1 503", 0) != 0) continue;
        ++refused;
        EXPECT_NE(reply.find("Retry-After: 5"), std::string::npos) << reply;
        EXPECT_NE(reply.find(R"("message":"\u670d\u52a1\u7e41\u5fd9\uff0c\u8bf7\u7a0d\u540e\u518d\u8bd5")"),
                  std::string::npos)
            << reply;
    }
    EXPECT_GE(refused, 4) << "one address holds at most its share";
    const auto victim = post_body_from(port, "127.0.0.9", 200000);
    EXPECT_EQ(victim.status, 200) << victim.body;
    for (const int handle : hogs) ::close(handle);
    for (const int handle : announced) ::close(handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Four devices, each within its share, hold most of the memory together: a body that
    // does not fit in what is left is refused, whoever sends it.
    std::vector<int> fillers;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        fillers.push_back(start_body(port, source, DECLARED, 240000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(post_body_from(port, "127.0.0.9", 200000).status, 503) << "the total holds";
    for (const int handle : fillers) ::close(handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(post_body_from(port, "127.0.0.6", 200000).status, 200)
        << "the memory is given back when a request ends";
    server.stop();
}

// Students trickling huge declared bodies into the submit route, as many as a phone can open,
// while another student submits: the victim's submission is stored every time.
TEST_F(LimitsTest, TricklingBodiesFromOneDeviceNeverBlockAnotherDevicesSubmit) {
    const auto port = server_.http_port();
    for (const int tricklers : {1, 8, 64}) {
        std::vector<int> handles;
        for (int i = 0; i < tricklers; ++i)
            handles.push_back(start_body(port, "127.0.0.2", 33554432, 4200, "/api/submit"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        testing::HttpCall call;
        call.method = "POST";
        call.url = "http://127.0.0.1:" + std::to_string(port) + "/api/submit";
        call.headers = {"Content-Type: application/json"};
        call.body = R"({"teacher": "teach", "activity_id": "quiz", "student_id": "s1", "answer": "B"})";
        call.source_address = "127.0.0.3";
        const auto reply = testing::http_call(call);
        EXPECT_EQ(reply.status, 201) << tricklers << " tricklers: " << reply.body;
        for (const int handle : handles) ::close(handle);
    }
}

// Shakes hands with the HTTPS listener offering only `suites` at TLS 1.2; returns the session
// when the handshake succeeded (reusing `resume` when given) and whether it was resumed.
SSL_SESSION* handshake(unsigned short port, const char* suites, SSL_SESSION* resume, bool& resumed) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context, suites);
    SSL* ssl = SSL_new(context);
    const int handle = connect_to(port);
    SSL_set_fd(ssl, handle);
    if (resume) SSL_set_session(ssl, resume);
    SSL_SESSION* session = nullptr;
    if (SSL_connect(ssl) == 1) {
        resumed = SSL_session_reused(ssl) == 1;
        session = SSL_get1_session(ssl);
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(handle);
    SSL_CTX_free(context);
    return session;
}

TEST_F(LimitsTest, HttpsOffersOnlyForwardSecretSuitesAndResumesSessions) {
    bool resumed = false;
    EXPECT_EQ(handshake(server_.https_port(), "AES128-SHA:AES256-GCM-SHA384", nullptr, resumed), nullptr)
        << "suites without forward secrecy are refused";
    EXPECT_EQ(handshake(server_.https_port(), "ECDHE-RSA-AES128-SHA", nullptr, resumed), nullptr)
        << "suites without AEAD are refused";
    SSL_SESSION* first = handshake(server_.https_port(), "ECDHE-RSA-AES128-GCM-SHA256", nullptr, resumed);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(resumed);
    SSL_SESSION* second = handshake(server_.https_port(), "ECDHE-RSA-AES128-GCM-SHA256", first, resumed);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(resumed) << "a returning client skips the full handshake";
    SSL_SESSION_free(first);
    SSL_SESSION_free(second);
}

}  // namespace
}  // namespace tavrin::server
