// The HTTP and HTTPS listeners of the classroom, and the teacher's listener. Connections are handled asynchronously on a few I/O threads,
// so idle keep-alive browsers and slow clients cost no thread. Published files are answered on
// those threads; other route handlers run on a fixed pool of 16 threads, and those that may
// wait minutes for an AI provider on a bounded pool of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/certificates.h"
#include "server/router.h"
#include "server/slow_jobs.h"

namespace tavrin::server {

struct ListenerLimits {
    std::size_t header_limit = 16 * 1024;                   // request line and headers
    std::uint64_t body_limit = 256ull * 1024 * 1024;        // 413 beyond this
    std::uint64_t memory_body_limit = 32ull * 1024 * 1024;  // bodies other than forms, held in memory
    // Connections open at once, in all and from one client address; a new connection beyond
    // either is closed at once, and established ones are never dropped for it. The total is
    // lowered at start so that 1024 file handles stay free under the open-file limit.
    std::size_t max_connections = 20000;
    std::size_t max_connections_per_address = 512;
    int header_timeout_seconds = 30;  // idle keep-alive and slow headers
    // A request body must bring at least `body_minimum_rate` bytes a second, counted over each
    // window of `body_rate_window_seconds` from its start (so judged from the first 10 s on),
    // and be complete within `body_deadline_seconds`; otherwise the request is answered 408 or
    // its connection closed. A client trickling bytes holds no connection for long, and uploads
    // at network speed never come near either bound.
    std::uint64_t body_minimum_rate = 1024;
    int body_rate_window_seconds = 10;
    int body_deadline_seconds = 600;
    int write_timeout_seconds = 60;  // without progress while sending
};

struct WebServerOptions {
    std::string bind_address = "0.0.0.0";
    unsigned short http_port = 8000;
    unsigned short https_port = 8080;  // with a certificate only
    std::optional<CertificatePair> certificate;
    bool start_https = true;
    // The teacher's port, when it is to be served (0: any free port). Its connections are the
    // teacher origin's: each one is told apart as TLS or plain HTTP by its first bytes, TLS
    // needing the certificate.
    std::optional<unsigned short> teacher_port;
    int io_threads = 0;  // 0: one per core, at least two
    int handler_threads = 16;
    // Slow routes: their own threads, and how many may run or wait at once before the next is
    // answered 503 "服务繁忙，请稍后再试". A student device has one such job at a time (the next
    // is answered 429), and the teacher's waiting jobs run before the students'.
    int slow_handler_threads = 48;
    int slow_requests_limit = 96;
    // Tells the teacher's slow requests from the students'; none: every request is the teacher's.
    std::function<Requester(const Request&)> requester_of;
    int listen_backlog = 4096;
    // A streamed reply whose client leaves more than this unread is dropped: the connection is
    // closed and the writer's next write fails, so one stalled phone never holds the memory of
    // everything the producer writes.
    std::size_t stream_queue_limit = 1024 * 1024;
    // Bodies held in memory by all requests at once (forms stream to disk and do not count),
    // taken as their bytes arrive; one client address holds at most a quarter of it (or one
    // largest body). A body that would go beyond either is answered 503 "服务繁忙，请稍后再试".
    std::uint64_t memory_budget = 256ull * 1024 * 1024;
    ListenerLimits limits;
};

class WebServer {
  public:
    WebServer();
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts the listeners. A listener that cannot bind its port is reported on the console
    // and left out; the other one keeps serving. Returns false when it was already running.
    bool start(std::shared_ptr<const Router> router, const WebServerOptions& options);
    // Closes both listeners and every connection; the ports are free afterwards.
    void stop();
    bool running() const;

    // The bound ports (useful with port 0); 0 for a listener that is not serving.
    unsigned short http_port() const;
    unsigned short https_port() const;
    unsigned short teacher_port() const;

  private:
    struct Runtime;
    std::shared_ptr<Runtime> runtime_;
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace tavrin::server
