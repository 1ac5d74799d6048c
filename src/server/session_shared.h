// What the listener's connections share: the types of their I/O objects, and the state that
// every connection of one start reads (the router, the limits, the pools, the counts).
#pragma once

// Asio's headers take std::exchange for granted.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "server/body_budget.h"
#include "server/connection_counts.h"
#include "server/router.h"
#include "server/slow_jobs.h"
#include "server/web_server.h"

namespace tavrin::server::listener {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A connection's handlers run on its own context's thread: its I/O objects name that context's
// executor type, so a handler is not passed through a type-erased executor on its way.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using PlainStream = beast::basic_stream<tcp, Executor>;
using TlsStream = beast::ssl_stream<PlainStream>;
using DeadlineTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                                 asio::wait_traits<std::chrono::steady_clock>, Executor>;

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

// An address as a client is known by: IPv4 clients of a dual-stack socket without their
// IPv6 wrapping.
inline std::string address_text(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// Ends a connection at once and without ceremony: a reset, not a goodbye.
inline void reset_connection(Socket& socket) {
    beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace tavrin::server::listener
