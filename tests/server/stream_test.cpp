// Streamed replies through the listeners: pieces reach the client while the producer still
// works, a client that leaves or stops reading is noticed, and open streams never hold up other
// clients or the server's stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/certificates.h"
#include "server/router.h"
#include "server/web_server.h"
#include "support/http_client.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace tavrin::server {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A plain TCP client that reads what has arrived so far.
class Connection {
  public:
    // connected_ records how the attempt ended and stays true after close(), so it does not tell
    // whether the connection is still open.
    explicit Connection(unsigned short port, int receive_buffer = 0) {
        handle_ = testing::connect_loopback(port, receive_buffer, 10);
        connected_ = handle_ >= 0;
    }
    ~Connection() { close(); }
    bool connected() const { return connected_; }
    int handle() const { return handle_; }
    void send(std::string_view bytes) { (void)::send(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Resetting the handle makes a second call harmless. Without it the destructor would close the
    // same number again, which could belong to another socket by then.
    void close() {
        if (handle_ >= 0) ::close(handle_);
        handle_ = -1;
    }
    // Reads until `marker` has arrived (counting from the start of what this connection has
    // received and not yet taken) and takes everything up to and including it; empty when the
    // connection ends or stays silent first.
    std::string take_until(std::string_view marker) {
        // Looks in the buffer before it reads, because one recv may deliver more than was asked
        // for: when headers and the first chunk arrive together, the first call takes the headers
        // and the next finds the chunk without touching the socket. Searching the whole buffer
        // also finds a marker that was split between two reads.
        while (true) {
            if (const auto at = received_.find(marker); at != std::string::npos) {
                auto taken = received_.substr(0, at + marker.size());
                received_.erase(0, at + marker.size());
                return taken;
            }
            char buffer[4096];
            const auto count = ::recv(handle_, buffer, sizeof buffer, 0);
            // What has arrived so far stays in received_, so a later call can still take it.
            if (count <= 0) return "";
            received_.append(buffer, static_cast<std::size_t>(count));
        }
    }
    // Everything until the server closes.
    std::string take_rest() {
        char buffer[4096];
        // Ends on a time-out or an error as well as on a close. New data goes behind what
        // take_until left over, and the exchange returns it all and empties the buffer.
        for (ssize_t count; (count = ::recv(handle_, buffer, sizeof buffer, 0)) > 0;)
            received_.append(buffer, static_cast<std::size_t>(count));
        return std::exchange(received_, {});
    }

  private:
    int handle_ = -1;
    bool connected_ = false;
    std::string received_;
};

// The same over TLS, through OpenSSL.
class TlsConnection {
  public:
    explicit TlsConnection(unsigned short port) : plain_(port) {
        // A client context does not verify the server's certificate unless told to, so the
        // self-signed one is accepted.
        context_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(context_);
        // The SSL object uses the socket without owning it; plain_ closes it.
        SSL_set_fd(ssl_, plain_.handle());
        // The handshake is tried only on a working connection, and anything but 1 counts as a
        // failure.
        connected_ = plain_.connected() && SSL_connect(ssl_) == 1;
    }
    // Runs before plain_ is destroyed, so the socket is still open while the SSL object is freed.
    // OpenSSL keeps its errors in a queue for each thread; clearing it stops errors of this client
    // from turning up in later calls on the test thread.
    ~TlsConnection() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        ERR_clear_error();
    }
    bool connected() const { return connected_; }
    void send(std::string_view bytes) { SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); }
    std::string take_until(std::string_view marker) {
        while (true) {
            if (const auto at = received_.find(marker); at != std::string::npos) {
                auto taken = received_.substr(0, at + marker.size());
                received_.erase(0, at + marker.size());
                return taken;
            }
            char buffer[4096];
            const auto count = SSL_read(ssl_, buffer, sizeof buffer);
            if (count <= 0) return "";
            received_.append(buffer, static_cast<std::size_t>(count));
        }
    }

  private:
    // Declared first so that its socket exists when the constructor body hands the handle to
    // OpenSSL.
    Connection plain_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
    std::string received_;
};

// A one-way gate a producer waits at until the test opens it.
class Latch {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns false when the patience runs out. The condition is checked under the lock, so an
    // open() that came before the wait is not missed.
    bool wait(std::chrono::seconds patience = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Streams the producers keep to write later (as an events hub does).
class Keeper {
  public:
    // Called on the server's threads while the test waits in wait_for, hence the lock and the
    // notification.
    void keep(std::shared_ptr<ResponseStream> stream) {
        std::lock_guard lock(mutex_);
        streams_.push_back(std::move(stream));
        changed_.notify_all();
    }
    bool wait_for(std::size_t count, std::chrono::seconds patience = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return streams_.size() >= count; });
    }
    // Returns a copy of the list, so the test can write to the streams without holding the lock.
    // The copied pointers also keep the streams alive after clear().
    std::vector<std::shared_ptr<ResponseStream>> streams() {
        std::lock_guard lock(mutex_);
        return streams_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        streams_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<ResponseStream>> streams_;
};

// Polls every 10 ms and tests the condition before the deadline, so a condition that already holds
// succeeds whatever the patience.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Mixes short events, text outside ASCII, a piece larger than the clients' 4096 byte buffers and
// an empty piece. In chunked encoding a chunk of length 0 ends the body, so writing the empty
// piece must not produce one, or "end" would be lost.
const std::vector<std::string> PIECES = {"data: one\n\n", "data: 二\n\n", std::string(100000, 'x'), "",
                                         "end"};

// SetUp prepares the routes, the certificate and the options but does not start the server, so a
// test can change options_ before it calls start().
class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto router = std::make_shared<Router>();
        // The producer stays inside its call while it waits, so the first piece can reach the
        // client only if the server sends it before the producer returns.
        router->get("/latched", [this](const Request&) {
            return event_stream_response([this](std::shared_ptr<ResponseStream> stream) {
                stream->write("first");
                latch_.wait();
                stream->write("second");
                stream->finish();
            });
        });
        // Writes from another thread after the producer has returned, then lets go.
        router->get("/pieces", [](const Request&) {
            return event_stream_response([](std::shared_ptr<ResponseStream> stream) {
                // The thread holds its own reference to the stream, and PIECES lives for the whole
                // program, so neither depends on the producer's call. There is no finish(): the
                // reply is expected to end when the last reference goes away.
                std::thread([stream] {
                    for (const auto& piece : PIECES) stream->write(piece);
                }).detach();
            });
        });
        // Keeps the stream after the producer has returned, so the reply stays open until the
        // client leaves, the server stops or the references are dropped.
        router->get("/kept", [this](const Request&) {
            return event_stream_response([this](std::shared_ptr<ResponseStream> stream) {
                stream->write(": open\n\n");
                keeper_.keep(std::move(stream));
            });
        });
        router->get("/flood", [this](const Request&) {
            return event_stream_response([this](std::shared_ptr<ResponseStream> stream) {
                const std::string piece(64 * 1024, 'f');
                std::uint64_t written = 0;
                bool accepted = true;
                // Stops at the first refused write. The bound of 512 MiB, 8192 pieces of 64 KiB,
                // only keeps the loop finite if no write is ever refused.
                while (written < 512ull * 1024 * 1024 && (accepted = stream->write(piece)))
                    written += piece.size();
                // A promise can be set once, so /flood can serve one request per test.
                flood_.set_value({accepted, stream->closed()});
            });
        });
        router->get("/plain", [](const Request&) { return text_response("plain", 200); });
        router_ = router;
        pair_ = CertificatePair{base_.path() / "server.crt", base_.path() / "server.key"};
        ASSERT_EQ(generate_self_signed_certificate(pair_), "");
        options_.bind_address = "127.0.0.1";
        options_.http_port = 0;
        options_.https_port = 0;
        options_.certificate = pair_;
    }
    // Opens the latch first, so a producer still waiting there can leave at once and does not hold
    // up the stop for its 20 seconds. The server is stopped here, before the members are
    // destroyed, because the handlers use latch_, keeper_ and flood_ through this.
    void TearDown() override {
        latch_.open();
        server_.stop();
    }
    void start() { ASSERT_TRUE(server_.start(router_, options_)); }
    // Valid only after start(), since the ports are 0 in the options and chosen by the system.
    std::string url(bool https, std::string_view path) const {
        return std::string(https ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(https ? server_.https_port() : server_.http_port()) +
               std::string(path);
    }

    TempDir base_;
    CertificatePair pair_;
    std::shared_ptr<Router> router_;
    WebServerOptions options_;
    WebServer server_;
    Latch latch_;
    Keeper keeper_;
    struct FloodResult {
        bool last_write_accepted;
        bool closed;
    };
    std::promise<FloodResult> flood_;
};

TEST_F(StreamTest, PiecesArriveWhileTheProducerStillWorksAndTheConnectionGoesOn) {
    start();
    Connection client(server_.http_port());
    ASSERT_TRUE(client.connected());
    client.send("GET /latched HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto head = client.take_until("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
    // A chunk is its length in hexadecimal, a line break, the data and another line break. The
    // latch is still closed here, so these bytes cannot have waited for the second piece.
    EXPECT_EQ(client.take_until("first\r\n"), "5\r\nfirst\r\n") << "the first piece before the producer ends";
    latch_.open();
    // The chunk of length 0 with an empty line after it ends the body without closing the
    // connection.
    EXPECT_EQ(client.take_until("0\r\n\r\n"), "6\r\nsecond\r\n0\r\n\r\n");

    // HEAD: the headers alone, and the keep-alive connection serves the next request.
    client.send("HEAD /latched HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto head_only = client.take_until("\r\n\r\n");
    EXPECT_EQ(head_only.rfind("HTTP/1.1 200", 0), 0u) << head_only;
    // The server closes after this reply, which is what ends take_rest().
    client.send("GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto rest = client.take_rest();
    // Any body bytes sent for HEAD would stand in front of this status line, so the prefix test
    // would catch them.
    EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0u) << "nothing of the HEAD reply's body came: " << rest;
    EXPECT_NE(rest.find("plain"), std::string::npos);
}

TEST_F(StreamTest, PiecesJoinedEqualWhatWasWritten) {
    start();
    std::string expected;
    for (const auto& piece : PIECES) expected += piece;
    for (const bool https : {false, true}) {
        // The client removes the chunk framing, so the body can be compared directly with the
        // joined pieces.
        const auto reply = testing::http_get(url(https, "/pieces"));
        EXPECT_EQ(reply.status, 200) << reply.error;
        EXPECT_EQ(reply.body, expected) << (https ? "HTTPS" : "HTTP");
    }
    // HTTP/1.0 has no chunks: the body runs until the server closes.
    Connection old_client(server_.http_port());
    old_client.send("GET /pieces HTTP/1.0\r\n\r\n");
    const auto reply = old_client.take_rest();
    const auto body_start = reply.find("\r\n\r\n");
    ASSERT_NE(body_start, std::string::npos);
    EXPECT_EQ(reply.find("chunked"), std::string::npos);
    // The 4 skips the empty line that ends the headers. The body must be the bare pieces, with no
    // chunk lengths between them.
    EXPECT_EQ(reply.substr(body_start + 4), expected);
}

TEST_F(StreamTest, AnHttpsConnectionGoesOnAfterAStream) {
    start();
    TlsConnection client(server_.https_port());
    ASSERT_TRUE(client.connected());
    std::string expected;
    for (const auto& piece : PIECES) expected += piece;
    // The second round works only if the first reply was ended properly and nothing of it was left
    // on the connection.
    for (int round = 0; round < 2; ++round) {
        client.send("GET /pieces HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto head = client.take_until("\r\n\r\n");
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
        // The marker fits only the final chunk: a length such as 186a0, for 100000 bytes, also
        // ends in 0 but is followed by data and not by a second line break.
        EXPECT_NE(client.take_until("0\r\n\r\n"), "") << "round " << round;
    }
    client.send("GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(client.take_until("plain").rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(StreamTest, AClientThatLeavesClosesTheStream) {
    start();
    for (const bool https : {false, true}) {
        // Drops the stream of the previous round, so wait_for(1) waits for the new one and front()
        // returns it.
        keeper_.clear();
        // The test client gives up after a second, leaving the stream open on the server.
        testing::HttpCall call;
        call.url = url(https, "/kept");
        call.timeout_seconds = 1;
        // The reply is ignored because the request is meant to time out; what matters is the
        // connection going away.
        testing::http_call(call);
        ASSERT_TRUE(keeper_.wait_for(1));
        const auto stream = keeper_.streams().front();
        // Nothing is written to the stream meanwhile, so the server has to notice the departure by
        // itself and not through a failed write.
        EXPECT_TRUE(eventually([&] { return stream->closed(); }, 2000ms)) << (https ? "HTTPS" : "HTTP");
        // A write to a closed stream is refused by its return value, which is how a producer
        // learns that it can stop.
        EXPECT_FALSE(stream->write("late"));
    }
}

TEST_F(StreamTest, AClientThatNeverReadsIsDroppedOverTheQueueLimit) {
    options_.stream_queue_limit = 256 * 1024;
    start();
    // The small receive buffer limits what the system takes in for a client that does not read, so
    // the data piles up in the server's queue and passes 256 KiB early.
    Connection client(server_.http_port(), 16 * 1024);
    client.send("GET /flood HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto result = flood_.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    const auto flood = result.get();
    // False means that the loop ended through a refused write and not by reaching its upper bound.
    EXPECT_FALSE(flood.last_write_accepted);
    EXPECT_TRUE(flood.closed);
    EXPECT_EQ(testing::http_get(url(false, "/plain")).status, 200);
}

TEST_F(StreamTest, ManyOpenStreamsDoNotHoldUpOthersNorTheStop) {
    start();
    constexpr std::size_t STREAMS = 300;
    std::vector<std::unique_ptr<Connection>> clients;
    for (std::size_t i = 0; i < STREAMS; ++i) {
        clients.push_back(std::make_unique<Connection>(server_.http_port()));
        clients.back()->send("GET /kept HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // All 300 requests have to be in the keeper before the next steps, so the plain request really
    // runs beside that many open streams.
    ASSERT_TRUE(keeper_.wait_for(STREAMS));

    testing::HttpCall call;
    call.url = url(false, "/plain");
    call.timeout_seconds = 10;
    EXPECT_EQ(testing::http_call(call).status, 200) << "a normal request beside the open streams";
    // The handlers run on a pool, so the keeper's order is not the clients' order: every
    // stream is written to, and the first client must see its own piece.
    auto streams = keeper_.streams();
    for (const auto& stream : streams) EXPECT_TRUE(stream->write(": ping\n\n"));
    // The taken text starts with the reply's status line, as nothing was read before. If the piece
    // had not arrived, take_until would give an empty string and the comparison would fail.
    EXPECT_EQ(clients.front()->take_until(": ping\n\n").substr(0, 4), "HTTP");

    // The test still holds references to all streams, so it is the stop that closes them and not
    // their release.
    server_.stop();
    for (const auto& stream : streams) {
        EXPECT_TRUE(stream->closed());
        EXPECT_FALSE(stream->write("after the stop"));
    }
    // Reads until the server's close; the refused text must not have reached the client.
    EXPECT_EQ(clients.back()->take_rest().find("after the stop"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::server
