// Connection behaviour of a running server: many keep-alive connections opened at once, and
// slow clients that trickle their headers while others are served. Prints figures.
//
//   connections_bench HOST PORT PATH
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(const char* host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &address.sin_addr);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one keep-alive GET and reads one whole response (Content-Length bodies only).
bool exchange(int fd, const std::string& request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string received;
    char buffer[16384];
    std::size_t header_end = std::string::npos;
    std::size_t body_length = 0;
    while (true) {
        const auto count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(count));
        if (header_end == std::string::npos) {
            header_end = received.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            auto position = received.find("Content-Length: ");
            if (position == std::string::npos) position = received.find("content-length: ");
            if (position == std::string::npos) return false;
            body_length = std::stoul(received.substr(position + 16));
        }
        if (received.size() >= header_end + 4 + body_length) return received.compare(0, 12, "HTTP/1.1 200") == 0;
    }
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: connections_bench HOST PORT PATH\n");
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: bench\r\n\r\n";

    // 300 connections opened at once, 6 keep-alive requests each.
    {
        constexpr int CONNECTIONS = 300;
        constexpr int REQUESTS = 6;
        std::vector<std::vector<double>> latencies(CONNECTIONS);
        std::atomic<int> answered{0};
        std::atomic<int> failed{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < CONNECTIONS; ++i) {
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                const int fd = connect_to(host, port);
                if (fd < 0) {
                    failed += REQUESTS;
                    return;
                }
                for (int k = 0; k < REQUESTS; ++k) {
                    const auto start = Clock::now();
                    if (!exchange(fd, request)) {
                        failed += REQUESTS - k;
                        break;
                    }
                    latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                    ++answered;
                }
                ::close(fd);
            });
        }
        const auto start = Clock::now();
        go = true;
        for (auto& thread : threads) thread.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<double> all;
        for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
        std::printf("burst: %d connections x %d keep-alive requests: %d answered, %d failed in %.2f s; "
                    "latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                    CONNECTIONS, REQUESTS, answered.load(), failed.load(), seconds, percentile(all, 0.5),
                    percentile(all, 0.99), percentile(all, 1.0));
    }

    // Baseline latency, then the same with 32 clients trickling one header byte per second.
    const auto measure = [&](int count) {
        std::vector<double> values;
        for (int i = 0; i < count; ++i) {
            const int fd = connect_to(host, port);
            const auto start = Clock::now();
            if (fd >= 0 && exchange(fd, request)) {
                values.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            if (fd >= 0) ::close(fd);
        }
        return values;
    };
    const auto baseline = measure(200);
    std::atomic<bool> stop{false};
    std::vector<std::thread> slow;
    for (int i = 0; i < 32; ++i) {
        slow.emplace_back([&] {
            const int fd = connect_to(host, port);
            if (fd < 0) return;
            const std::string header = "GET / HTTP/1.1\r\nHost: slow-client-sending-one-byte-per-second\r\n";
            for (std::size_t k = 0; k < header.size() && !stop; ++k) {
                ::send(fd, &header[k], 1, MSG_NOSIGNAL);
                for (int tick = 0; tick < 10 && !stop; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto loaded = measure(200);
    stop = true;
    for (auto& thread : slow) thread.join();
    std::printf("slow clients: 32 trickling one header byte per second; other clients' latency p50 %.2f ms -> %.2f ms, "
                "p99 %.2f ms -> %.2f ms, max %.2f ms -> %.2f ms (added delay at p99: %.2f ms)\n",
                percentile(baseline, 0.5), percentile(loaded, 0.5), percentile(baseline, 0.99), percentile(loaded, 0.99),
                percentile(baseline, 1.0), percentile(loaded, 1.0),
                percentile(loaded, 0.99) - percentile(baseline, 0.99));
    return 0;
}
