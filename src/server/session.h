// One connection of the listener, plain TCP or TLS: it reads requests (their bodies within the
// limits, forms staged on disk), has them answered by the router on the right pool, and writes
// the replies, whole, streamed or from a file.
//
// The session's member functions are defined in four parts, each included by session.cpp
// alone, which makes the plain and the TLS session: session_request.h (reading a request and
// the connection's time-outs), session_reply.h (handing a request to its handler, writing a
// reply held in memory, ending a request and the connection), session_streaming.h (streamed
// replies) and session_files.h (replies from a file).
#pragma once

#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "server/connection_counts.h"
#include "server/connection_stream.h"
#include "server/multipart.h"
#include "server/session_shared.h"

namespace tavrin::server::listener {

namespace http = beast::http;

inline constexpr std::size_t CHUNK_SIZE = 64 * 1024;
// Files up to this size are read and sent with their header in one write; larger ones are
// streamed. About what a socket takes at once, so a reply rarely stays in memory for long.
inline constexpr std::uintmax_t SMALL_FILE_LIMIT = 16 * 1024;

// Stream is a plain TCP stream or a TLS stream over one.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    static constexpr bool IS_TLS = std::is_same_v<Stream, TlsStream>;

    template <class... Args>
    Session(std::shared_ptr<SessionShared> shared, std::weak_ptr<void> keep_alive_token, bool is_https,
            Args&&... stream_args)
        : stream_(std::forward<Args>(stream_args)...),
          shared_(std::move(shared)),
          runtime_token_(std::move(keep_alive_token)),
          is_https_(is_https) {}

    ~Session();

    // Keeps the connection counted for as long as the session lives; `remote_address` is the
    // client's, as the accept found it.
    void hold(std::shared_ptr<ConnectionCounts::Ticket> ticket, std::string remote_address);

    auto executor() { return stream_.get_executor(); }

    // A connection of the teacher's port, with the bytes read while telling TLS from plain
    // HTTP: they are the start of the handshake or of the first request.
    void serve_teacher_origin(beast::flat_buffer read_ahead) {
        teacher_origin_ = true;
        buffer_ = std::move(read_ahead);
    }

    void start();

  private:
    using Clock = std::chrono::steady_clock;

    // Streamed replies. The status and headers go out at once; pieces follow as the producer
    // writes them (chunked on HTTP/1.1; on HTTP/1.0 without a length, closed at the end). A
    // read stays outstanding meanwhile, so a client that leaves is noticed at once.
    struct Streaming {
        std::shared_ptr<StreamFlags> flags;
        bool chunked = true;
        std::string writing;            // framed bytes on the wire now
        std::string waiting;            // framed bytes queued behind them
        std::size_t writing_count = 0;  // the producer's bytes within `writing`
        std::size_t waiting_count = 0;
        bool write_busy = true;  // the headers go first
        bool reading = false;
        bool finish_requested = false;
        bool ended = false;  // the last piece is out; the read is being called back
    };

    template <class>
    friend class ConnectionStream;

    // Reading a request (session_request.h).
    void close_for_room();
    std::string frames() const;
    void set_deadline(Clock::duration after);
    void set_deadline_at(Clock::time_point when);
    void clear_deadline();
    void set_write_deadline();
    void arm_deadline(Clock::time_point when);
    void on_deadline_wait(Clock::time_point when);
    void read_header();
    void on_header(beast::error_code error);
    void learn_addresses();
    bool start_multipart(const std::string& boundary);
    void start_body_clock();
    Clock::time_point body_expiry() const;
    std::uint64_t window_minimum() const;
    bool body_on_time(std::size_t received);
    void read_body();
    void on_body(beast::error_code error);
    void finish_body();
    bool reserve_memory(std::uint64_t bytes);
    void release_memory();
    void remove_uploads();

    // Answering it (session_reply.h).
    void dispatch();
    void dispatch_slow(std::shared_ptr<void> token);
    static void deliver(std::shared_ptr<Session> self, std::shared_ptr<void> token, Response response,
                        const std::function<void()>& before_end = {});
    void write_simple(int status, const std::string& text);
    void write_rejection(int status, const std::string& text);
    Response busy_reply() const;
    void write_busy();
    void write_response(Response response);
    void after_write(beast::error_code error);
    void close();
    void drain();

    // Streamed replies (session_streaming.h).
    void write_stream_head(Response response, std::shared_ptr<StreamFlags> flags);
    void on_stream_head_written(beast::error_code error);
    void stream_piece(const std::shared_ptr<StreamFlags>& flags, std::string text);
    void finish_stream(const std::shared_ptr<StreamFlags>& flags);
    void drop_stream(const std::shared_ptr<StreamFlags>& flags);
    void flush_stream();
    void on_stream_written(beast::error_code error);
    void keep_reading();
    void on_stream_read(beast::error_code error, std::size_t count);
    void end_stream();
    void abort_stream();

    // Replies from a file (session_files.h).
    void write_file_response(Response response, unsigned version);
    void start_file_direct();
    void send_file_direct();
    void wait_writable();
    void write_file_chunk();
    void finish_file(beast::error_code error);

    Stream stream_;
    std::shared_ptr<SessionShared> shared_;
    std::weak_ptr<void> runtime_token_;
    bool is_https_;
    bool teacher_origin_ = false;
    std::shared_ptr<ConnectionCounts::Ticket> ticket_;
    bool request_seen_ = false;  // a request head arrived, or the wait for one ended
    beast::flat_buffer buffer_;
    std::vector<char> chunk_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    Request request_;
    std::unique_ptr<MultipartParser> multipart_;
    std::filesystem::path upload_dir_;
    std::uint64_t body_received_ = 0;
    std::chrono::steady_clock::time_point body_started_;
    std::chrono::steady_clock::time_point window_started_;
    std::uint64_t window_bytes_ = 0;
    std::uint64_t memory_reserved_ = 0;
    bool keep_alive_ = false;
    bool request_read_ = false;           // the request, body and all, has been read
    const Router::Rule* rule_ = nullptr;  // the route of the request, found once
    bool addresses_known_ = false;
    std::string remote_address_;
    std::string local_address_;
    unsigned short local_port_ = 0;
    std::shared_ptr<const OpenFile> file_;
    std::uintmax_t file_remaining_ = 0;
    bool corked_ = false;  // while a file is sent by the kernel
    std::uint64_t file_offset_ = 0;
    // The connection's deadline: one wait at a time on the timer, which looks at `deadline_`
    // when it ends and waits again if the deadline moved on meanwhile. Moving a deadline later,
    // as every request does, costs no timer operation.
    DeadlineTimer deadline_timer_{stream_.get_executor()};
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_for_ = Clock::time_point::max();  // the end of the wait outstanding
    bool writing_ = false;           // whether the deadline is that of a reply being written
    long unsent_at_last_look_ = -1;  // what the kernel held for the client at the last look
    std::string head_;               // the status line and header fields of the reply being written
    std::string body_;               // its body, when held in memory
    std::optional<Streaming> streaming_;
};

// Both sessions are made once, in session.cpp.
extern template class Session<PlainStream>;
extern template class Session<TlsStream>;

}  // namespace tavrin::server::listener
