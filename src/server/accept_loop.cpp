#include "server/accept_loop.h"

#include <unistd.h>

#include <chrono>

#include "server/session.h"

namespace tavrin::server::listener {
namespace {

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
                auto session =
                    std::make_shared<Session<TlsStream>>(shared, token, true, std::move(*stream), *tls);
                session->serve_teacher_origin(std::move(*buffer));
                session->hold(std::move(ticket), std::move(remote_address));
                session->start();
            } else {
                auto session =
                    std::make_shared<Session<PlainStream>>(shared, token, false, std::move(*stream));
                session->serve_teacher_origin(std::move(*buffer));
                session->hold(std::move(ticket), std::move(remote_address));
                session->start();
            }
        });
}

// Accepts connections for as long as `acceptor` is open. With `own_context`, a connection stays
// on the acceptor's context (every context accepts on a copy of the listening socket, so
// whichever thread is free takes it); otherwise the contexts take connections in turn.
void accept_loop(tcp::acceptor& acceptor, IoContexts& io, bool own_context, Listening listening,
                 std::shared_ptr<SessionShared> shared, std::weak_ptr<void> token, asio::ssl::context* tls) {
    auto peer = std::make_shared<tcp::endpoint>();
    // Acceptors are made on the contexts themselves, so their context is an I/O context.
    auto& home =
        static_cast<asio::io_context&>(asio::query(acceptor.get_executor(), asio::execution::context));
    const auto executor = own_context ? home.get_executor() : io.next();
    acceptor.async_accept(
        executor, *peer,
        [&acceptor, &io, own_context, listening, shared, token, tls, peer](beast::error_code error,
                                                                           Socket socket) {
            if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (error) {
                // Out of file handles (or memory): accepting again at once would spin at full speed
                // and starve the connections that are being served. Wait a moment first.
                auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(),
                                                                  std::chrono::milliseconds(100));
                timer->async_wait([&acceptor, &io, own_context, listening, shared, token, tls,
                                   timer](beast::error_code wait_error) {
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
                        auto session = std::make_shared<Session<TlsStream>>(shared, token, true,
                                                                            std::move(socket), *tls);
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

}  // namespace

void start_accepting(tcp::acceptor& first, std::vector<std::unique_ptr<tcp::acceptor>>& copies,
                     IoContexts& io, Listening listening, const std::shared_ptr<SessionShared>& shared,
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

}  // namespace tavrin::server::listener
