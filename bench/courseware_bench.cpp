// Load figures of the courseware routes and the data platform, measured over real HTTP on
// 127.0.0.1 against the listener with the courseware route table:
//   0. One student's submits (from 127.0.0.3, one after another for V seconds, default 5)
//      while 0, 8 and 64 connections from another device (127.0.0.2) trickle bodies that
//      declare 32 MiB: the victim's latency p50 and p99 and its refusals.
//   1. N keep-alive clients (default 64) posting JSON submissions to one task for S seconds
//      (default 20): submissions per second; afterwards the record files are counted against
//      the 201 replies and every file is parsed.
//   2. "/api/submissions" with limit 100 on a task of 10,000 records: latency.
//   3. "/api/tree" on a courseware tree of 20,000 entries: latency.
//   With --hold S it only serves a 4 KB file at /我的课件/bench/file.txt for S seconds, for
//   comparing with another server under wrk.
// Usage: courseware_bench [--seconds S] [--clients N] [--records R] [--entries E] [--hold S]
//                         [--victim-seconds V]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/paths.h"
#include "server/courseware_routes.h"
#include "server/submissions.h"
#include "server/web_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Reply {
    int status = 0;
    std::string body;
};

// One keep-alive HTTP/1.1 connection.
class Connection {
  public:
    // `source`: the loopback address to connect from (another device), or the default.
    explicit Connection(unsigned short port, const char* source = nullptr) {
        handle_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            ::bind(handle_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(handle_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(handle_);
            handle_ = -1;
        }
        int on = 1;
        ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Connection() {
        if (handle_ >= 0) ::close(handle_);
    }
    bool ok() const { return handle_ >= 0; }
    // Sends bytes without waiting for a reply.
    bool push(const std::string& bytes) {
        return ::send(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    std::optional<Reply> send(const std::string& request) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            const auto count = ::write(handle_, request.data() + sent, request.size() - sent);
            if (count <= 0) return std::nullopt;
            sent += static_cast<std::size_t>(count);
        }
        while (true) {
            const auto end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                auto lower = buffer_.substr(0, end);
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                const auto field = lower.find("content-length:");
                if (field != std::string::npos) length = std::stoul(lower.substr(field + 15));
                if (buffer_.size() >= end + 4 + length) {
                    Reply reply;
                    reply.status = std::stoi(buffer_.substr(9, 3));
                    reply.body = buffer_.substr(end + 4, length);
                    buffer_.erase(0, end + 4 + length);
                    return reply;
                }
            }
            char chunk[65536];
            const auto count = ::read(handle_, chunk, sizeof chunk);
            if (count <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

  private:
    int handle_ = -1;
    std::string buffer_;
};

std::string get_request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string post_json_request(const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

int option(int argc, char** argv, const std::string& name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

struct Latency {
    double median_ms = 0;
    double p90_ms = 0;
    double max_ms = 0;
};

Latency measure(unsigned short port, const std::string& target, int rounds, std::size_t& body_size,
                int& status) {
    Connection connection(port);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto started = Clock::now();
        const auto reply = connection.send(get_request(target));
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!reply) break;
        body_size = reply->body.size();
        status = reply->status;
    }
    std::sort(times.begin(), times.end());
    if (times.empty()) return {};
    return {times[times.size() / 2], times[times.size() * 9 / 10], times.back()};
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

// A victim's submits while `tricklers` connections of another device each send the head of a
// 32 MiB body and 4,200 bytes of it (the rest would follow every 8 s).
void measure_victim(unsigned short port, int tricklers, int seconds) {
    std::vector<std::unique_ptr<Connection>> trickling;
    const std::string head =
        "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 33554432\r\n\r\n{\"answer\": \"" + std::string(4200, 'x');
    for (int i = 0; i < tricklers; ++i) {
        trickling.push_back(std::make_unique<Connection>(port, "127.0.0.2"));
        trickling.back()->push(head);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Connection victim(port, "127.0.0.3");
    const auto request = post_json_request(
        "/api/submit", R"({"teacher": "bench", "activity_id": "victim", "student_id": "v1", "answer": "B"})");
    std::vector<double> times;
    long refused = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        const auto started = Clock::now();
        const auto reply = victim.send(request);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!reply) {
            ++refused;
            break;
        }
        if (reply->status != 201) ++refused;
    }
    std::printf("victim submit, %2d tricklers from another device: %zu submits, p50 %.2f ms, p99 %.2f ms, "
                "%ld not stored\n",
                tricklers, times.size(), percentile(times, 0.5), percentile(times, 0.99), refused);
    std::fflush(stdout);
}

// "我的课件" percent-encoded, as browsers send it.
const std::string COURSEWARE_URL = "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6";

}  // namespace

int main(int argc, char** argv) {
    const int seconds = option(argc, argv, "--seconds", 20);
    const int clients = option(argc, argv, "--clients", 64);
    const int record_count = option(argc, argv, "--records", 10000);
    const int entry_count = option(argc, argv, "--entries", 20000);

    std::string pattern = (fs::temp_directory_path() / "tavrin-courseware-bench-XXXXXX").string();
    const fs::path base = ::mkdtemp(pattern.data());
    tavrin::server::RouteContext context;
    context.paths.base_dir = base;
    context.paths.resource_dir = base;
    context.web_dir = base / "web";
    context.templates_dir = base / tavrin::path_from_utf8(tavrin::COURSEWARE_DIR_NAME);
    fs::create_directories(context.web_dir);
    fs::create_directories(context.templates_dir);

    auto router = std::make_shared<tavrin::server::Router>();
    tavrin::server::register_courseware_routes(*router, context);
    tavrin::server::WebServer server;
    tavrin::server::WebServerOptions options;
    options.bind_address = "127.0.0.1";
    options.http_port = 0;
    options.start_https = false;
    server.start(router, options);
    const auto port = server.http_port();

    if (const int hold = option(argc, argv, "--hold", 0); hold > 0) {
        fs::create_directories(context.templates_dir / "bench");
        std::ofstream(context.templates_dir / "bench" / "file.txt", std::ios::binary)
            << std::string(4096, 'x');
        std::printf("serving http://127.0.0.1:%u%s/bench/file.txt for %d s\n", port, COURSEWARE_URL.c_str(),
                    hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(hold));
        server.stop();
        fs::remove_all(base);
        return 0;
    }

    // Students hand in only to a teacher whose folder exists.
    fs::create_directories(context.templates_dir / "bench");

    // 0. A victim's submits beside trickling bodies.
    const int victim_seconds = option(argc, argv, "--victim-seconds", 5);
    for (const int tricklers : {0, 8, 64}) measure_victim(port, tricklers, victim_seconds);

    // 1. Submissions under load.
    std::atomic<long> created{0};
    std::atomic<long> failed{0};
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Connection connection(port);
            const auto body = R"({"teacher": "bench", "activity_id": "load", "student_id": "s)" +
                              std::to_string(c) +
                              R"(", "answer": "选项A", "score": 95.5, "items": [1, 2, 3]})";
            const auto request = post_json_request("/api/submit", body);
            while (Clock::now() < deadline) {
                const auto reply = connection.send(request);
                if (reply && reply->status == 201) {
                    ++created;
                } else {
                    ++failed;
                    if (!reply) break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    long files = 0;
    long parsed = 0;
    for (const auto& entry : fs::directory_iterator(context.templates_dir / "bench" / "data" / "load")) {
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (nlohmann::json::accept(text)) ++parsed;
    }
    std::printf("submit: %d clients, %.1f s: %ld stored (201), %ld failed, %.0f submissions/s\n", clients,
                elapsed, created.load(), failed.load(), static_cast<double>(created.load()) / elapsed);
    std::printf("submit: %ld record files, %ld parse, %s\n", files, parsed,
                files == created.load() && parsed == files ? "nothing lost" : "MISMATCH");

    // 2. Listing a task of many records.
    const auto list_folder = context.templates_dir / "bench" / "data" / "list";
    fs::create_directories(list_folder);
    for (int i = 0; i < record_count; ++i) {
        nlohmann::ordered_json record;
        record["teacher"] = "bench";
        record["activity_id"] = "list";
        record["task_name"] = "list";
        record["student_id"] = "student" + std::to_string(i % 50);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "2025-03-21T%02d:%02d:%02d.%06d", 8 + i / 3600 % 10, i / 60 % 60,
                      i % 60, i);
        record["_server_timestamp"] = stamp;
        record["_files"] = nlohmann::ordered_json::array();
        record["answers"] = {{"q1", "A"}, {"q2", "选项B"}, {"q3", i}};
        record["comment"] = "这是一条用于测试的留言";
        std::ofstream(list_folder / ("20250321_080000_s" + std::to_string(i) + "_0000abcd.json"),
                      std::ios::binary)
            << tavrin::records::record_file_text(record);
    }
    std::size_t body_size = 0;
    int status = 0;
    auto latency =
        measure(port, "/api/submissions?teacher=bench&activity_id=list&limit=100", 20, body_size, status);
    std::printf(
        "list: %d records, limit 100: median %.1f ms, p90 %.1f ms, max %.1f ms (status %d, %zu bytes)\n",
        record_count, latency.median_ms, latency.p90_ms, latency.max_ms, status, body_size);

    // 3. The tree of a large courseware folder: folders of 100 entries each.
    int entries = 0;
    for (int folder = 0; entries < entry_count; ++folder) {
        const auto path = context.templates_dir / ("教师" + std::to_string(folder % 20)) /
                          ("任务" + std::to_string(folder));
        fs::create_directories(path);
        ++entries;
        for (int i = 0; i < 99 && entries < entry_count; ++i, ++entries) {
            std::ofstream(path / ("页面" + std::to_string(i) + (i % 3 == 0 ? ".png" : ".html"))) << "x";
        }
    }
    latency = measure(port, "/api/tree", 20, body_size, status);
    std::printf("tree: %d entries: median %.1f ms, p90 %.1f ms, max %.1f ms (status %d, %zu bytes)\n",
                entries, latency.median_ms, latency.p90_ms, latency.max_ms, status, body_size);
    latency = measure(port, COURSEWARE_URL + "/%E6%95%99%E5%B8%880", 20, body_size, status);
    std::printf("directory page: median %.2f ms (status %d, %zu bytes)\n", latency.median_ms, status,
                body_size);

    server.stop();
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
