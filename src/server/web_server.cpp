/*
 * Runs the classroom's listeners from start to stop. A start gathers its state in a fresh Runtime,
 * opens up to three acceptors that share one SessionShared, and sets the I/O threads going last. A
 * port that cannot be opened is reported and skipped while the others go on. Stopping takes the
 * Runtime away from the server, ends the I/O threads and only then closes the acceptors. The two
 * handler pools live longer than a Runtime: a later start uses them again, and the destructor
 * joins them.
 */
#include "server/web_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "app/console.h"
#include "server/accept_loop.h"
#include "server/body_budget.h"
#include "server/session_shared.h"
#include "server/slow_jobs.h"
#include "server/socket_calls.h"
#include "server/tls_settings.h"
#include "server/upload_staging.h"

namespace tavrin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using listener::configure_tls;
using listener::connection_cap;
using listener::IoContexts;
using listener::Listening;
using listener::open_acceptor;
using listener::raise_open_file_limit;
using listener::SessionShared;
using listener::start_accepting;
using listener::tcp;
using listener::upload_staging_root;

// Made by the first start and kept until the server is destroyed, so the thread counts of that
// first start also hold for later ones.
struct WebServer::Pool {
    Pool(int threads, int slow_threads)
        : pool(static_cast<std::size_t>(threads)), slow(static_cast<std::size_t>(slow_threads)) {}
    asio::thread_pool pool;
    asio::thread_pool slow;
};

// Members are destroyed in reverse order, so the acceptors go before the I/O contexts they were
// opened on; `io` must stay the first member. The threads must be joined before this is destroyed,
// since destroying a joinable std::thread ends the process.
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

WebServer::WebServer() = default;

// Stopping comes first so that the I/O threads have ended before the pools are joined. Each join
// waits for jobs still running, so destruction can take as long as the slowest handler.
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
    // hardware_concurrency() may report 0 when the count is unknown; 0 or 1 gives two threads, 8
    // gives eight.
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
        options.memory_budget,
        body_share_per_address(options.memory_budget, options.limits.memory_body_limit));
    // A folder that cannot be made does not stop the start; the listeners still open.
    std::error_code ignored;
    std::filesystem::create_directories(runtime->shared->upload_root, ignored);
    // Weak, so the token by itself does not keep the runtime alive after a stop.
    const std::weak_ptr<void> token = runtime;

    std::string failure;
    runtime->http_acceptor = open_acceptor(runtime->io.first(), options.bind_address, options.http_port,
                                           options.listen_backlog, failure);
    if (runtime->http_acceptor) {
        // Read back from the socket because an option of 0 lets the system choose the port.
        runtime->http_port = runtime->http_acceptor->local_endpoint().port();
        console_line("[INFO] HTTP 服务已启动（线程池模式，" + std::to_string(options.handler_threads) +
                     " 个工作线程）: http://" + options.bind_address + ":" +
                     std::to_string(runtime->http_port));
        start_accepting(*runtime->http_acceptor, runtime->acceptor_copies, runtime->io, Listening::plain,
                        runtime->shared, token, nullptr);
    } else {
        console_line("[ERROR] HTTP 服务启动失败: " + failure);
    }

    // The teacher's port needs the context too, so it is built even when `start_https` is off.
    if (options.certificate && (options.start_https || options.teacher_port)) {
        try {
            runtime->tls.emplace(asio::ssl::context::tls_server);
            configure_tls(*runtime->tls, *options.certificate);
        } catch (const std::exception& error) {
            // configure_tls can throw after emplace has succeeded. Emptying the optional keeps a
            // half-configured context from use: HTTPS is then skipped, and the teacher's listener
            // below gets a null context.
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
        runtime->teacher_acceptor = open_acceptor(runtime->io.first(), options.bind_address,
                                                  *options.teacher_port, options.listen_backlog, failure);
        if (runtime->teacher_acceptor) {
            runtime->teacher_port = runtime->teacher_acceptor->local_endpoint().port();
            runtime->shared->teacher_port = runtime->teacher_port;
            console_line("[INFO] 教师入口已启动（本机 HTTP" +
                         std::string(runtime->tls ? "，教师设备 HTTPS" : "") + "）: 端口 " +
                         std::to_string(runtime->teacher_port));
            start_accepting(*runtime->teacher_acceptor, runtime->acceptor_copies, runtime->io,
                            Listening::teacher, runtime->shared, token,
                            runtime->tls ? &*runtime->tls : nullptr);
        } else {
            console_line("[ERROR] 教师入口启动失败: " + failure);
        }
    }

    // Handlers queued on the contexts run only from here, after the acceptors and
    // `shared->teacher_port` are set. Each thread keeps a pointer to its context, which stays
    // valid because moving `runtime` below moves the shared pointer, not the Runtime.
    for (std::size_t i = 0; i < runtime->io.size(); ++i) {
        runtime->threads.emplace_back([context = &runtime->io.at(i)] { context->run(); });
    }
    runtime_ = std::move(runtime);
    // True even when no listener could bind; a port getter that returns 0 tells which one is not
    // serving.
    return true;
}

void WebServer::stop() {
    if (!runtime_) return;
    // From here running() is false and the port getters return 0, while this local pointer keeps
    // the runtime alive for the joins below. A second call returns early.
    auto runtime = std::move(runtime_);
    runtime->shared->stopped = true;
    runtime->io.stop();
    // Must not be reached from an I/O thread, which would then be joining itself.
    for (auto& thread : runtime->threads) thread.join();
    // With the I/O threads joined, none of them can still be using an acceptor while it is closed.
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
