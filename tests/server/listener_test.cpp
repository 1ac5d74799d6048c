/*
 * Starts real WebServer instances on loopback ports chosen by the system and checks what a client
 * sees of HTTPS, uploads, limits, time-outs, restarts and port conflicts. A test builds its
 * options from local_options(), starts the server with echo_router() and then reads the port back,
 * because that port is unknown until start has run. Well-formed requests go through the HTTP
 * client helper, while truncated or silent ones go through RawClient, which writes bytes exactly
 * as given. The handlers report what they received in their reply, so the assertions compare
 * replies and share no state with the server's threads.
 */
#include "server/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::server {
namespace {

using testing::http_call;
using testing::HttpCall;
using testing::TempDir;

// A raw TCP connection for clients that misbehave.
class RawClient {
public:
    // Connects at once. A failure is kept in connected_ instead of being thrown, so a test that
    // depends on the connection has to ask connected().
    explicit RawClient(unsigned short port, int patience_seconds = 10) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Set after connect, so it bounds the waits in recv and not the connection attempt. A
        // value of 0 would switch the time-out off and let recv wait for ever.
        timeval timeout{patience_seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL matters here: the server may already have closed the connection, and a plain
    // send would then raise SIGPIPE and end the whole test program. The result is dropped, so a
    // failed send shows up only in what is received afterwards.
    void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything until the peer closes (or the receive time-out).
    std::string receive_all() { return receive_until_close().bytes; }

    // Keeps the way a connection ended apart from what arrived, since both an orderly close and a
    // receive time-out may leave the same bytes behind.
    struct Ending {
        std::string bytes;
        bool orderly_close = false;  // recv returned 0: the peer closed, not our patience ran out
        std::chrono::steady_clock::duration waited{};
    };
    // Reads until recv reports the end or an error. A time-out and a reset both give -1 and so
    // leave orderly_close false; bytes received before that are still returned.
    Ending receive_until_close() {
        Ending ending;
        // Timing starts with this call and not with the connection, so time the test spent
        // elsewhere before calling is not part of waited.
        const auto start = std::chrono::steady_clock::now();
        char buffer[4096];
        while (true) {
            const auto count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count <= 0) {
                ending.orderly_close = count == 0;
                break;
            }
            ending.bytes.append(buffer, static_cast<std::size_t>(count));
        }
        ending.waited = std::chrono::steady_clock::now() - start;
        return ending;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Routes that mirror the request: /hello the connection's properties, /upload the parsed form,
// /echo the raw body. Each call gives a new router, so two servers in one test do not share one.
std::shared_ptr<Router> echo_router() {
    auto router = std::make_shared<Router>();
    router->get("/hello", [](const Request& request) {
        return json_response({{"https", request.is_https}, {"peer", request.remote_address}});
    });
    // Reads the temporary file inside the handler, because the upload test expects it to be gone
    // after the reply. The path goes into the reply so that the test can check this.
    router->post("/upload", [](const Request& request) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& file : request.files) {
            files.push_back({{"field", file.field_name},
                             {"name", file.filename},
                             {"size", file.size},
                             {"content", testing::read_file(file.temp_path)},
                             {"temp", file.temp_path.string()}});
        }
        // A missing note field becomes an empty string, so the reply has the same keys either way.
        return json_response({{"note", request.form_value("note").value_or("")}, {"files", files}});
    });
    router->post("/echo", [](const Request& request) { return text_response(request.body, 200); });
    return router;
}

WebServerOptions local_options() {
    WebServerOptions options;
    options.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so tests do not collide with each other or with
    // other programs. The real number comes from http_port() or https_port() after the start.
    options.http_port = 0;
    options.https_port = 0;
    // HTTPS is off by default here; a test that turns it on also has to supply a certificate pair.
    options.start_https = false;
    return options;
}

// Returns what the server printed while starting, for failure messages and for the test that looks
// for an error line. The result of start itself is not passed on, so callers detect a listener
// that failed by its port being 0.
std::string start_quietly(WebServer& server, std::shared_ptr<Router> router, const WebServerOptions& options) {
    ::testing::internal::CaptureStdout();
    server.start(std::move(router), options);
    return ::testing::internal::GetCapturedStdout();
}

TEST(Listener, ServesHttpsWithAGeneratedCertificate) {
    TempDir dir;
    // Nothing here creates the data directory, so the generator has to make it before it can write
    // the two files.
    const CertificatePair pair{dir.path() / "data/cert.pem", dir.path() / "data/key.pem"};
    // An empty string means success; otherwise the text is the error and shows up in the failure
    // message.
    ASSERT_EQ(generate_self_signed_certificate(pair), "");
    struct stat info {};
    ASSERT_EQ(::stat(pair.private_key.c_str(), &info), 0);
    // The mask removes the file type bits from st_mode and leaves the permissions: 0600 lets the
    // owner read and write the key and gives group and others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The certificate: RSA 2048, SHA-256, CN and SAN localhost, ten years.
    FILE* file = std::fopen(pair.certificate.c_str(), "r");
    ASSERT_TRUE(file);
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_TRUE(certificate);
    // The get0 call lends a key that still belongs to the certificate, so it is not freed here and
    // must not be used after X509_free.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_check_host(certificate, "localhost", 0, 0, nullptr), 1);
    int days = 0, seconds = 0;
    // The difference is split into whole days and remaining seconds. The expected 3650 is 10 ×
    // 365, so leap days are not added.
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate));
    EXPECT_EQ(days, 3650);
    X509_free(certificate);

    WebServer server;
    auto options = local_options();
    options.start_https = true;
    options.certificate = pair;
    const auto console = start_quietly(server, echo_router(), options);
    // A port of 0 means that the HTTPS listener did not come up; the captured console text then
    // tells why.
    ASSERT_NE(server.https_port(), 0) << console;
    const auto reply = testing::http_get("https://127.0.0.1:" + std::to_string(server.https_port()) + "/hello");
    EXPECT_EQ(reply.status, 200) << reply.error;
    // The exact text also fixes the JSON form: keys in sorted order, no spaces and one line break
    // at the end.
    EXPECT_EQ(reply.body, "{\"https\":true,\"peer\":\"127.0.0.1\"}\n");
    const auto plain = testing::http_get("http://127.0.0.1:" + std::to_string(server.http_port()) + "/hello");
    EXPECT_EQ(plain.body, "{\"https\":false,\"peer\":\"127.0.0.1\"}\n");
}

TEST(Listener, StreamsMultipartUploadsToTemporaryFilesRemovedAfterTheReply) {
    TempDir dir;
    // 300000 filler bytes plus the 3 of "end" give the 300003 expected below. The different tail
    // exposes a file that was cut short or assembled in the wrong order.
    const auto upload = dir.write("报告.txt", std::string(300000, 'x') + "end");
    WebServer server;
    start_quietly(server, echo_router(), local_options());
    HttpCall call;
    call.method = "POST";
    call.url = "http://127.0.0.1:" + std::to_string(server.http_port()) + "/upload";
    call.form = {{"note", "你好"}};
    call.form_files = {{"files", upload.string(), "报告.txt"}};
    const auto reply = http_call(call);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["note"], "你好");
    ASSERT_EQ(body["files"].size(), 1u);
    EXPECT_EQ(body["files"][0]["name"], "报告.txt");
    EXPECT_EQ(body["files"][0]["size"], 300003);
    EXPECT_EQ(body["files"][0]["content"], testing::read_file(upload));
    // The handler had read this very path while it ran, so the file did exist; its absence now
    // shows that it was removed.
    EXPECT_FALSE(std::filesystem::exists(body["files"][0]["temp"].get<std::string>()));
}

TEST(Listener, RefusesWhatIsTooLargeOrMalformed) {
    WebServer server;
    auto options = local_options();
    // Small enough that the 2048 and 4096 byte bodies below exceed it while "small" passes.
    options.limits.body_limit = 1024;
    start_quietly(server, echo_router(), options);
    const auto port = server.http_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // A body over the limit: 413 in the route's envelope, whether announced or chunked.
    const auto large = testing::http_post_json(base + "/echo", std::string(2048, 'a'));
    EXPECT_EQ(large.status, 413);
    EXPECT_NE(large.body.find("\"success\":false"), std::string::npos);
    HttpCall chunked;
    chunked.method = "POST";
    chunked.url = base + "/echo";
    chunked.body = std::string(4096, 'b');
    // With chunked encoding no length is announced, so the server can find the excess only by
    // counting the body as it arrives.
    chunked.headers = {"Transfer-Encoding: chunked"};
    EXPECT_EQ(http_call(chunked).status, 413);
    EXPECT_EQ(testing::http_post_json(base + "/echo", "small").body, "small");

    // Headers beyond the limit.
    HttpCall huge_header;
    huge_header.url = base + "/hello";
    huge_header.headers = {"X-Padding: " + std::string(20000, 'p')};
    EXPECT_EQ(http_call(huge_header).status, 431);

    // A multipart body that never closes.
    RawClient raw(port);
    // The announced length is 40, and the body part of this text has 38 bytes: 6 for the boundary
    // line and 32 for the header line.
    raw.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XY\r\n"
             "Content-Length: 40\r\nConnection: close\r\n\r\n--XY\r\nContent-Disposition: form-data\r\n");
    // Two line feeds fill the body up to 40 bytes. The server therefore has the complete body and
    // must reject its content, instead of waiting for more until a time-out.
    raw.send(std::string(40 - 38, '\n'));
    EXPECT_NE(raw.receive_all().find("HTTP/1.1 400"), std::string::npos);

    // Garbage instead of HTTP.
    RawClient garbage(port);
    garbage.send("\x01\x02 nonsense\r\n\r\n");
    EXPECT_NE(garbage.receive_all().find("400"), std::string::npos);

    // After all these refusals the same server must still answer a normal request.
    EXPECT_EQ(testing::http_get(base + "/hello").status, 200);
}

TEST(Listener, ClosesSilentAndIdleConnectionsInOrderAfterTheHeaderTimeOut) {
    WebServer server;
    auto options = local_options();
    options.limits.header_timeout_seconds = 1;
    start_quietly(server, echo_router(), options);
    const auto port = server.http_port();
    // The clients wait longer than the server's time-out, so that only the server's close
    // (recv returning 0) ends their wait in time.
    constexpr int patience_seconds = 6;

    RawClient silent(port, patience_seconds);
    silent.send("GET /hel");  // and then nothing more
    RawClient idle(port, patience_seconds);
    idle.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");  // keep-alive, then idle

    // The idle client's reply waits in its socket buffer meanwhile, so reading the two connections
    // one after the other loses nothing.
    const auto silent_end = silent.receive_until_close();
    EXPECT_TRUE(silent_end.orderly_close) << "the silent client's own time-out ended its wait";
    // The server closes without sending an error reply for the unfinished request line.
    EXPECT_EQ(silent_end.bytes, "");
    // With a server time-out of 1 second and a patience of 6, the close must come in under 5
    // seconds, which leaves room for a slow machine.
    EXPECT_LT(silent_end.waited, std::chrono::seconds(patience_seconds - 1));

    const auto idle_end = idle.receive_until_close();
    EXPECT_TRUE(idle_end.orderly_close) << "the idle keep-alive client's own time-out ended its wait";
    // rfind from position 0 is a prefix test: the reply to the first request arrived in full form
    // before the idle wait began.
    EXPECT_EQ(idle_end.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << idle_end.bytes;
    EXPECT_LT(idle_end.waited, std::chrono::seconds(patience_seconds - 1));
}

TEST(Listener, SilentClientsDoNotHoldUpOthers) {
    WebServer server;
    auto options = local_options();
    // Far longer than the others' patience below: a server that gives a thread to each
    // connection it waits on keeps those threads until this time-out and the others starve.
    options.limits.header_timeout_seconds = 120;
    start_quietly(server, echo_router(), options);
    const auto port = server.http_port();

    std::vector<std::unique_ptr<RawClient>> silent;
    // Three connections per handler thread, half of them with a partial request. With 4 threads
    // that is 12 connections, 6 of them partial, so either kind alone outnumbers the threads.
    for (int i = 0; i < 3 * options.handler_threads; ++i) {
        silent.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(silent.back()->connected());
        if (i % 2 == 0) silent.back()->send("GET /hel");  // half a request line; the rest say nothing
    }
    for (int i = 0; i < 5; ++i) {
        HttpCall call;
        call.url = "http://127.0.0.1:" + std::to_string(port) + "/hello";
        call.timeout_seconds = 5;
        const auto reply = http_call(call);
        EXPECT_EQ(reply.status, 200) << reply.error;
    }
}

TEST(Listener, StopFreesThePortsForALaterStart) {
    WebServer server;
    start_quietly(server, echo_router(), local_options());
    // Read before stop, since the number is needed afterwards to check that the port is closed and
    // to ask for it again.
    const auto port = server.http_port();
    server.stop();
    EXPECT_FALSE(server.running());
    // A non-empty error means that no HTTP reply came at all, as opposed to a reply with an error
    // status.
    EXPECT_NE(testing::http_get("http://127.0.0.1:" + std::to_string(port) + "/hello").error, "");

    auto options = local_options();
    // Asks for the same number explicitly on the same server object, so stop must both release the
    // port and leave the object ready for another start.
    options.http_port = port;
    start_quietly(server, echo_router(), options);
    EXPECT_EQ(server.http_port(), port);
    EXPECT_EQ(testing::http_get("http://127.0.0.1:" + std::to_string(port) + "/hello").status, 200);
}

TEST(Listener, APortInUseIsReportedAndTheOtherListenerServes) {
    TempDir dir;
    const CertificatePair pair{dir.path() / "cert.pem", dir.path() / "key.pem"};
    ASSERT_EQ(generate_self_signed_certificate(pair), "");
    WebServer occupant;
    start_quietly(occupant, echo_router(), local_options());

    WebServer server;
    auto options = local_options();
    // The occupant stays in scope until the end of the test, which keeps this port taken while the
    // second server starts.
    options.http_port = occupant.http_port();
    options.start_https = true;
    options.certificate = pair;
    const auto console = start_quietly(server, echo_router(), options);
    // The failed listener reports port 0, not the number it was asked for.
    EXPECT_EQ(server.http_port(), 0);
    EXPECT_NE(console.find("[ERROR] HTTP 服务启动失败: 端口 " + std::to_string(occupant.http_port()) + " 已被占用"),
              std::string::npos);
    ASSERT_NE(server.https_port(), 0);
    EXPECT_EQ(testing::http_get("https://127.0.0.1:" + std::to_string(server.https_port()) + "/hello").status, 200);
}

}  // namespace
}  // namespace tavrin::server
