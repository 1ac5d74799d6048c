#include "server/web_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/console.h"
#include "app/file_util.h"
#include "app/root_folder.h"
#include "app/run_identity.h"
#include "server/body_budget.h"
#include "server/multipart.h"
#include "server/slow_jobs.h"

namespace tavrin::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t CHUNK_SIZE = 64 * 1024;
// Files up to this size are read and sent with their header in one write; larger ones are
// streamed. About what a socket takes at once, so a reply rarely stays in memory for long.
constexpr std::uintmax_t SMALL_FILE_LIMIT = 16 * 1024;

// Connections open now, in all and per client address.
//
// At the cap in total, a connection that has been open for a while without sending a request
// (a silent one, or one still sending its first head) is closed to make room for the newcomer,
// the oldest first: otherwise connections that never ask for anything could lock the class out
// until their header time-out. A connection that has sent a request is never closed for room,
// and the cap per address always refuses the newest.
class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
  public:
    using Clock = std::chrono::steady_clock;
    // How long a connection may stay silent before it can be closed for room.
    static constexpr auto SILENT_GRACE = std::chrono::seconds(1);
    // How many connections closed for room may be on their way out at once (and at most a
    // quarter of the cap); the count in total may exceed its cap by as many meanwhile, which
    // the file handles kept free above the cap allow. Under a flood of silent connections,
    // thousands are closed a second.
    static constexpr std::size_t CLOSING_FOR_ROOM_LIMIT = 512;

    // Counts one connection while it lives.
    class Ticket {
      public:
        Ticket(std::shared_ptr<ConnectionCounts> counts, std::string address)
            : counts_(std::move(counts)), address_(std::move(address)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { counts_->release(*this); }

        // Until `request_arrived`, `close` may be called (on any thread) to close the
        // connection for room.
        void wait_for_request(std::function<void()> close) { counts_->list_silent(*this, std::move(close)); }
        void request_arrived() {
            if (listed_) counts_->unlist(*this);
        }

      private:
        friend class ConnectionCounts;
        struct Silent {
            Ticket* ticket;
            std::function<void()> close;
        };
        std::shared_ptr<ConnectionCounts> counts_;
        std::string address_;
        Clock::time_point admitted_ = Clock::now();
        std::list<Silent>::iterator place_;  // in the silent list, while `listed_`
        std::atomic<bool> listed_{false};
        bool closing_for_room_ = false;
    };

    // A ticket for a new connection from `address`, or nothing when a cap is reached and no
    // silent connection can make room.
    std::shared_ptr<Ticket> admit(const std::string& address, std::size_t total_cap, std::size_t per_address_cap) {
        std::function<void()> close_for_room;
        std::shared_ptr<Ticket> ticket;
        {
            std::lock_guard lock(mutex_);
            auto& from_address = per_address_[address];
            if (from_address >= per_address_cap || (total_ - closing_for_room_ >= total_cap &&
                                                    !make_room(total_cap, close_for_room))) {
                if (from_address == 0) per_address_.erase(address);
                return nullptr;
            }
            ++total_;
            ++from_address;
            ticket = std::make_shared<Ticket>(shared_from_this(), address);
        }
        if (close_for_room) close_for_room();
        return ticket;
    }

  private:
    // Takes the oldest silent connection out of the count's way, or says there is none.
    bool make_room(std::size_t total_cap, std::function<void()>& close) {
        const auto closing_limit = std::max<std::size_t>(1, std::min(CLOSING_FOR_ROOM_LIMIT, total_cap / 4));
        if (silent_.empty() || closing_for_room_ >= closing_limit) return false;
        auto& oldest = silent_.front();
        if (Clock::now() - oldest.ticket->admitted_ < SILENT_GRACE) return false;
        close = std::move(oldest.close);
        oldest.ticket->listed_ = false;
        oldest.ticket->closing_for_room_ = true;
        ++closing_for_room_;
        silent_.pop_front();
        return true;
    }

    void list_silent(Ticket& ticket, std::function<void()> close) {
        std::lock_guard lock(mutex_);
        // Tickets are listed in the order they were made, give or take a thread's lag.
        ticket.place_ = silent_.insert(silent_.end(), Ticket::Silent{&ticket, std::move(close)});
        ticket.listed_ = true;
    }

    void unlist(Ticket& ticket) {
        std::lock_guard lock(mutex_);
        if (!ticket.listed_) return;
        silent_.erase(ticket.place_);
        ticket.listed_ = false;
    }

    void release(Ticket& ticket) {
        std::lock_guard lock(mutex_);
        if (ticket.listed_) silent_.erase(ticket.place_);
        if (ticket.closing_for_room_) --closing_for_room_;
        --total_;
        if (--per_address_[ticket.address_] == 0) per_address_.erase(ticket.address_);
    }

    std::mutex mutex_;
    std::size_t total_ = 0;
    std::size_t closing_for_room_ = 0;
    std::map<std::string, std::size_t> per_address_;
    std::list<Ticket::Silent> silent_;  // oldest first
};

// What every connection of one start shares. It holds no I/O object, so a handler job that
// keeps it alive never keeps a stopped server's connections alive.
struct SessionShared {
    std::shared_ptr<const Router> router;
    ListenerLimits limits;
    asio::thread_pool* handlers = nullptr;
    asio::thread_pool* slow_handlers = nullptr;
    std::shared_ptr<SlowJobs> slow_jobs;
    std::function<Requester(const Request&)> requester_of;
    std::filesystem::path upload_root;
    std::shared_ptr<ConnectionCounts> connections = std::make_shared<ConnectionCounts>();
    std::size_t stream_queue_limit = 0;
    std::unique_ptr<BodyBudget> bodies;  // bodies held in memory now
    // Set when the server stops, so that writers holding a stream learn it at once.
    std::atomic<bool> stopped{false};
    // The teacher's port once bound (0 before and without one): the teacher's pages may frame
    // the classroom's (a generated page shown in the tools page).
    std::atomic<unsigned short> teacher_port{0};
};

// Who may frame a reply: its own origin, and for the classroom's listeners the teacher's origin
// of the same machine too. No other site frames any page of this server.
std::string frame_policy(bool teacher_origin, unsigned short teacher_port) {
    std::string policy = "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'";
    if (!teacher_origin && teacher_port != 0) {
        const auto port = std::to_string(teacher_port);
        policy += " http://*:" + port + " https://*:" + port;
    }
    return policy + "\r\n";
}

// What a streamed reply's writer and its connection share; the writer may be on any thread.
struct StreamFlags {
    std::atomic<bool> closed{false};
    std::atomic<bool> finished{false};
    std::atomic<std::size_t> queued{0};  // bytes handed over and not yet taken by the socket
};

// The stream handed to a producer. It holds its connection weakly: a connection lives only as
// long as its I/O (a read is kept outstanding while a stream is open), so a producer that keeps
// a stream never keeps a closed connection, nor a stopped server's sockets, alive.
template <class Connection>
class ConnectionStream final : public ResponseStream {
  public:
    ConnectionStream(std::weak_ptr<Connection> connection, std::weak_ptr<void> runtime_token,
                     std::shared_ptr<SessionShared> shared, std::shared_ptr<StreamFlags> flags,
                     std::function<void()> before_end)
        : connection_(std::move(connection)),
          runtime_token_(std::move(runtime_token)),
          shared_(std::move(shared)),
          flags_(std::move(flags)),
          before_end_(std::move(before_end)) {}
    ~ConnectionStream() override { finish(); }

    bool write(std::string_view piece) override {
        if (closed() || flags_->finished) return false;
        if (piece.empty()) return true;
        const auto queued = flags_->queued.fetch_add(piece.size()) + piece.size();
        if (queued > shared_->stream_queue_limit) {
            flags_->closed = true;
            post([flags = flags_](Connection& connection) { connection.drop_stream(flags); });
            return false;
        }
        const bool posted = post([flags = flags_, text = std::string(piece)](Connection& connection) mutable {
            connection.stream_piece(flags, std::move(text));
        });
        if (!posted) flags_->closed = true;
        return posted;
    }

    bool closed() const override { return flags_->closed || shared_->stopped; }

    void finish() override {
        if (flags_->finished.exchange(true)) return;
        if (before_end_) before_end_();
        post([flags = flags_](Connection& connection) { connection.finish_stream(flags); });
    }

  private:
    // Runs `action` on the connection's executor; false when the connection or the server is gone.
    template <class Action>
    bool post(Action action) {
        auto token = runtime_token_.lock();
        if (!token) return false;
        auto connection = connection_.lock();
        if (!connection) return false;
        {
            // The executor holds the connection's strand: it goes before the runtime may end.
            auto executor = connection->executor();
            asio::post(executor, [connection, action = std::move(action)]() mutable { action(*connection); });
        }
        connection.reset();
        token.reset();
        return true;
    }

    std::weak_ptr<Connection> connection_;
    std::weak_ptr<void> runtime_token_;
    std::shared_ptr<SessionShared> shared_;
    std::shared_ptr<StreamFlags> flags_;
    std::function<void()> before_end_;
};

std::string address_text(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// Each run stages uploads in a folder named after its tag; a start removes what runs that
// ended left behind (a killed run never got to remove its staged uploads), and never the folder
// of a server that still runs.
std::filesystem::path upload_staging_root() {
    // One parent per user, so that another user's folder of the same name never stands in the way.
    const auto parent =
        std::filesystem::temp_directory_path() / ("tavrin-uploads-" + std::to_string(::getuid()));
    const auto own = "run-" + this_run_tag();
    std::error_code error;
    for (std::filesystem::directory_iterator entry(parent, error), end; !error && entry != end;
         entry.increment(error)) {
        const auto name = entry->path().filename().string();
        if (name == own) continue;
        if (name.starts_with("run-") && run_is_alive(std::string_view(name).substr(4))) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry->path(), ignored);
    }
    return parent / own;
}

// Sends up to `count` bytes of `file` from `offset` straight to `socket` without copying them
// through this process, and moves `offset` past them: the bytes sent, or -1 with errno (EAGAIN
// when the socket takes no more now). Where the system has no such call, FILE_SENDING_IN_KERNEL
// is false and files are read and written instead.
#if defined(__linux__)
constexpr bool FILE_SENDING_IN_KERNEL = true;
ssize_t send_file_part(int socket, int file, std::uint64_t& offset, std::size_t count) {
    // sendfile has no flag to keep a client that left from raising SIGPIPE, which would end the
    // process: the signal is held back on this thread for the call, and taken if it came.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    auto position = static_cast<off_t>(offset);
    const auto sent = ::sendfile(socket, file, &position, count);
    const int error = errno;
    sigset_t pending;
    if (sent < 0 && error == EPIPE && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        int taken = 0;
        sigwait(&pipe_signal, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    if (sent > 0) offset = static_cast<std::uint64_t>(position);
    return sent;
}

// The bytes a socket still holds for its peer (sent but not yet acknowledged, or not yet sent),
// or -1 where the system cannot tell.
long unsent_bytes(int socket) {
    int queued = 0;
    return ::ioctl(socket, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// While corked, a socket sends only full segments: the reply's head goes out with the start of
// the file, and the file in the largest pieces the connection takes. Uncorking sends the rest.
void cork(int socket, bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}
#else
constexpr bool FILE_SENDING_IN_KERNEL = false;
ssize_t send_file_part(int, int, std::uint64_t&, std::size_t) {
    errno = ENOSYS;
    return -1;
}
void cork(int, bool) {}
long unsent_bytes(int) { return -1; }
#endif

// A class keeps hundreds of connections open; the default soft limit of open files (often
// 1024) would refuse them long before the hard limit the system allows. Returns the soft limit
// in force afterwards (0 when unknown).
std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const auto before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(limit.rlim_cur);
}

// The connection cap leaves file handles over for the files being sent, uploads being staged,
// certificates and the providers' connections: a cap at the handle limit itself would let idle
// connections take the handles that a served request needs.
std::size_t connection_cap(std::size_t wanted, std::uint64_t open_file_limit) {
    static constexpr std::uint64_t HANDLES_KEPT_FREE = 1024;
    if (open_file_limit == 0) return wanted;
    const auto usable =
        open_file_limit > 2 * HANDLES_KEPT_FREE ? open_file_limit - HANDLES_KEPT_FREE : open_file_limit / 2;
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, usable));
}

// TLS 1.2 offers only forward-secret AEAD suites, in the server's order; sessions are resumed
// from a cache and from tickets, so a phone that reconnects skips the full handshake.
void configure_tls(SSL_CTX* context) {
    static constexpr const char* SUITES =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
    if (SSL_CTX_set_cipher_list(context, SUITES) != 1) throw std::runtime_error("无法设置 TLS 加密套件");
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    static constexpr unsigned char SESSION_CONTEXT[] = "tavrin";
    SSL_CTX_set_session_id_context(context, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
    SSL_CTX_sess_set_cache_size(context, 20000);
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
}

std::string too_large_text(std::uint64_t limit) {
    return "请求内容过大（上限 " + std::to_string(limit / (1024 * 1024)) + " MB）";
}

// 1xx, 204 and 304 replies carry no body and no length.
bool reply_has_no_body(int status) { return status < 200 || status == 204 || status == 304; }

// A header value as it may go on the wire: a line break would end the field early and let
// the rest pass for fields or a body of its own.
void append_field_value(std::string& out, std::string_view value) {
    if (value.find_first_of("\r\n") == std::string_view::npos) {
        out.append(value);
        return;
    }
    for (const char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// The status line and header fields of a reply, in one piece: `length` is the body's length,
// or nothing for a reply without a body or with a streamed one, which goes `chunked` on
// HTTP/1.1.
std::string reply_head(const Response& response, unsigned version, bool keep_alive,
                       std::optional<std::uint64_t> length, std::string_view frames, bool chunked = false) {
    std::string out;
    out.reserve(256);
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(response.status);
    out += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    out.append(reason.data(), reason.size());
    out += "\r\nServer: Tavrin\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto& [name, value] : response.headers) {
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
            beast::iequals(name, "Transfer-Encoding")) {
            continue;  // the listener's to say
        }
        append_field_value(out, name);
        out += ": ";
        append_field_value(out, value);
        out += "\r\n";
    }
    // No page of this server is framed by another site (a page framing its own origin's pages
    // stays possible). Browsers enforce every policy sent, so this one adds to a reply's own.
    out += frames;
    if (length) {
        out += "Content-Length: ";
        out += std::to_string(*length);
        out += "\r\n";
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

}  // namespace

struct WebServer::Pool {
    Pool(int threads, int slow_threads)
        : pool(static_cast<std::size_t>(threads)), slow(static_cast<std::size_t>(slow_threads)) {}
    asio::thread_pool pool;
    asio::thread_pool slow;
};

// One I/O context per thread, each with its connections: a connection's handlers never meet on
// two threads, so they need no strand, and a thread waits on its own sockets only, with no
// hand-over of ready sockets between threads.
class IoContexts {
  public:
    explicit IoContexts(int count) {
        for (int i = 0; i < count; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            // A context runs until stopped, also while it has no connection.
            guards_.emplace_back(contexts_.back()->get_executor());
        }
    }

    // The context of the acceptors.
    asio::io_context& first() { return *contexts_.front(); }
    // The context for a new connection, in turn.
    asio::io_context::executor_type next() {
        const auto index = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
        return contexts_[index]->get_executor();
    }
    std::size_t size() const { return contexts_.size(); }
    asio::io_context& at(std::size_t index) { return *contexts_[index]; }
    void stop() {
        for (auto& context : contexts_) context->stop();
    }

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::atomic<std::size_t> next_{0};
};

struct WebServer::Runtime {
    explicit Runtime(int io_threads) : io(io_threads) {}
    IoContexts io;
    std::shared_ptr<SessionShared> shared;
    std::unique_ptr<tcp::acceptor> http_acceptor;
    std::unique_ptr<tcp::acceptor> https_acceptor;
    std::unique_ptr<tcp::acceptor> teacher_acceptor;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptor_copies;  // of both, one per other context
    std::optional<asio::ssl::context> tls;
    unsigned short http_port = 0;
    unsigned short https_port = 0;
    unsigned short teacher_port = 0;
    std::vector<std::thread> threads;
};

namespace {

// A connection's handlers run on its own context's thread: its I/O objects name that context's
// executor type, so a handler is not passed through a type-erased executor on its way.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using PlainStream = beast::basic_stream<tcp, Executor>;
using TlsStream = beast::ssl_stream<PlainStream>;
using DeadlineTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;

// Ends a connection at once and without ceremony: a reset, not a goodbye.
void reset_connection(Socket& socket) {
    beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// One connection. Stream is a plain TCP stream or a TLS stream over one.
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

    ~Session() {
        remove_uploads();
        release_memory();
    }

    // Keeps the connection counted for as long as the session lives; `remote_address` is the
    // client's, as the accept found it.
    void hold(std::shared_ptr<ConnectionCounts::Ticket> ticket, std::string remote_address) {
        ticket_ = std::move(ticket);
        remote_address_ = std::move(remote_address);
        ticket_->wait_for_request([weak = this->weak_from_this(), executor = executor()] {
            asio::post(executor, [weak] {
                if (const auto self = weak.lock()) self->close_for_room();
            });
        });
    }

    auto executor() { return stream_.get_executor(); }

    // A connection of the teacher's port, with the bytes read while telling TLS from plain
    // HTTP: they are the start of the handshake or of the first request.
    void serve_teacher_origin(beast::flat_buffer read_ahead) {
        teacher_origin_ = true;
        buffer_ = std::move(read_ahead);
    }

    void start() {
        if constexpr (IS_TLS) {
            set_deadline(std::chrono::seconds(shared_->limits.header_timeout_seconds));
            stream_.async_handshake(asio::ssl::stream_base::server, buffer_.data(),
                                    [self = this->shared_from_this()](beast::error_code error, std::size_t used) {
                                        self->buffer_.consume(used);
                                        if (!error) self->read_header();
                                    });
        } else {
            read_header();
        }
    }

  private:
    using Clock = std::chrono::steady_clock;

    // Closes a connection that has not sent a request yet, to make room for a newer one.
    void close_for_room() {
        if (!request_seen_) reset_connection(beast::get_lowest_layer(stream_).socket());
    }

    // Time-outs. When the deadline passes, the connection's socket closes and whatever it was
    // waiting for fails.
    std::string frames() const { return frame_policy(request_.teacher_origin, shared_->teacher_port.load()); }

    void set_deadline(Clock::duration after) { set_deadline_at(Clock::now() + after); }
    void set_deadline_at(Clock::time_point when) {
        writing_ = false;
        deadline_ = when;
        if (armed_for_ <= when) return;  // the wait outstanding ends first and looks again
        arm_deadline(when);
    }
    void clear_deadline() {
        writing_ = false;
        deadline_ = Clock::time_point::max();
    }
    // The time-out of a reply waiting for the client to take more. Whether the client took any
    // is told by what the kernel still holds for it: a large send buffer lets the socket report
    // room only after it has drained by a third, which a slow phone that keeps reading may take
    // longer than the time-out to do.
    void set_write_deadline() {
        set_deadline(std::chrono::seconds(shared_->limits.write_timeout_seconds));
        writing_ = true;
        unsent_at_last_look_ = unsent_bytes(beast::get_lowest_layer(stream_).socket().native_handle());
    }

    void arm_deadline(Clock::time_point when) {
        armed_for_ = when;
        deadline_timer_.expires_at(when);  // ends an earlier wait, whose handler then does nothing
        deadline_timer_.async_wait([weak = this->weak_from_this(), when](beast::error_code error) {
            if (error) return;
            if (const auto self = weak.lock()) self->on_deadline_wait(when);
        });
    }

    void on_deadline_wait(Clock::time_point when) {
        if (armed_for_ != when) return;  // a later wait has taken over
        armed_for_ = Clock::time_point::max();
        if (deadline_ == Clock::time_point::max()) return;
        if (Clock::now() < deadline_) return arm_deadline(deadline_);
        if (writing_) {
            const auto unsent = unsent_bytes(beast::get_lowest_layer(stream_).socket().native_handle());
            if (unsent >= 0 && unsent < unsent_at_last_look_) {
                // The client took bytes since the last look: it is still reading.
                unsent_at_last_look_ = unsent;
                deadline_ = Clock::now() + std::chrono::seconds(shared_->limits.write_timeout_seconds);
                return arm_deadline(deadline_);
            }
        }
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_->limits.header_limit));
        // The body limit is enforced here rather than by the parser, so that the reply can
        // use the envelope of the route, which is known only once the header is read.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        body_received_ = 0;
        request_read_ = false;
        rule_ = nullptr;
        request_ = Request{};
        set_deadline(std::chrono::seconds(shared_->limits.header_timeout_seconds));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                                    self->on_header(error);
                                });
    }

    void on_header(beast::error_code error) {
        if (!request_seen_) {
            request_seen_ = true;
            ticket_->request_arrived();
        }
        if (error == http::error::end_of_stream || error == beast::error::timeout ||
            error == asio::error::eof || error == asio::error::connection_reset ||
            error == asio::error::operation_aborted) {
            return close();
        }
        if (error == http::error::header_limit) {
            return write_simple(431, "请求头过大");
        }
        if (error) return write_simple(400, "请求格式错误");

        const auto& message = parser_->get();
        request_.method = std::string(message.method_string());
        request_.target = std::string(message.target());
        request_.is_https = is_https_;
        request_.teacher_origin = teacher_origin_;
        for (const auto& field : message) {
            request_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
        }
        if (!addresses_known_) learn_addresses();
        request_.remote_address = remote_address_;
        request_.local_address = local_address_;
        request_.local_port = local_port_;

        const auto question = request_.target.find('?');
        const auto raw_path = request_.target.substr(0, question);
        if (question != std::string::npos) request_.query_string = request_.target.substr(question + 1);
        if (raw_path.empty() || raw_path.front() != '/') return write_simple(400, "请求地址无效");
        auto decoded = percent_decode_path(raw_path);
        if (!decoded) return write_simple(400, "请求地址无效");
        request_.path = std::move(*decoded);
        request_.query = parse_query(request_.query_string);

        // A request that may not use its route is turned away before its body is read, so a
        // refused upload never reaches the disk.
        rule_ = shared_->router->route(request_);
        if (auto refusal = shared_->router->admission(request_, rule_)) {
            keep_alive_ = parser_->is_done() && parser_->get().keep_alive();
            return write_response(std::move(*refusal));
        }
        if (const auto length = parser_->content_length(); length && *length > shared_->limits.body_limit) {
            return write_rejection(413, too_large_text(shared_->limits.body_limit));
        }
        if (request_.method == "POST" || !parser_->is_done()) {
            if (const auto boundary = multipart_boundary(request_.header("Content-Type").value_or(""))) {
                if (!start_multipart(*boundary)) return write_rejection(500, "无法创建上传临时目录");
            }
        }
        // Bodies other than forms are held in memory while they arrive: they have a lower cap.
        if (const auto length = parser_->content_length();
            !multipart_ && length && *length > shared_->limits.memory_body_limit) {
            return write_rejection(413, too_large_text(shared_->limits.memory_body_limit));
        }
        if (parser_->is_done()) return finish_body();
        start_body_clock();
        if (beast::iequals(request_.header("Expect").value_or(""), "100-continue")) {
            static const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(continue_line),
                              [self = this->shared_from_this()](beast::error_code write_error, std::size_t) {
                                  if (write_error) return self->close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    // The local end of a connection does not change: asked once, not for every request.
    void learn_addresses() {
        addresses_known_ = true;
        beast::error_code error;
        const auto local = beast::get_lowest_layer(stream_).socket().local_endpoint(error);
        if (!error) {
            local_address_ = address_text(local.address());
            local_port_ = local.port();
        }
    }

    bool start_multipart(const std::string& boundary) {
        std::error_code error;
        upload_dir_ = shared_->upload_root / ("request-" + random_hex8() + random_hex8());
        std::filesystem::create_directories(upload_dir_, error);
        if (error) {
            upload_dir_.clear();
            return false;
        }
        multipart_ = std::make_unique<MultipartParser>(boundary, upload_dir_);
        request_.is_multipart = true;
        return true;
    }

    // The body's clock: a whole-body deadline, and windows in each of which the body must bring
    // a minimum of bytes. A read outstanding past the point where its window would fail ends
    // by the stream's time-out.
    void start_body_clock() {
        body_started_ = std::chrono::steady_clock::now();
        window_started_ = body_started_;
        window_bytes_ = 0;
    }

    std::chrono::steady_clock::time_point body_expiry() const {
        const auto window = std::chrono::seconds(shared_->limits.body_rate_window_seconds);
        const auto window_end = window_started_ + window;
        const auto expiry =
            window_bytes_ >= window_minimum() ? window_end + window : window_end;
        return std::min(expiry, body_started_ + std::chrono::seconds(shared_->limits.body_deadline_seconds));
    }

    // The bytes a body must bring in each window.
    std::uint64_t window_minimum() const {
        return shared_->limits.body_minimum_rate *
               static_cast<std::uint64_t>(shared_->limits.body_rate_window_seconds);
    }

    // Counts bytes that arrived now; false when the body is too slow or too late.
    bool body_on_time(std::size_t received) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= body_started_ + std::chrono::seconds(shared_->limits.body_deadline_seconds)) return false;
        const auto window = std::chrono::seconds(shared_->limits.body_rate_window_seconds);
        while (now >= window_started_ + window) {
            if (window_bytes_ < window_minimum()) return false;
            window_started_ += window;
            window_bytes_ = 0;
        }
        window_bytes_ += received;
        return true;
    }

    void read_body() {
        // The body buffer exists only while a body arrives.
        if (chunk_.empty()) chunk_.resize(CHUNK_SIZE);
        auto& body = parser_->get().body();
        body.data = chunk_.data();
        body.size = chunk_.size();
        set_deadline_at(body_expiry());
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                                  self->on_body(error);
                              });
    }

    void on_body(beast::error_code error) {
        if (error == http::error::need_buffer) error = {};
        if (error == http::error::body_limit)
            return write_rejection(413, too_large_text(shared_->limits.body_limit));
        if (error) return close();
        const auto received = chunk_.size() - parser_->get().body().size;
        if (!body_on_time(received)) return write_rejection(408, "请求内容发送过慢");
        body_received_ += received;
        if (body_received_ > shared_->limits.body_limit) {
            return write_rejection(413, too_large_text(shared_->limits.body_limit));
        }
        if (!multipart_ && body_received_ > shared_->limits.memory_body_limit) {
            return write_rejection(413, too_large_text(shared_->limits.memory_body_limit));
        }
        // A body takes memory from the budget as its bytes arrive, whatever length it states.
        if (!multipart_ && !reserve_memory(received)) return write_busy();
        const std::string_view bytes(chunk_.data(), received);
        if (multipart_) {
            if (!multipart_->feed(bytes))
                return write_rejection(400, "表单数据格式错误: " + multipart_->error());
        } else {
            request_.body.append(bytes);
        }
        if (parser_->is_done()) return finish_body();
        read_body();
    }

    void finish_body() {
        request_read_ = true;
        if (multipart_) {
            if (!multipart_->finish())
                return write_rejection(400, "表单数据格式错误: " + multipart_->error());
            request_.form = multipart_->take_fields();
            request_.files = multipart_->take_files();
            multipart_.reset();
        }
        keep_alive_ = parser_->get().keep_alive();
        dispatch();
    }

    void dispatch() {
        auto token = runtime_token_.lock();
        if (!token) return;
        clear_deadline();
        const auto pace = Router::pace_of(rule_);
        if (pace == Pace::immediate) {
            // Its handler only reads the disk: answered here, without the hop to a pool.
            auto response = shared_->router->dispatch(request_, rule_);
            if (!response.stream) return write_response(std::move(response));
            return deliver(this->shared_from_this(), std::move(token), std::move(response));
        }
        if (pace == Pace::slow) return dispatch_slow(std::move(token));
        asio::post(*shared_->handlers, [self = this->shared_from_this(), token = std::move(token)]() mutable {
            Response response = self->shared_->router->dispatch(self->request_, self->rule_);
            deliver(std::move(self), std::move(token), std::move(response));
        });
    }

    // A slow job holds its place until its reply, streamed ones included, has been handed over.
    void dispatch_slow(std::shared_ptr<void> token) {
        const auto requester = shared_->requester_of ? shared_->requester_of(request_) : Requester::teacher;
        switch (shared_->slow_jobs->admit(remote_address_, requester)) {
            case SlowJobs::Admission::admitted:
                break;
            case SlowJobs::Admission::pool_full:
                // Queueing without end would leave every client waiting; a quick refusal lets
                // the page say so and try again.
                return write_response(busy_reply());
            case SlowJobs::Admission::device_busy: {
                auto refusal = shared_->router->rejection(request_, 429, "你已有一个 AI 任务在进行，请等它完成后再试");
                refusal.set_header("Retry-After", "5");
                return write_response(std::move(refusal));
            }
        }
        auto jobs = shared_->slow_jobs;
        jobs->queue(requester, [self = this->shared_from_this(), token = std::move(token), jobs,
                                requester]() mutable {
            // The place is given back just before the reply's last bytes go to the client: a
            // student who sends the next question the moment an answer ends finds it free.
            auto given_back = std::make_shared<std::atomic<bool>>(false);
            const auto give_back = [jobs, given_back, address = self->remote_address_, requester] {
                if (!given_back->exchange(true)) jobs->finish(address, requester);
            };
            Response response = self->shared_->router->dispatch(self->request_, self->rule_);
            deliver(std::move(self), std::move(token), std::move(response), give_back);
            give_back();
        });
        asio::post(*shared_->slow_handlers, [jobs] { jobs->run_next(); });
    }

    // Hands a handler's response to the connection, from the thread that ran the handler; a
    // streamed reply's producer then runs on this same thread.
    // `before_end`, when given, runs before the reply's end is handed to the connection.
    static void deliver(std::shared_ptr<Session> self, std::shared_ptr<void> token, Response response,
                        const std::function<void()>& before_end = {}) {
        auto producer = std::exchange(response.stream, nullptr);
        std::shared_ptr<StreamFlags> flags;
        std::shared_ptr<ResponseStream> stream;
        if (producer) {
            flags = std::make_shared<StreamFlags>();
            // A HEAD request gets the headers only: its producer finds the stream closed.
            if (self->request_.method == "HEAD") flags->closed = true;
            stream = std::make_shared<ConnectionStream<Session>>(self, token, self->shared_, flags, before_end);
        } else if (before_end) {
            before_end();
        }
        {
            // The executor copy holds the connection's strand, which belongs to the I/O
            // context: it must be gone before the runtime may end below.
            auto executor = self->stream_.get_executor();
            asio::post(executor, [self, flags, response = std::move(response)]() mutable {
                if (flags) return self->write_stream_head(std::move(response), std::move(flags));
                self->write_response(std::move(response));
            });
        }
        // The connection must be let go before the runtime: when the server stopped while
        // the handler ran, the runtime (and with it the I/O context that the connection's
        // socket belongs to) ends here, and the posted write is dropped with it.
        self.reset();
        token.reset();
        if (!producer) return;
        try {
            producer(std::move(stream));
        } catch (const std::exception& error) {
            console_line(std::string("[ERROR] 流式回复失败: ") + error.what());
        } catch (...) {
            console_line("[ERROR] 流式回复失败");
        }
    }

    void write_simple(int status, const std::string& text) {
        keep_alive_ = false;
        write_response(text_response(text, status));
    }

    void write_rejection(int status, const std::string& text) {
        keep_alive_ = false;
        write_response(shared_->router->rejection(request_, status, text));
    }

    Response busy_reply() const {
        auto busy = shared_->router->rejection(request_, 503, "服务繁忙，请稍后再试");
        busy.set_header("Retry-After", "5");
        return busy;
    }

    // Refuses a request whose body is not read (the memory budget is spent).
    void write_busy() {
        keep_alive_ = false;
        write_response(busy_reply());
    }

    // Takes `bytes` from the budget of bodies held in memory; false when it, or this client
    // address's share of it, has not that much.
    bool reserve_memory(std::uint64_t bytes) {
        if (!shared_->bodies->reserve(remote_address_, bytes)) return false;
        memory_reserved_ += bytes;
        return true;
    }

    void release_memory() { shared_->bodies->release(remote_address_, std::exchange(memory_reserved_, 0)); }

    void write_response(Response response) {
        const bool head = request_.method == "HEAD";
        const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
        if (response.file && !head) return write_file_response(std::move(response), version);

        const bool bodiless = reply_has_no_body(response.status);
        std::optional<std::uint64_t> length;
        if (!bodiless) length = response.file ? response.file->length : response.body.size();
        head_ = reply_head(response, version, keep_alive_, length, frames());
        body_.clear();
        if (!head && !bodiless) body_ = std::move(response.body);
        // What the reply held goes before its bytes do, so that a client that has them finds
        // the reply's temporary file gone.
        response.file_owner.reset();
        set_write_deadline();
        // Not a two-buffer array: for that asio writes both buffers in each turn, the first one
        // empty once the head is out, and the TLS stream then writes nothing and ends the reply
        // after its head whenever head and body pass 16 KiB together.
        asio::async_write(stream_, beast::buffers_cat(asio::buffer(head_), asio::buffer(body_)),
                          [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                              self->after_write(error);
                          });
    }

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

    void write_stream_head(Response response, std::shared_ptr<StreamFlags> flags) {
        const bool head = request_.method == "HEAD";
        const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
        if (version < 11) keep_alive_ = false;
        head_ = reply_head(response, version, keep_alive_, std::nullopt, frames(), version >= 11);
        if (!head) {
            streaming_.emplace();
            streaming_->flags = flags;
            streaming_->chunked = version >= 11;
        }
        set_write_deadline();
        asio::async_write(stream_, asio::buffer(head_),
                          [self = this->shared_from_this(), head](beast::error_code error, std::size_t) {
                              if (head) return self->after_write(error);
                              self->on_stream_head_written(error);
                          });
    }

    void on_stream_head_written(beast::error_code error) {
        if (!streaming_) return;
        if (error) return abort_stream();
        // An open stream is the producer's business to keep busy; no time-out applies to it.
        clear_deadline();
        streaming_->write_busy = false;
        keep_reading();
        flush_stream();
    }

    void stream_piece(const std::shared_ptr<StreamFlags>& flags, std::string text) {
        if (!streaming_ || streaming_->flags != flags || streaming_->finish_requested) return;
        auto& waiting = streaming_->waiting;
        if (streaming_->chunked) {
            char size[20];
            const int length = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
            waiting.append(size, static_cast<std::size_t>(length));
            waiting += text;
            waiting += "\r\n";
        } else {
            waiting += text;
        }
        streaming_->waiting_count += text.size();
        if (!streaming_->write_busy) flush_stream();
    }

    void finish_stream(const std::shared_ptr<StreamFlags>& flags) {
        if (!streaming_ || streaming_->flags != flags) return;
        streaming_->finish_requested = true;
        if (!streaming_->write_busy) flush_stream();
    }

    void drop_stream(const std::shared_ptr<StreamFlags>& flags) {
        if (!streaming_ || streaming_->flags != flags) return;
        abort_stream();
    }

    void flush_stream() {
        auto& streaming = *streaming_;
        if (streaming.waiting.empty()) {
            if (!streaming.finish_requested || streaming.ended) return;
            streaming.ended = true;
            if (!streaming.chunked) return end_stream();
            streaming.waiting = "0\r\n\r\n";
        }
        std::swap(streaming.writing, streaming.waiting);
        streaming.waiting.clear();
        streaming.writing_count = std::exchange(streaming.waiting_count, 0);
        streaming.write_busy = true;
        asio::async_write(stream_, asio::buffer(streaming.writing),
                          [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                              self->on_stream_written(error);
                          });
    }

    void on_stream_written(beast::error_code error) {
        if (!streaming_) return;
        auto& streaming = *streaming_;
        streaming.flags->queued -= std::exchange(streaming.writing_count, 0);
        streaming.write_busy = false;
        streaming.writing.clear();
        if (streaming.writing.capacity() > CHUNK_SIZE) streaming.writing.shrink_to_fit();
        if (error) return abort_stream();
        if (streaming.ended) return end_stream();
        flush_stream();
    }

    void keep_reading() {
        streaming_->reading = true;
        stream_.async_read_some(buffer_.prepare(1024), [self = this->shared_from_this()](
                                                           beast::error_code error, std::size_t count) {
            self->on_stream_read(error, count);
        });
    }

    void on_stream_read(beast::error_code error, std::size_t count) {
        if (!streaming_) return;
        streaming_->reading = false;
        if (!error) buffer_.commit(count);
        if (streaming_->ended) {
            if (error && error != asio::error::operation_aborted) return abort_stream();
            return end_stream();
        }
        // The client went away (or sends more than a pipelined request's head while it waits).
        if (error || buffer_.size() > shared_->limits.header_limit) return abort_stream();
        keep_reading();
    }

    // The last piece is out: once the outstanding read is back, the connection goes on with
    // the next request or closes.
    void end_stream() {
        if (streaming_->reading) {
            beast::error_code ignored;
            beast::get_lowest_layer(stream_).socket().cancel(ignored);
            return;
        }
        streaming_->flags->closed = true;
        streaming_.reset();
        after_write({});
    }

    void abort_stream() {
        streaming_->flags->closed = true;
        streaming_.reset();
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    void write_file_response(Response response, unsigned version) {
        file_ = std::move(response.file->open_file);
        if (!file_) {
            const int opened = ::open(response.file->path.c_str(), O_RDONLY | O_CLOEXEC);
            if (opened < 0) return write_response(text_response("文件读取失败", 500));
            file_ = std::make_shared<const OpenFile>(opened);
        }
        file_remaining_ = response.file->length;
        file_offset_ = response.file->offset;
        if (file_remaining_ <= SMALL_FILE_LIMIT) {
            // A small file goes out with its header in one write: one packet for the client,
            // one call here.
            std::string body(static_cast<std::size_t>(file_remaining_), '\0');
            std::size_t done = 0;
            while (done < body.size()) {
                const auto got = ::pread(file_->descriptor(), body.data() + done, body.size() - done,
                                         static_cast<off_t>(file_offset_ + done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                done += static_cast<std::size_t>(got);
            }
            file_.reset();
            // The file shrank since it was looked up: what was promised cannot be sent.
            if (done < body.size()) return write_response(text_response("文件读取失败", 500));
            response.file.reset();
            response.body = std::move(body);
            return write_response(std::move(response));
        }
        head_ = reply_head(response, version, keep_alive_, file_remaining_, frames());
        response.file_owner.reset();  // the open file stays readable
        set_write_deadline();
        if constexpr (FILE_SENDING_IN_KERNEL && !IS_TLS) {
            cork(beast::get_lowest_layer(stream_).socket().native_handle(), true);
            corked_ = true;
        }
        asio::async_write(stream_, asio::buffer(head_),
                          [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) return self->finish_file(error);
                              if constexpr (FILE_SENDING_IN_KERNEL && !IS_TLS) return self->start_file_direct();
                              self->write_file_chunk();
                          });
    }

    // Plain HTTP: the kernel copies the file to the socket. A few MiB at a time, so that one
    // large download takes turns with the other connections of this thread.
    void start_file_direct() {
        beast::error_code error;
        beast::get_lowest_layer(stream_).socket().native_non_blocking(true, error);
        if (error) return finish_file(error);
        send_file_direct();
    }

    void send_file_direct() {
        auto& socket = beast::get_lowest_layer(stream_).socket();
        std::uintmax_t turn = 2 * 1024 * 1024;
        bool progressed = false;
        while (file_remaining_ > 0 && turn > 0) {
            const auto count = static_cast<std::size_t>(std::min<std::uintmax_t>(file_remaining_, turn));
            const auto sent =
                send_file_part(socket.native_handle(), file_->descriptor(), file_offset_, count);
            if (sent > 0) {
                file_remaining_ -= static_cast<std::uintmax_t>(sent);
                turn -= static_cast<std::uintmax_t>(sent);
                progressed = true;
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_writable();
            // Nothing sent: the file shrank. Otherwise the client went away.
            return finish_file(sent == 0 ? beast::error_code(asio::error::broken_pipe)
                                         : beast::error_code(errno, boost::system::system_category()));
        }
        if (file_remaining_ == 0) return finish_file({});
        // A download that keeps moving is never cut off by the time-out of a single write.
        if (progressed) set_write_deadline();
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->send_file_direct(); });
    }

    void wait_writable() {
        set_write_deadline();
        beast::get_lowest_layer(stream_).socket().async_wait(
            tcp::socket::wait_write, [self = this->shared_from_this()](beast::error_code error) {
                if (error) return self->finish_file(error);
                self->send_file_direct();
            });
    }

    void write_file_chunk() {
        if (file_remaining_ == 0) return finish_file({});
        if (chunk_.empty()) chunk_.resize(CHUNK_SIZE);
        const auto wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(file_remaining_, chunk_.size()));
        ssize_t read = 0;
        do {
            read = ::pread(file_->descriptor(), chunk_.data(), wanted, static_cast<off_t>(file_offset_));
        } while (read < 0 && errno == EINTR);
        if (read <= 0) return finish_file(asio::error::broken_pipe);  // the file shrank
        file_offset_ += static_cast<std::uint64_t>(read);
        file_remaining_ -= static_cast<std::uintmax_t>(read);
        set_write_deadline();
        asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(read)),
                          [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) return self->finish_file(error);
                              self->write_file_chunk();
                          });
    }

    void finish_file(beast::error_code error) {
        file_.reset();
        if (corked_) {
            corked_ = false;
            auto& socket = beast::get_lowest_layer(stream_).socket();
            if (socket.is_open()) cork(socket.native_handle(), false);
        }
        after_write(error);
    }

    // The request has ended: what it held goes back before the connection waits for the next.
    void after_write(beast::error_code error) {
        head_.clear();
        if (body_.capacity() > CHUNK_SIZE) {
            std::string().swap(body_);
        } else {
            body_.clear();
        }
        remove_uploads();
        release_memory();
        request_ = Request{};
        parser_.reset();
        std::vector<char>().swap(chunk_);
        if (buffer_.size() == 0) buffer_.shrink_to_fit();
        if (error || !keep_alive_) return close();
        read_header();
    }

    void remove_uploads() {
        if (upload_dir_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(upload_dir_, ignored);
        upload_dir_.clear();
    }

    void close() {
        beast::error_code ignored;
        if constexpr (IS_TLS) {
            set_deadline(std::chrono::seconds(5));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                beast::error_code ignored_close;
                beast::get_lowest_layer(self->stream_).socket().close(ignored_close);
            });
        } else {
            // The whole request was read and nothing follows it: nothing the client sends now
            // can overtake the reply, so the connection closes at once.
            if (request_read_ && buffer_.size() == 0) {
                stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                stream_.socket().close(ignored);
                return;
            }
            // Closing with unread request bytes would reset the connection and could destroy a
            // reply (such as a 413) before the client read it: send FIN, then read and discard
            // what the client still sends for a short while before closing.
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            set_deadline(std::chrono::seconds(2));
            drain();
        }
    }

    void drain() {
        if (chunk_.empty()) chunk_.resize(4096);
        stream_.async_read_some(asio::buffer(chunk_),
                                [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                                    if (!error) return self->drain();
                                    beast::error_code ignored;
                                    beast::get_lowest_layer(self->stream_).socket().close(ignored);
                                });
    }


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
    bool request_read_ = false;  // the request, body and all, has been read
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
    bool writing_ = false;          // whether the deadline is that of a reply being written
    long unsent_at_last_look_ = -1;  // what the kernel held for the client at the last look
    std::string head_;  // the status line and header fields of the reply being written
    std::string body_;  // its body, when held in memory
    std::optional<Streaming> streaming_;
};

// Accepts connections for as long as `acceptor` is open. With `own_context`, a connection stays
// on the acceptor's context (every context accepts on a copy of the listening socket, so
// whichever thread is free takes it); otherwise the contexts take connections in turn.
// What a listening port serves.
enum class Listening { plain, tls, teacher };

// A connection of the teacher's port: its first bytes tell a TLS handshake from plain HTTP.
// Without a certificate, a TLS client is turned away.
void serve_teacher_connection(Socket socket, const std::shared_ptr<SessionShared>& shared,
                              const std::weak_ptr<void>& token, asio::ssl::context* tls,
                              std::shared_ptr<ConnectionCounts::Ticket> ticket, std::string remote_address) {
    auto stream = std::make_shared<PlainStream>(std::move(socket));
    auto buffer = std::make_shared<beast::flat_buffer>();
    stream->expires_after(std::chrono::seconds(shared->limits.header_timeout_seconds));
    beast::async_detect_ssl(
        *stream, *buffer,
        [stream, buffer, shared, token, tls, ticket = std::move(ticket),
         remote_address = std::move(remote_address)](beast::error_code error, bool is_tls) mutable {
            if (error) return;
            stream->expires_never();
            if (is_tls && !tls) return reset_connection(stream->socket());
            if (is_tls) {
                auto session = std::make_shared<Session<TlsStream>>(shared, token, true, std::move(*stream), *tls);
                session->serve_teacher_origin(std::move(*buffer));
                session->hold(std::move(ticket), std::move(remote_address));
                session->start();
            } else {
                auto session = std::make_shared<Session<PlainStream>>(shared, token, false, std::move(*stream));
                session->serve_teacher_origin(std::move(*buffer));
                session->hold(std::move(ticket), std::move(remote_address));
                session->start();
            }
        });
}

void accept_loop(tcp::acceptor& acceptor, IoContexts& io, bool own_context, Listening listening,
                 std::shared_ptr<SessionShared> shared, std::weak_ptr<void> token, asio::ssl::context* tls) {
    auto peer = std::make_shared<tcp::endpoint>();
    // Acceptors are made on the contexts themselves, so their context is an I/O context.
    auto& home = static_cast<asio::io_context&>(asio::query(acceptor.get_executor(), asio::execution::context));
    const auto executor = own_context ? home.get_executor() : io.next();
    acceptor.async_accept(executor, *peer, [&acceptor, &io, own_context, listening, shared, token, tls, peer](
                                               beast::error_code error, Socket socket) {
        if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (error) {
            // Out of file handles (or memory): accepting again at once would spin at full speed
            // and starve the connections that are being served. Wait a moment first.
            auto timer =
                std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(100));
            timer->async_wait(
                [&acceptor, &io, own_context, listening, shared, token, tls, timer](beast::error_code wait_error) {
                    if (wait_error || !acceptor.is_open()) return;
                    accept_loop(acceptor, io, own_context, listening, shared, token, tls);
                });
            return;
        }
        {
            beast::error_code ignored;
            auto remote_address = address_text(peer->address());
            auto ticket = shared->connections->admit(remote_address, shared->limits.max_connections,
                                                     shared->limits.max_connections_per_address);
            if (!ticket) {
                // The newest connection goes; established ones stay.
                reset_connection(socket);
            } else {
                socket.set_option(tcp::no_delay(true), ignored);
                if (listening == Listening::teacher) {
                    serve_teacher_connection(std::move(socket), shared, token, tls, std::move(ticket),
                                             std::move(remote_address));
                } else if (listening == Listening::tls) {
                    auto session = std::make_shared<Session<TlsStream>>(
                        shared, token, true, std::move(socket), *tls);
                    session->hold(std::move(ticket), std::move(remote_address));
                    session->start();
                } else {
                    auto session =
                        std::make_shared<Session<PlainStream>>(shared, token, false, std::move(socket));
                    session->hold(std::move(ticket), std::move(remote_address));
                    session->start();
                }
            }
        }
        accept_loop(acceptor, io, own_context, listening, shared, token, tls);
    });
}

// Copies of a listening socket for the other contexts, so that each thread accepts for itself.
// Empty where a socket cannot be copied: then the first context hands connections out.
std::vector<std::unique_ptr<tcp::acceptor>> acceptor_copies(tcp::acceptor& first, IoContexts& io) {
    std::vector<std::unique_ptr<tcp::acceptor>> copies;
#if !defined(_WIN32)
    beast::error_code error;
    const auto protocol = first.local_endpoint(error).protocol();
    if (error) return copies;
    for (std::size_t i = 1; i < io.size(); ++i) {
        const int copy = ::dup(first.native_handle());
        if (copy < 0) return {};
        auto acceptor = std::make_unique<tcp::acceptor>(io.at(i));
        acceptor->assign(protocol, copy, error);
        if (error) {
            ::close(copy);
            return {};
        }
        copies.push_back(std::move(acceptor));
    }
#endif
    return copies;
}

// Accepts on `first` and on a copy of it in every other context.
void start_accepting(tcp::acceptor& first, std::vector<std::unique_ptr<tcp::acceptor>>& copies, IoContexts& io,
                     Listening listening, const std::shared_ptr<SessionShared>& shared,
                     const std::weak_ptr<void>& token, asio::ssl::context* tls) {
    auto made = acceptor_copies(first, io);
    const bool own_context = !made.empty() || io.size() == 1;
    accept_loop(first, io, own_context, listening, shared, token, tls);
    for (auto& copy : made) {
        accept_loop(*copy, io, true, listening, shared, token, tls);
        copies.push_back(std::move(copy));
    }
}

std::unique_ptr<tcp::acceptor> open_acceptor(asio::io_context& io, const std::string& address,
                                             unsigned short port, int backlog, std::string& failure) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    beast::error_code error;
    const auto endpoint = tcp::endpoint(asio::ip::make_address(address, error), port);
    if (error) {
        failure = "地址无效: " + address;
        return nullptr;
    }
    acceptor->open(endpoint.protocol(), error);
    if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(backlog, error);
    if (error) {
        failure = error == asio::error::address_in_use ? "端口 " + std::to_string(port) + " 已被占用"
                                                       : error.message();
        return nullptr;
    }
    return acceptor;
}

}  // namespace

WebServer::WebServer() = default;

WebServer::~WebServer() {
    stop();
    if (pool_) {
        pool_->pool.join();
        pool_->slow.join();
    }
}

bool WebServer::start(std::shared_ptr<const Router> router, const WebServerOptions& options) {
    if (runtime_) return false;
    if (!pool_) pool_ = std::make_unique<Pool>(options.handler_threads, options.slow_handler_threads);
    const auto open_file_limit = raise_open_file_limit();
    const int io_threads = options.io_threads > 0
                               ? options.io_threads
                               : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
    auto runtime = std::make_shared<Runtime>(io_threads);
    runtime->shared = std::make_shared<SessionShared>();
    runtime->shared->router = std::move(router);
    runtime->shared->limits = options.limits;
    runtime->shared->limits.max_connections = connection_cap(options.limits.max_connections, open_file_limit);
    runtime->shared->handlers = &pool_->pool;
    runtime->shared->slow_handlers = &pool_->slow;
    runtime->shared->slow_jobs = std::make_shared<SlowJobs>(options.slow_requests_limit);
    runtime->shared->requester_of = options.requester_of;
    runtime->shared->upload_root = upload_staging_root();
    runtime->shared->stream_queue_limit = options.stream_queue_limit;
    runtime->shared->bodies = std::make_unique<BodyBudget>(
        options.memory_budget, body_share_per_address(options.memory_budget, options.limits.memory_body_limit));
    std::error_code ignored;
    std::filesystem::create_directories(runtime->shared->upload_root, ignored);
    const std::weak_ptr<void> token = runtime;

    std::string failure;
    runtime->http_acceptor =
        open_acceptor(runtime->io.first(), options.bind_address, options.http_port, options.listen_backlog, failure);
    if (runtime->http_acceptor) {
        runtime->http_port = runtime->http_acceptor->local_endpoint().port();
        console_line("[INFO] HTTP 服务已启动（线程池模式，" + std::to_string(options.handler_threads) +
                     " 个工作线程）: http://" + options.bind_address + ":" +
                     std::to_string(runtime->http_port));
        start_accepting(*runtime->http_acceptor, runtime->acceptor_copies, runtime->io, Listening::plain,
                        runtime->shared, token, nullptr);
    } else {
        console_line("[ERROR] HTTP 服务启动失败: " + failure);
    }

    if (options.certificate && (options.start_https || options.teacher_port)) {
        try {
            runtime->tls.emplace(asio::ssl::context::tls_server);
            runtime->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                      asio::ssl::context::no_tlsv1_1);
            configure_tls(runtime->tls->native_handle());
            runtime->tls->use_certificate_chain_file(options.certificate->certificate.string());
            runtime->tls->use_private_key_file(options.certificate->private_key.string(),
                                               asio::ssl::context::pem);
        } catch (const std::exception& error) {
            runtime->tls.reset();
            console_line(std::string("[ERROR] HTTPS 服务启动失败: ") + error.what());
        }
    }
    if (runtime->tls && options.start_https) {
        runtime->https_acceptor = open_acceptor(runtime->io.first(), options.bind_address, options.https_port,
                                                options.listen_backlog, failure);
        if (runtime->https_acceptor) {
            runtime->https_port = runtime->https_acceptor->local_endpoint().port();
            console_line("[INFO] HTTPS 服务已启动（多线程）: https://" + options.bind_address + ":" +
                         std::to_string(runtime->https_port));
            start_accepting(*runtime->https_acceptor, runtime->acceptor_copies, runtime->io, Listening::tls,
                            runtime->shared, token, &*runtime->tls);
        } else {
            console_line("[ERROR] HTTPS 服务启动失败: " + failure);
        }
    }
    if (options.teacher_port) {
        runtime->teacher_acceptor = open_acceptor(runtime->io.first(), options.bind_address, *options.teacher_port,
                                                  options.listen_backlog, failure);
        if (runtime->teacher_acceptor) {
            runtime->teacher_port = runtime->teacher_acceptor->local_endpoint().port();
            runtime->shared->teacher_port = runtime->teacher_port;
            console_line("[INFO] 教师入口已启动（本机 HTTP" + std::string(runtime->tls ? "，教师设备 HTTPS" : "") +
                         "）: 端口 " + std::to_string(runtime->teacher_port));
            start_accepting(*runtime->teacher_acceptor, runtime->acceptor_copies, runtime->io, Listening::teacher,
                            runtime->shared, token, runtime->tls ? &*runtime->tls : nullptr);
        } else {
            console_line("[ERROR] 教师入口启动失败: " + failure);
        }
    }

    for (std::size_t i = 0; i < runtime->io.size(); ++i) {
        runtime->threads.emplace_back([context = &runtime->io.at(i)] { context->run(); });
    }
    runtime_ = std::move(runtime);
    return true;
}

void WebServer::stop() {
    if (!runtime_) return;
    auto runtime = std::move(runtime_);
    runtime->shared->stopped = true;
    runtime->io.stop();
    for (auto& thread : runtime->threads) thread.join();
    beast::error_code ignored;
    if (runtime->http_acceptor) runtime->http_acceptor->close(ignored);
    if (runtime->https_acceptor) runtime->https_acceptor->close(ignored);
    if (runtime->teacher_acceptor) runtime->teacher_acceptor->close(ignored);
    for (auto& copy : runtime->acceptor_copies) copy->close(ignored);
    // Connections end when the last handler job that still runs lets go of the runtime.
}

bool WebServer::running() const { return runtime_ != nullptr; }

unsigned short WebServer::http_port() const { return runtime_ ? runtime_->http_port : 0; }

unsigned short WebServer::https_port() const { return runtime_ ? runtime_->https_port : 0; }

unsigned short WebServer::teacher_port() const { return runtime_ ? runtime_->teacher_port : 0; }

}  // namespace tavrin::server
