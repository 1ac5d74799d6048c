/*
 * Runs a small HTTP server that stands in for an AI provider in tests, with chat, image and video
 * endpoints under /v1. FakeListener accepts connections and gives each its own thread, which
 * parses requests and passes them to State::handle(). That method records the request, then
 * answers from a script set by the test, from markers such as [[fail]] in the prompt, or with a
 * built-in demo answer. Streamed chat answers go through SocketStream, which writes chunks
 * straight to the connection. State is shared by the test thread and the connection threads under
 * one mutex, and its condition variable wakes waits on shutdown, permits and counters.
 */
#include "support/fake_provider.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/console.h"
#include "app/json_input.h"
#include "server/multipart.h"
#include "server/router.h"
#include "support/fake_reading.h"

namespace tavrin::testing {
namespace {

// The image reply with an odd running number carries this text inline as b64_json; the others give
// a link instead.
constexpr std::string_view PNG_BASE64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4n8YARAwQCgArFgWVjjyH6QAAAABJRU5ErkJggg==";

// Not a playable film: a file that begins like an MP4 so that a saved video can be recognised.
constexpr std::string_view FAKE_MP4 = std::string_view(
    "\x00\x00\x00\x18"
    "ftypmp42\x00\x00\x00\x00mp42isom"
    "fake video from tavrin-fake-provider\n",
    24 + 37);

// A file that cannot be opened yields an empty string, not an error. The extra parentheses around
// the first iterator keep the line from being parsed as a function declaration.
std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A streamed reply body written straight to the connection with chunked transfer coding.
class SocketStream final : public server::ResponseStream {
  public:
    // Only a reference to the socket is kept, so the stream must be gone before the connection
    // thread leaves send_stream(), which waits for exactly that.
    explicit SocketStream(tcp::socket& socket) : socket_(socket) {}
    ~SocketStream() override { finish(); }

    // Sends the piece as one HTTP chunk: its size in hexadecimal, the bytes, then a line end. A
    // piece of 26 bytes goes out after the line "1a". The result is false once the stream has
    // ended or a write has failed, which tells the producer to stop.
    bool write(std::string_view piece) override {
        std::lock_guard lock(mutex_);
        if (broken_ || ended_) return false;
        // A chunk of size zero marks the end of a chunked body, so an empty piece must not reach
        // the socket.
        if (piece.empty()) return true;
        char size_line[32];
        const int length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        const std::array<asio::const_buffer, 3> buffers{
            asio::buffer(size_line, static_cast<std::size_t>(length)),
            asio::buffer(piece.data(), piece.size()), asio::buffer("\r\n", 2)};
        boost::system::error_code error;
        asio::write(socket_, buffers, error);
        if (error) broken_ = true;
        return !broken_;
    }

    // Asks without blocking whether the client has gone. Once a loss is seen it is remembered in
    // broken_, so later calls and writes need no further check of the socket.
    bool closed() const override {
        std::lock_guard lock(mutex_);
        if (broken_ || ended_) return true;
        pollfd watch{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
        // With a timeout of 0, poll returns at once; no event means that the connection is idle
        // but still there.
        if (::poll(&watch, 1, 0) <= 0) return false;
        if (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            broken_ = true;
            return true;
        }
        char byte;
        // Peeking leaves any bytes in the socket. A result of 0 means the client closed its side,
        // while EAGAIN or EWOULDBLOCK means there is just nothing to read.
        const auto got = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) broken_ = true;
        return broken_;
    }

    // May be called more than once, as the destructor calls it again: only the first call writes
    // the closing zero-size chunk, and none is written on a broken connection.
    void finish() override {
        {
            std::lock_guard lock(mutex_);
            if (!ended_) {
                // Set on a broken connection too, since wait_until_ended() waits for this flag
                // alone.
                ended_ = true;
                if (!broken_) {
                    boost::system::error_code error;
                    asio::write(socket_, asio::buffer("0\r\n\r\n", 5), error);
                }
            }
        }
        ended_signal_.notify_all();
    }

    // Ends the connection with a TCP reset, as a provider whose connection breaks mid-answer.
    void reset_connection() {
        std::lock_guard lock(mutex_);
        // Both flags are set before the close, so that later calls to write(), closed() and
        // finish() return without touching the closed socket.
        ended_ = true;
        broken_ = true;
        boost::system::error_code error;
        // Lingering with a timeout of 0 makes close() drop unsent data and send a reset in place
        // of an orderly end.
        socket_.set_option(asio::socket_base::linger(true, 0), error);
        socket_.close(error);
        ended_signal_.notify_all();
    }

    // Blocks the connection thread until finish() or reset_connection() has run, and returns at
    // once if one already has.
    void wait_until_ended() {
        std::unique_lock lock(mutex_);
        ended_signal_.wait(lock, [this] { return ended_; });
    }

  private:
    tcp::socket& socket_;
    mutable std::mutex mutex_;
    std::condition_variable ended_signal_;
    // Mutable because closed() is const and yet records a loss that it discovers.
    mutable bool broken_ = false;
    bool ended_ = false;
};

// A blocking HTTP/1.1 listener: one thread accepts, one thread serves each connection. Small
// and independent of the server under test, and able to stream a reply piece by piece.
class FakeListener {
  public:
    using Handler = std::function<server::Response(server::Request&)>;

    // Binds and listens before returning, so a client can connect as soon as the object exists. A
    // bad address or a port in use throws from here.
    FakeListener(const std::string& bind_address, unsigned short port, std::filesystem::path scratch_dir,
                 Handler handler)
        : acceptor_(io_), scratch_dir_(std::move(scratch_dir)), handler_(std::move(handler)) {
        const tcp::endpoint endpoint(asio::ip::make_address(bind_address), port);
        acceptor_.open(endpoint.protocol());
        // Lets a fixed port be bound again while old connections on it still linger in the
        // TIME_WAIT state.
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(128);
        // With port 0 the system chooses a free one, so the real number has to be read back from
        // the socket.
        port_ = acceptor_.local_endpoint().port();
        // The first accept must be pending before the thread starts, because run() returns at once
        // when it has no work.
        accept_next();
        io_thread_ = std::thread([this] { io_.run(); });
    }

    ~FakeListener() {
        // Stops the loops in serve() after their current request and keeps a late accept from
        // starting another connection.
        stopping_ = true;
        asio::post(io_, [this] {
            boost::system::error_code error;
            acceptor_.close(error);
        });
        io_.stop();
        // Joined before the list is emptied: accepts run on this thread, so no connection can be
        // added after it has ended.
        if (io_thread_.joinable()) io_thread_.join();
        std::list<Connection> connections;
        {
            std::lock_guard lock(mutex_);
            for (auto& connection : connections_) {
                // Wakes a connection thread blocked in a read; it closes its socket itself.
                ::shutdown(connection.socket->native_handle(), SHUT_RDWR);
            }
            // Moves the threads to a local list so that they are joined without holding mutex_.
            connections.swap(connections_);
        }
        // Waits for requests still in the handler, so whoever destroys the listener must first
        // make the handler's own waits end.
        for (auto& connection : connections) connection.thread.join();
    }

    unsigned short port() const { return port_; }

  private:
    struct Connection {
        // Shared between the connection thread, which serves on it, and the destructor, which
        // shuts it down to wake a blocked read.
        std::shared_ptr<tcp::socket> socket;
        // Set as the thread's last step, so joining a connection with this flag set takes hardly
        // any time.
        std::shared_ptr<std::atomic<bool>> finished;
        std::thread thread;
    };

    // Arms one accept; its callback starts the connection's thread and then arms the next.
    // Returning early from the callback ends the chain.
    void accept_next() {
        acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error || stopping_) return;
            // Clearing up on each accept keeps finished threads from piling up over a long run.
            reap_finished();
            auto shared = std::make_shared<tcp::socket>(std::move(socket));
            auto finished = std::make_shared<std::atomic<bool>>(false);
            {
                std::lock_guard lock(mutex_);
                connections_.push_back({shared, finished, std::thread([this, shared, finished] {
                                            serve(*shared);
                                            *finished = true;
                                        })});
            }
            accept_next();
        });
    }

    // Collects the finished connections under the lock and joins them after releasing it.
    void reap_finished() {
        std::list<Connection> done;
        {
            std::lock_guard lock(mutex_);
            for (auto it = connections_.begin(); it != connections_.end();) {
                if (*it->finished) {
                    // The iterator steps on before splice moves its node away; otherwise the loop
                    // would go on in the other list.
                    done.splice(done.end(), connections_, it++);
                } else {
                    ++it;
                }
            }
        }
        for (auto& connection : done) connection.thread.join();
    }

    void serve(tcp::socket& socket) {
        // Kept across requests, since a read may already take in the first bytes of the next
        // request on the same connection.
        beast::flat_buffer buffer;
        while (!stopping_) {
            // A Beast parser handles a single message, so each request gets a new one.
            http::request_parser<http::string_body> parser;
            parser.header_limit(64 * 1024);
            // Beast's default limit for a request body is 1 MB, too small for large uploads; this
            // allows 512 MiB.
            parser.body_limit(512ull * 1024 * 1024);
            boost::system::error_code error;
            http::read(socket, buffer, parser, error);
            // This is also the normal way out, when the client closes an idle connection or the
            // destructor shuts the socket down.
            if (error) break;
            auto message = parser.release();
            const bool keep_alive = message.keep_alive();
            if (!answer(socket, message) || !keep_alive) break;
        }
        boost::system::error_code ignored;
        // Errors are ignored because the peer may have left already, or reset_connection() may
        // have closed the socket.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Answers one request; false when the connection must close.
    bool answer(tcp::socket& socket, http::request<http::string_body>& message) {
        server::Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        // Without a question mark the position is npos, and the substr() below then takes the
        // whole target as the path.
        const auto question = request.target.find('?');
        const std::string raw_path = request.target.substr(0, question);
        if (question != std::string::npos) {
            request.query_string = request.target.substr(question + 1);
            request.query = server::parse_query(request.query_string);
        }
        // A path that cannot be decoded is used as it was sent, so the request still gets an
        // answer.
        request.path = server::percent_decode_path(raw_path).value_or(raw_path);
        for (const auto& field : message) {
            request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
        }
        std::filesystem::path upload_dir;
        const auto content_type = request.header("Content-Type").value_or("");
        if (const auto boundary = server::multipart_boundary(content_type);
            boundary && content_type.find("multipart/form-data") != std::string::npos) {
            // Connections are served in parallel, so the atomic counter gives each upload a folder
            // of its own.
            upload_dir = scratch_dir_ / ("upload-" + std::to_string(++uploads_));
            std::filesystem::create_directories(upload_dir);
            server::MultipartParser multipart(*boundary, upload_dir);
            // The form counts as multipart only if it parses to its end; otherwise the handler
            // sees neither fields nor a body.
            if (multipart.feed(message.body()) && multipart.finish()) {
                request.is_multipart = true;
                request.form = multipart.take_fields();
                request.files = multipart.take_files();
            }
        } else {
            request.body = std::move(message.body());
        }
        boost::system::error_code endpoint_error;
        const auto remote = socket.remote_endpoint(endpoint_error);
        if (!endpoint_error) request.remote_address = remote.address().to_string();
        const auto response = handler_(request);
        bool open = true;
        if (response.stream) {
            send_stream(socket, response);
            // A streamed answer is announced without keep-alive, and a fault may have cut it
            // short, so its connection is not used again.
            open = false;
        } else {
            open = send(socket, response, message.keep_alive());
        }
        // The uploaded files live only until the answer has been sent. A handler that needs their
        // contents later must copy them, as State::handle() does.
        if (!upload_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(upload_dir, ignored);
        }
        return open;
    }

    static void set_headers(http::fields& fields, const server::Response& response) {
        for (const auto& [name, value] : response.headers) fields.set(name, value);
    }

    // Writes a complete answer, from a file or from memory, and returns false when the connection
    // can't be used further. prepare_payload() derives Content-Length from the body, so it must
    // follow the body's assignment.
    bool send(tcp::socket& socket, const server::Response& response, bool keep_alive) {
        boost::system::error_code error;
        if (response.file) {
            http::response<http::file_body> reply;
            reply.result(static_cast<unsigned>(response.status));
            set_headers(reply.base(), response);
            reply.body().open(response.file->path.c_str(), beast::file_mode::scan, error);
            // No header has been sent yet, so a file that can't be opened shows up at the client
            // as a closed connection without an answer.
            if (error) return false;
            reply.keep_alive(keep_alive);
            reply.prepare_payload();
            http::write(socket, reply, error);
        } else {
            http::response<http::string_body> reply;
            reply.result(static_cast<unsigned>(response.status));
            set_headers(reply.base(), response);
            reply.body() = response.body;
            reply.keep_alive(keep_alive);
            reply.prepare_payload();
            http::write(socket, reply, error);
        }
        return !error;
    }

    // Sends the header alone, then hands the socket to the producer as a SocketStream. It must not
    // return while anybody still holds that stream, because the stream refers to a socket owned by
    // this thread.
    static void send_stream(tcp::socket& socket, const server::Response& response) {
        http::response<http::empty_body> head;
        head.result(static_cast<unsigned>(response.status));
        set_headers(head.base(), response);
        head.chunked(true);
        head.keep_alive(false);
        http::response_serializer<http::empty_body> serializer(head);
        boost::system::error_code error;
        http::write_header(socket, serializer, error);
        if (error) return;
        auto stream = std::make_shared<SocketStream>(socket);
        // The weak pointer lets this thread watch the stream without keeping it alive: a producer
        // that drops its last reference also ends the answer, through the destructor.
        std::weak_ptr<SocketStream> watch = stream;
        response.stream(std::move(stream));
        // The producer may keep the stream and write later: wait until it ends or is released.
        if (auto kept = watch.lock()) {
            kept->wait_until_ended();
        }
        // The last reference may still be held by a producer that is about to release it; wait
        // for that too, since the stream refers to this thread's socket.
        while (!watch.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Declared ahead of the acceptor, which is built on it and must be destroyed before it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::filesystem::path scratch_dir_;
    Handler handler_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> uploads_{0};
    // Guards connections_, which the accepting thread and the destructor both change.
    std::mutex mutex_;
    std::list<Connection> connections_;
    std::thread io_thread_;
};

// The Markdown sample a streamed demo answer carries on request.
constexpr std::string_view MARKDOWN_SAMPLE =
    "\n\n## 勾股定理\n\n"
    "直角三角形的两条直角边 $a$、$b$ 与斜边 $c$ 满足 **$a^2 + b^2 = c^2$**，也写作 \\(c = \\sqrt{a^2 + "
    "b^2}\\)。\n\n"
    "$$\\frac{1}{2}ab = S$$\n\n"
    "- 第一步：量出两条直角边\n"
    "- 第二步：代入公式\n\n"
    "```python\n"
    "import math\n"
    "print(math.hypot(3, 4))  # 5.0\n"
    "```\n";

// The answer cut into about `count` pieces at character boundaries.
std::vector<std::string> split_in_pieces(std::string_view text, std::size_t count) {
    // Byte offsets at which a character starts; pieces are cut only at these.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, so all other
        // bytes start one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    std::vector<std::string> pieces;
    if (starts.empty()) return pieces;
    // Rounds up, so there are at most count pieces and sometimes fewer: 20 characters in 6 pieces
    // give (20 + 5) / 6 = 4 per piece, which makes 5 pieces. count must not be 0.
    const std::size_t per_piece = std::max<std::size_t>(1, (starts.size() + count - 1) / count);
    for (std::size_t first = 0; first < starts.size(); first += per_piece) {
        const std::size_t begin = starts[first];
        const std::size_t end = first + per_piece < starts.size() ? starts[first + per_piece] : text.size();
        pieces.emplace_back(text.substr(begin, end - begin));
    }
    return pieces;
}

// Wraps a piece as one server-sent event, ended by the blank line. dump() throws on broken UTF-8,
// which is why the demo text is split between whole characters.
std::string delta_event(std::string_view piece) {
    const nlohmann::json chunk{{"id", "chatcmpl-fake"},
                               {"object", "chat.completion.chunk"},
                               {"choices", {{{"index", 0}, {"delta", {{"content", std::string(piece)}}}}}}};
    return "data: " + chunk.dump() + "\n\n";
}

// The text of the last message of a chat body.
std::string last_message_text(const nlohmann::json& body) {
    std::string prompt;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array() &&
        !body["messages"].empty()) {
        const auto& content = body["messages"].back().value("content", nlohmann::json());
        if (content.is_string()) prompt = content.get<std::string>();
        // Content may also be a list of parts, as in messages with images; the text parts are
        // joined without a separator and the others skipped.
        if (content.is_array()) {
            for (const auto& part : content) {
                if (part.is_object() && part.value("type", "") == "text") prompt += part.value("text", "");
            }
        }
    }
    return prompt;
}

}  // namespace

FakeReply json_reply(const nlohmann::json& body, int status) {
    FakeReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

// The extra braces around the choice make a list with one object in it, the shape a chat client
// reads.
FakeReply chat_reply(const std::string& content) {
    return json_reply({{"id", "chatcmpl-fake"},
                       {"object", "chat.completion"},
                       {"choices",
                        {{{"index", 0},
                          {"message", {{"role", "assistant"}, {"content", content}}},
                          {"finish_reason", "stop"}}}}});
}

// A missing header and an empty one both come back as an empty string.
std::string RecordedRequest::header(std::string_view name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

// The first field of that name wins, and nullopt tells a missing field from an empty one.
std::optional<std::string> RecordedRequest::form_value(std::string_view name) const {
    for (const auto& field : form) {
        if (field.name == name) return field.value;
    }
    return std::nullopt;
}

nlohmann::ordered_json RecordedRequest::json() const {
    // With exceptions turned off, a body that is not JSON gives a discarded value, which the
    // caller can test with is_discarded().
    return nlohmann::ordered_json::parse(body, nullptr, false);
}

const std::string& fake_png_bytes() {
    // The length is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    static const std::string bytes(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08"
        "\x02"
        "\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\x9f\xc6\x00\x44\x0c\x10"
        "\x0a"
        "\x00\x2b\x16\x05\x95\x8e\x3c\x87\xe9\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        73);
    return bytes;
}

// The page reads the teacher from the third part of its own path and the activity from the last
// but one. For /a/T/c/42/index.html, split at the slashes, these are T and 42. It posts the answer
// as JSON to /api/submit, so it works only when served under a path of that shape.
std::string fake_classroom_page() {
    return R"PAGE(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>课堂练习（模拟生成）</title>
<style>
body { font-family: sans-serif; max-width: 640px; margin: 2em auto; padding: 0 1em; }
.card { border: 1px solid #ddd; border-radius: 12px; padding: 1.5em; }
label { display: block; margin: .8em 0 .3em; }
input[type=text], textarea { width: 100%; padding: .5em; box-sizing: border-box; }
button { margin-top: 1em; padding: .6em 2em; border: none; border-radius: 20px; background: #667eea; color: #fff; }
#result { margin-top: 1em; }
</style>
</head>
<body>
<div class="card">
<h1>课堂练习</h1>
<p>这是模拟AI服务生成的示例页面。</p>
<form id="answerForm">
<input type="hidden" name="teacher" id="teacher">
<input type="hidden" name="activity_id" id="activity_id">
<label for="student_id">学号</label>
<input type="text" id="student_id" name="student_id" required>
<label for="answer1">你的答案</label>
<textarea id="answer1" name="answer1" rows="3"></textarea>
<button type="submit" id="submitBtn">提交</button>
</form>
<div id="result"></div>
</div>
<script>
const pathParts = window.location.pathname.split('/');
const teacher = decodeURIComponent(pathParts[2]);
const activityId = decodeURIComponent(pathParts[pathParts.length - 2]);
document.getElementById('teacher').value = teacher;
document.getElementById('activity_id').value = activityId;
document.getElementById('answerForm').addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = document.getElementById('submitBtn');
  const result = document.getElementById('result');
  button.disabled = true;
  result.textContent = '提交中...';
  try {
    const response = await fetch('/api/submit', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        teacher: teacher,
        activity_id: activityId,
        student_id: document.getElementById('student_id').value,
        answer1: document.getElementById('answer1').value
      })
    });
    const data = await response.json();
    result.textContent = response.ok && data.success ? '提交成功' : '提交失败: ' + (data.message || response.status);
  } catch (error) {
    result.textContent = '提交失败: ' + error;
  } finally {
    button.disabled = false;
  }
});
</script>
</body>
</html>
)PAGE";
}

// All that the endpoints remember between requests. The mutex guards the members that change while
// the server runs. The listener's threads use this object through a plain pointer, so they must be
// joined before it is destroyed.
struct FakeProvider::State {
    mutable std::mutex mutex;
    // One signal serves several conditions: shutdown, new release permits and changed stream
    // counters. Each waiter therefore checks its own condition again after waking.
    std::condition_variable wake;
    bool stopping = false;
    bool verbose = false;
    std::map<std::string, std::vector<FakeReply>> scripts;
    // Index of the next reply for each path; it may run past the end of the script.
    std::map<std::string, std::size_t> script_positions;
    std::vector<RecordedRequest> recorded;
    int image_count = 0;
    int video_count = 0;
    int polls_until_complete = 3;
    std::map<std::string, int> video_polls;
    // What a video task does: fail at its last poll ([[video-failed]]), or take a number of
    // polls other than the provider's ([[video-polls:N]]).
    struct VideoPlan {
        bool fails = false;
        // 0 means that the task follows polls_until_complete.
        int polls = 0;
    };
    std::map<std::string, VideoPlan> video_plans;
    std::filesystem::path scratch_dir;
    std::string origin;
    StreamPlan stream_plan;
    StreamStats stream_stats;
    // Permits add up, so one granted before a stream reaches its hold is not lost.
    int release_permits = 0;
    std::unique_ptr<FakeListener> listener;

    // Waits for `delay` unless the provider stops first.
    void wait(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, delay, [this] { return stopping; });
    }

    // Turns a test's reply into a server response, after its delay if it has one. The delay takes
    // the mutex, so code that already holds it may pass only replies without one, as
    // stats_endpoint() does with json_reply().
    server::Response to_response(const FakeReply& reply) {
        if (reply.delay.count() > 0) wait(reply.delay);
        server::Response response;
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        if (!reply.content_type.empty()) response.set_header("Content-Type", reply.content_type);
        // A positive size replaces the reply's body with that many zero bytes.
        if (reply.zero_body_bytes > 0) {
            const auto file = scratch_dir / ("zeros-" + std::to_string(reply.zero_body_bytes));
            const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (descriptor >= 0) {
                // Extending an empty file leaves a hole that reads as zeros, so a huge body uses
                // hardly any memory or disk. The size is part of the name, so replies of equal
                // size share a file.
                if (::ftruncate(descriptor, static_cast<off_t>(reply.zero_body_bytes)) != 0) {
                    console_line("[fake-provider] ftruncate failed");
                }
                ::close(descriptor);
            }
            response.file = server::FileBody{file, 0, reply.zero_body_bytes, nullptr};
            return response;
        }
        response.body = reply.body;
        return response;
    }

    // Answers in a fixed order: a script for the path, then the [[fail]] and [[slow]] markers,
    // then a streamed chat, then the demo answers. A scripted path therefore ignores markers and
    // the stream flag.
    server::Response handle(const server::Request& request) {
        // The test hooks are not provider requests: they are neither recorded nor scripted.
        if (request.method == "POST" && request.path == "/__release") return release_endpoint(request);
        if (request.path == "/__stats") return stats_endpoint();
        RecordedRequest record;
        record.method = request.method;
        record.path = request.path;
        record.target = request.target;
        record.headers = request.headers;
        record.body = request.body;
        record.form = request.form;
        for (const auto& file : request.files) {
            // The contents are read now because the listener deletes the upload folder once the
            // request is answered.
            record.files.push_back(
                {file.field_name, file.filename, file.content_type, read_whole(file.temp_path)});
        }
        std::optional<FakeReply> scripted;
        {
            std::lock_guard lock(mutex);
            // Recorded before any delay, so a test can see a request whose answer is still being
            // held back.
            recorded.push_back(record);
            const auto found = scripts.find(request.path);
            if (found != scripts.end() && !found->second.empty()) {
                auto& position = script_positions[request.path];
                // The last reply repeats: with two replies, requests get the first, the second,
                // and then the second again. An empty script falls through to the demo answers.
                scripted = found->second[std::min(position, found->second.size() - 1)];
                ++position;
            }
            if (verbose) console_line("[fake-provider] " + request.method + " " + request.path);
        }
        // Converted after the lock is released, since a reply's delay would lock the same mutex
        // again.
        if (scripted) return to_response(*scripted);
        if (request.method == "POST") {
            const auto markers = request_markers(request, record);
            // The delay comes before the failure, so a prompt with both markers fails late.
            if (markers.delay.count() > 0) wait(markers.delay);
            if (markers.fail_status != 0) {
                return to_response(json_reply(
                    {{"error", {{"message", "模拟服务按 [[fail]] 标记返回错误"}, {"type", "server_error"}}}},
                    markers.fail_status));
            }
        }
        if (request.method == "POST" && request.path == "/v1/chat/completions") {
            const auto body = parse_json_input(record.body);
            if (body.is_object() && body.value("stream", false) == true) return streamed_chat(body);
        }
        return demo_response(request, record);
    }

    // The markers of a provider request that are not about streaming: a failure ([[fail]],
    // [[fail:STATUS]]) and a slow answer ([[slow:MS]], for an unstreamed request before it
    // answers at all).
    struct RequestMarkers {
        // 0 means that no failure was asked for.
        int fail_status = 0;
        std::chrono::milliseconds delay{0};
    };

    // Finds the text that may carry markers: the form's prompt field, the last chat message, or
    // the JSON prompt. Anything else gives an empty string, and so no markers.
    static std::string request_prompt(const server::Request& request, const RecordedRequest& record) {
        if (request.is_multipart) return record.form_value("prompt").value_or("");
        const auto body = parse_json_input(record.body);
        if (request.path == "/v1/chat/completions") return last_message_text(body);
        if (body.is_object() && body.contains("prompt") && body["prompt"].is_string())
            return body["prompt"].get<std::string>();
        return {};
    }

    static RequestMarkers request_markers(const server::Request& request, const RecordedRequest& record) {
        RequestMarkers markers;
        const auto prompt = request_prompt(request, record);
        if (const auto fail = prompt.find("[[fail"); fail != std::string::npos) {
            markers.fail_status = 500;
            // The marker's opening has 6 characters, so a colon there means that a status follows:
            // [[fail:429]] gives 429. A number outside 400 to 599, as in [[fail:200]], leaves 500
            // in place.
            if (prompt.compare(fail + 6, 1, ":") == 0) {
                const int status = std::atoi(prompt.c_str() + fail + 7);
                if (status >= 400 && status <= 599) markers.fail_status = status;
            }
        }
        // Looks for the flag as text, in both usual spacings. For a streamed answer plan_for()
        // applies [[slow:MS]] before each piece, so waiting here as well would delay it twice.
        const bool streamed = record.body.find("\"stream\":true") != std::string::npos ||
                              record.body.find("\"stream\": true") != std::string::npos;
        if (const auto slow = prompt.find("[[slow:"); slow != std::string::npos && !streamed) {
            // Reads the number after the 7 characters of the opening: [[slow:250]] waits 250 ms.
            // The limit is one minute, and text without a number counts as 0.
            markers.delay =
                std::chrono::milliseconds(std::clamp(std::atoi(prompt.c_str() + slow + 7), 0, 60000));
        }
        return markers;
    }

    // Gives a test in another process the effect of release_held(). The count defaults to 1 and is
    // held between 1 and 10000.
    server::Response release_endpoint(const server::Request& request) {
        int count = 1;
        if (const auto value = request.query_value("count"))
            count = std::clamp(std::atoi(value->c_str()), 1, 10000);
        {
            std::lock_guard lock(mutex);
            release_permits += count;
        }
        wake.notify_all();
        return to_response(json_reply({{"released", count}}));
    }

    server::Response stats_endpoint() {
        std::lock_guard lock(mutex);
        return to_response(json_reply({{"cancelled", stream_stats.cancelled},
                                       {"completed", stream_stats.completed},
                                       {"held", stream_stats.held},
                                       {"started", stream_stats.started}}));
    }

    // The plan of one streamed answer: the C++ plan with the markers of the request on top.
    StreamPlan plan_for(const std::string& prompt) {
        StreamPlan plan;
        {
            std::lock_guard lock(mutex);
            // Copied under the lock, so a later set_stream_plan() does not change an answer
            // already under way.
            plan = stream_plan;
        }
        const auto has = [&](std::string_view marker) { return prompt.find(marker) != std::string::npos; };
        // The markers are checked in turn and each fault replaces the one before it, so with
        // several in a prompt the last one checked applies, not the last one written.
        if (has("[[hold]]")) plan.hold_last = true;
        if (has("[[reset]]")) plan.fault = StreamFault::reset;
        if (has("[[malformed]]")) plan.fault = StreamFault::malformed;
        if (has("[[no-done]]")) plan.fault = StreamFault::no_done;
        if (has("[[error]]")) plan.fault = StreamFault::error_event;
        if (const auto slow = prompt.find("[[slow:"); slow != std::string::npos) {
            const int milliseconds = std::atoi(prompt.c_str() + slow + 7);
            plan.delay = std::chrono::milliseconds(std::clamp(milliseconds, 0, 60000));
        }
        // Pieces set by the test take precedence; the demo text and [[markdown]] matter only when
        // there are none.
        if (plan.pieces.empty()) {
            std::string answer = demo_answer(prompt);
            if (has("[[markdown]]")) answer += MARKDOWN_SAMPLE;
            plan.pieces = split_in_pieces(answer, has("[[markdown]]") ? 12 : 6);
        }
        return plan;
    }

    enum class WaitEnd { elapsed, client_gone, stopping };

    // Waits for `delay`, watching the client and the provider's end.
    WaitEnd wait_watching(server::ResponseStream& stream, std::chrono::milliseconds delay) {
        const auto until = std::chrono::steady_clock::now() + delay;
        std::unique_lock lock(mutex);
        while (true) {
            if (stopping) return WaitEnd::stopping;
            // closed() takes the stream's own mutex and calls the system, so the state's mutex is
            // released meanwhile and other requests can go on.
            lock.unlock();
            const bool gone = stream.closed();
            lock.lock();
            if (gone) return WaitEnd::client_gone;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return WaitEnd::elapsed;
            // A client that leaves does not signal this condition, so the wait is cut into slices
            // of at most 10 ms between checks of the connection.
            wake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now,
                                                                              std::chrono::milliseconds(10)));
        }
    }

    // Waits for a release permit, watching the client and the provider's end.
    WaitEnd wait_for_release(server::ResponseStream& stream) {
        std::unique_lock lock(mutex);
        // Counted while waiting, so a test can read from the statistics that a stream has reached
        // its hold.
        ++stream_stats.held;
        WaitEnd end = WaitEnd::elapsed;
        while (true) {
            // Checked before the permits, so shutdown ends the hold even when permits are left.
            if (stopping) {
                end = WaitEnd::stopping;
                break;
            }
            if (release_permits > 0) {
                --release_permits;
                break;
            }
            lock.unlock();
            const bool gone = stream.closed();
            lock.lock();
            if (gone) {
                end = WaitEnd::client_gone;
                break;
            }
            wake.wait_for(lock, std::chrono::milliseconds(10));
        }
        --stream_stats.held;
        return end;
    }

    // The counter is chosen by member pointer. The signal after the change is what wakes
    // wait_for_cancelled().
    void count_stream(int StreamStats::*counter) {
        {
            std::lock_guard lock(mutex);
            ++(stream_stats.*counter);
        }
        wake.notify_all();
    }

    // Plans the answer and returns a response whose producer writes it piece by piece. An answer
    // that the client abandons counts as cancelled, one that runs as planned, faults included, as
    // completed, and one cut off by shutdown as neither.
    server::Response streamed_chat(const nlohmann::json& body) {
        const auto plan = plan_for(last_message_text(body));
        count_stream(&StreamStats::started);
        return server::event_stream_response([this, plan](std::shared_ptr<server::ResponseStream> stream) {
            const auto gone = [&] { count_stream(&StreamStats::cancelled); };
            // Where a reset or an error event strikes: with 6 pieces, after 3 have been sent. A
            // single piece gives half = 0, which the test for i > 0 excludes, so that answer runs
            // to its normal end.
            const std::size_t half = plan.pieces.size() / 2;
            for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
                if ((plan.fault == StreamFault::reset || plan.fault == StreamFault::error_event) &&
                    i == half && i > 0) {
                    if (plan.fault == StreamFault::reset) {
                        // Only the socket stream can send a reset; the general stream interface is
                        // not used for it.
                        if (auto* socket_stream = dynamic_cast<SocketStream*>(stream.get())) {
                            socket_stream->reset_connection();
                        }
                    } else {
                        stream->write(
                            "data: "
                            "{\"error\":{\"message\":\"模拟服务在回答中途出错\",\"type\":\"server_error\"}}"
                            "\n\n");
                    }
                    count_stream(&StreamStats::completed);
                    return;
                }
                const bool last = i + 1 == plan.pieces.size();
                // The hold applies to the last piece, so the client has received all the others
                // while the stream waits. The other pieces wait for the plan's delay.
                const auto waited =
                    last && plan.hold_last ? wait_for_release(*stream) : wait_watching(*stream, plan.delay);
                if (waited == WaitEnd::stopping) return;
                if (waited == WaitEnd::client_gone) return gone();
                // The broken events are sent in between, one before each good piece, so a client
                // that skips them still receives the whole text.
                if (plan.fault == StreamFault::malformed) {
                    static constexpr std::string_view BROKEN[] = {
                        "data: {\"choices\":[{\"delta\":{\"content\":\n\n", "this line has no field\n\n",
                        "data: {\"unexpected\":true}\n\n", "data: [1,2,3]\n\n", ": a comment\n\n"};
                    if (!stream->write(BROKEN[i % std::size(BROKEN)])) return gone();
                }
                if (!stream->write(delta_event(plan.pieces[i]))) return gone();
            }
            // For no_done the closing event is left out, but finish() still ends the HTTP body
            // properly.
            if (plan.fault != StreamFault::no_done && !stream->write("data: [DONE]\n\n")) return gone();
            stream->finish();
            count_stream(&StreamStats::completed);
        });
    }

    // The built-in answers for requests without a script. An unknown path or video task gets a 404
    // with a JSON error.
    server::Response demo_response(const server::Request& request, const RecordedRequest& record) {
        const auto& path = request.path;
        if (request.method == "POST" && path == "/v1/chat/completions") return to_response(demo_chat(record));
        if (request.method == "POST" && (path == "/v1/images/generations" || path == "/v1/images/edits")) {
            int number;
            {
                std::lock_guard lock(mutex);
                number = image_count++;
            }
            // Links and inline data take turns, starting with a link, so two requests exercise
            // both forms. Generations and edits share the counter.
            if (number % 2 == 0) {
                return to_response(json_reply(
                    {{"created", std::time(nullptr)}, {"data", {{{"url", origin + "/files/fake.png"}}}}}));
            }
            return to_response(json_reply(
                {{"created", std::time(nullptr)}, {"data", {{{"b64_json", std::string(PNG_BASE64)}}}}}));
        }
        if (request.method == "POST" && path == "/v1/videos") {
            const auto prompt = request_prompt(request, record);
            VideoPlan plan;
            plan.fails = prompt.find("[[video-failed]]") != std::string::npos;
            if (const auto polls = prompt.find("[[video-polls:"); polls != std::string::npos)
                plan.polls = std::clamp(std::atoi(prompt.c_str() + polls + 14), 1, 1000);
            std::string id;
            {
                std::lock_guard lock(mutex);
                id = "video_fake_" + std::to_string(++video_count);
                // Creating the task does not count as a poll.
                video_polls[id] = 0;
                video_plans[id] = plan;
            }
            return to_response(json_reply({{"id", id}, {"object", "video"}, {"status", "queued"}}));
        }
        if (request.method != "POST" && path.starts_with("/v1/videos/")) {
            const auto id = path.substr(std::string_view("/v1/videos/").size());
            int polls = 0;
            int needed = 0;
            VideoPlan plan;
            {
                std::lock_guard lock(mutex);
                const auto found = video_polls.find(id);
                if (found == video_polls.end()) {
                    return to_response(json_reply({{"error", {{"message", "task not found"}}}}, 404));
                }
                // The task advances by being asked, not by time, which makes its progress
                // repeatable.
                polls = ++found->second;
                plan = video_plans[id];
                needed = plan.polls > 0 ? plan.polls : polls_until_complete;
            }
            // Failure comes at the poll that would otherwise complete the task. With 3 polls
            // needed it reports 100 * 2 / 3 = 66, the progress of the poll before.
            if (plan.fails && polls >= needed) {
                return to_response(json_reply({{"id", id},
                                               {"object", "video"},
                                               {"status", "failed"},
                                               {"progress", 100 * (needed - 1) / needed},
                                               {"error",
                                                {{"code", "moderation_blocked"},
                                                 {"message", "模拟视频任务失败：画面内容未通过审核"}}}}));
            }
            // With 3 polls needed, the first reports 33, the second 66, and the third finds the
            // task completed.
            if (polls < needed) {
                return to_response(json_reply({{"id", id},
                                               {"object", "video"},
                                               {"status", "in_progress"},
                                               {"progress", 100 * polls / needed}}));
            }
            return to_response(json_reply({{"id", id},
                                           {"object", "video"},
                                           {"status", "completed"},
                                           {"progress", 100},
                                           {"video_url", origin + "/files/fake.mp4"}}));
        }
        if (request.method != "POST" && path == "/files/fake.png") {
            FakeReply reply;
            reply.body = fake_png_bytes();
            reply.content_type = "image/png";
            return to_response(reply);
        }
        if (request.method != "POST" && path == "/files/fake.mp4") {
            FakeReply reply;
            // The view has an explicit length because the bytes contain zeros; copying from the
            // view keeps all of them.
            reply.body = std::string(FAKE_MP4);
            reply.content_type = "video/mp4";
            return to_response(reply);
        }
        return to_response(json_reply({{"error", {{"message", "not found: " + path}}}}, 404));
    }

    // Tried in order: a reading answer if the prompt calls for one, the sample page if it contains
    // HTML in capitals, else a sentence with the prompt's size. The size is in bytes, so 你好 counts
    // as 6.
    static std::string demo_answer(const std::string& prompt) {
        if (auto reading = fake_reading_answer(prompt)) return *reading;
        if (prompt.find("HTML") != std::string::npos)
            return "好的，下面是完整的页面：\n" + fake_classroom_page();
        return "这是模拟AI服务的回答：已收到你的消息（" + std::to_string(prompt.size()) + " 字节）。";
    }

    FakeReply demo_chat(const RecordedRequest& record) {
        // A body that is not JSON gives an empty prompt, and so the plain demo sentence.
        return chat_reply(demo_answer(last_message_text(nlohmann::json::parse(record.body, nullptr, false))));
    }
};

FakeProvider::FakeProvider(unsigned short port, std::string bind_address)
    : state_(std::make_shared<State>()) {
    // mkdtemp() writes the chosen name into this buffer, so it must be a writable array and not a
    // literal.
    char scratch_template[] = "/tmp/tavrin-fake-provider-XXXXXX";
    if (!::mkdtemp(scratch_template)) throw std::runtime_error("cannot create a scratch folder");
    state_->scratch_dir = scratch_template;
    // The handler gets a plain pointer: a shared one would form a cycle, since State owns the
    // listener, which owns the handler, and neither would be freed.
    State* state = state_.get();
    state_->listener =
        std::make_unique<FakeListener>(bind_address, port, state_->scratch_dir,
                                       [state](server::Request& request) { return state->handle(request); });
    // Built after the listener, because a port of 0 becomes a real number only once it is bound.
    // The address is the loopback one whatever bind_address says.
    state_->origin = "http://127.0.0.1:" + std::to_string(state_->listener->port());
}

// The order matters. The flag and the signal end the waits in State, then destroying the listener
// joins its threads, and only then is the scratch folder, from which they may still be serving,
// removed.
FakeProvider::~FakeProvider() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->listener.reset();
    std::error_code error;
    std::filesystem::remove_all(state_->scratch_dir, error);
}

unsigned short FakeProvider::port() const { return state_->listener->port(); }

std::string FakeProvider::origin() const { return state_->origin; }

std::string FakeProvider::base_url() const { return state_->origin + "/v1"; }

// Replaces any earlier script for the path and starts again at its first reply. The path is
// compared without a query string.
void FakeProvider::script(const std::string& path, std::vector<FakeReply> replies) {
    std::lock_guard lock(state_->mutex);
    state_->scripts[path] = std::move(replies);
    state_->script_positions[path] = 0;
}

void FakeProvider::script(const std::string& path, FakeReply reply) {
    script(path, std::vector<FakeReply>{std::move(reply)});
}

// Clears scripts, recorded requests and the stream plan. Stream counters, unused permits, video
// tasks, the image counter and the poll setting stay, so a test that counts them must compare with
// earlier values.
void FakeProvider::reset() {
    std::lock_guard lock(state_->mutex);
    state_->scripts.clear();
    state_->script_positions.clear();
    state_->recorded.clear();
    state_->stream_plan = StreamPlan{};
}

// Returns a copy, which stays valid while further requests arrive.
std::vector<RecordedRequest> FakeProvider::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
}

std::vector<RecordedRequest> FakeProvider::requests_to(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    std::vector<RecordedRequest> found;
    for (const auto& request : state_->recorded) {
        if (request.path == path) found.push_back(request);
    }
    return found;
}

// Read at each poll, so it also affects tasks already created, except those with their own
// [[video-polls:N]].
void FakeProvider::set_polls_until_complete(int polls) {
    std::lock_guard lock(state_->mutex);
    state_->polls_until_complete = polls;
}

void FakeProvider::set_verbose(bool verbose) {
    std::lock_guard lock(state_->mutex);
    state_->verbose = verbose;
}

void FakeProvider::set_stream_plan(StreamPlan plan) {
    std::lock_guard lock(state_->mutex);
    state_->stream_plan = std::move(plan);
}

// Each permit lets one held stream send its last piece; those left over serve streams that are
// held later.
void FakeProvider::release_held(int count) {
    {
        std::lock_guard lock(state_->mutex);
        state_->release_permits += count;
    }
    state_->wake.notify_all();
}

StreamStats FakeProvider::stream_stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->stream_stats;
}

// Returns true as soon as the total reaches count, at once if it already has, and false on
// timeout. The total runs from the provider's creation, since reset() leaves it alone.
bool FakeProvider::wait_for_cancelled(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->wake.wait_for(lock, timeout, [&] { return state_->stream_stats.cancelled >= count; });
}

}  // namespace tavrin::testing
