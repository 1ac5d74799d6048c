// The listener's I/O threads and their accepting: one I/O context per thread, listening sockets
// opened on them, and new connections admitted, counted and handed to a session.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "server/session_shared.h"

namespace tavrin::server::listener {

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

// What a listening port serves: the classroom's plain HTTP or HTTPS, or the teacher's port,
// whose connections are TLS or plain HTTP as their first bytes tell.
enum class Listening { plain, tls, teacher };

// A listening socket on `address`:`port`, or nothing with `failure` saying why.
std::unique_ptr<tcp::acceptor> open_acceptor(asio::io_context& io, const std::string& address,
                                             unsigned short port, int backlog, std::string& failure);

// Accepts on `first` and on a copy of it in every other context (kept in `copies`), for as
// long as they are open. `tls` is needed for `Listening::tls` and lets the teacher's port take
// TLS connections; `token` is the runtime, which connections hold only weakly.
void start_accepting(tcp::acceptor& first, std::vector<std::unique_ptr<tcp::acceptor>>& copies,
                     IoContexts& io, Listening listening, const std::shared_ptr<SessionShared>& shared,
                     const std::weak_ptr<void>& token, asio::ssl::context* tls);

}  // namespace tavrin::server::listener
