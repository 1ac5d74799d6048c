// The stream that a streamed reply's producer writes to (a chat answer as it arrives, say),
// and what it shares with its connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/http.h"
#include "server/session_shared.h"

namespace tavrin::server::listener {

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

}  // namespace tavrin::server::listener
