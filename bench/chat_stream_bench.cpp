// chat_stream_bench: how long a streamed chat answer's first piece takes from the provider to
// the browser through POST "/api/chat/completions", with many chats streaming at once
// (goal: under 50 ms at the 95th percentile with 32 chats).
//
// The provider is a small streaming server in this process. Its first piece of every answer
// carries the moment it was written (steady clock, nanoseconds); each client reads the route's
// event stream over a plain socket and, on its first "delta" event, takes the difference. The
// anchor is the same clients reading the provider directly, without the route in between.
// Each line also gives the time from sending the request to the first piece: a chat beyond the
// size of the route's slow pool would wait for a whole answer to end first.
//
// Usage: chat_stream_bench [chats=32] [rounds=5]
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
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aimedia/routes.h"
#include "app/config.h"
#include "server/http.h"
#include "server/router.h"
#include "server/web_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PIECES_PER_ANSWER = 24;
constexpr auto PIECE_INTERVAL = std::chrono::milliseconds(15);

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string chunk(const std::string& content) {
    const nlohmann::json value{{"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}};
    return tavrin::server::sse_event(value.dump());
}

// An OpenAI-compatible provider that streams every answer in pieces, the first one stamped.
std::unique_ptr<tavrin::server::WebServer> start_provider() {
    tavrin::server::Router router;
    router.post("/v1/chat/completions", [](const tavrin::server::Request&) {
        return tavrin::server::event_stream_response(
            [](std::shared_ptr<tavrin::server::ResponseStream> stream) {
                // Written from a thread of its own, so that the provider's pool never limits the chats.
                std::thread([stream] {
                    if (!stream->write(chunk("stamp@" + std::to_string(now_ns()) + ";"))) return;
                    for (int i = 1; i < PIECES_PER_ANSWER; ++i) {
                        std::this_thread::sleep_for(PIECE_INTERVAL);
                        if (!stream->write(chunk("第" + std::to_string(i) + "段。"))) return;
                    }
                    stream->write(tavrin::server::sse_event("[DONE]"));
                    stream->finish();
                }).detach();
            });
    });
    auto server = std::make_unique<tavrin::server::WebServer>();
    tavrin::server::WebServerOptions options;
    options.bind_address = "127.0.0.1";
    options.http_port = 0;
    options.start_https = false;
    options.handler_threads = 8;
    server->start(std::make_shared<tavrin::server::Router>(std::move(router)), options);
    return server;
}

// The classroom server with the chat route on the slow pool, as the route table places it.
std::unique_ptr<tavrin::server::WebServer> start_route_server() {
    tavrin::server::Router router;
    tavrin::aimedia::register_routes(router, tavrin::server::RouteContext{});
    router.set_policy(tavrin::server::Method::post, "/api/chat/completions",
                      {tavrin::server::Access::everyone, tavrin::server::BodyType::json_or_form,
                       tavrin::server::Pace::slow, true});
    auto server = std::make_unique<tavrin::server::WebServer>();
    tavrin::server::WebServerOptions options;
    options.bind_address = "127.0.0.1";
    options.http_port = 0;
    options.start_https = false;
    server->start(std::make_shared<tavrin::server::Router>(std::move(router)), options);
    return server;
}

// One chat over a plain socket: the delay from the provider's stamp to the first piece read,
// in milliseconds, or a negative value when no stamped piece arrived.
struct ChatTimes {
    double first_piece_ms = -1;  // provider's stamp to the client's first piece
    double waited_ms = -1;       // request sent to the client's first piece
};

ChatTimes one_chat(unsigned short port, const std::string& path) {
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(socket_fd);
        return {};
    }
    const std::string body = R"({"message":"讲讲勾股定理","stream":true,"model":"m","messages":[]})";
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(socket_fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        close(socket_fd);
        return {};
    }
    const auto sent = now_ns();
    std::string received;
    ChatTimes times;
    char buffer[16384];
    while (true) {
        const auto count = recv(socket_fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        const auto arrived = now_ns();
        received.append(buffer, static_cast<std::size_t>(count));
        if (times.first_piece_ms < 0) {
            const auto stamp = received.find("stamp@");
            const auto end = stamp == std::string::npos ? std::string::npos : received.find(';', stamp);
            if (end != std::string::npos) {
                times.waited_ms = static_cast<double>(arrived - sent) / 1e6;
                times.first_piece_ms =
                    static_cast<double>(arrived - std::stoll(received.substr(stamp + 6, end - stamp - 6))) /
                    1e6;
            }
        }
        // Only the start matters for the figure; the rest is read so that the chat keeps streaming.
        if (received.size() > 4096) received.erase(0, received.size() - 64);
    }
    close(socket_fd);
    return times;
}

struct Figures {
    std::vector<double> delays;
    std::vector<double> waits;
    int failed = 0;
};

Figures run_round(unsigned short port, const std::string& path, int chats) {
    std::vector<ChatTimes> times(static_cast<std::size_t>(chats));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < chats; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < chats) std::this_thread::yield();
            times[static_cast<std::size_t>(i)] = one_chat(port, path);
        });
    }
    for (auto& thread : threads) thread.join();
    Figures figures;
    for (const auto& chat : times) {
        if (chat.first_piece_ms < 0) {
            ++figures.failed;
        } else {
            figures.delays.push_back(chat.first_piece_ms);
            figures.waits.push_back(chat.waited_ms);
        }
    }
    return figures;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void print_line(const char* label, const Figures& figures) {
    std::printf(
        "%-46s n=%-4zu failed=%-3d p50=%7.2f ms  p95=%7.2f ms  max=%7.2f ms\n", label, figures.delays.size(),
        figures.failed, percentile(figures.delays, 0.5), percentile(figures.delays, 0.95),
        figures.delays.empty() ? 0.0 : *std::max_element(figures.delays.begin(), figures.delays.end()));
    std::printf("%-46s request sent to first piece: p50=%7.1f ms  p95=%7.1f ms\n", "",
                percentile(figures.waits, 0.5), percentile(figures.waits, 0.95));
}

Figures measure(unsigned short port, const std::string& path, int chats, int rounds) {
    Figures all;
    for (int round = 0; round < rounds; ++round) {
        const auto figures = run_round(port, path, chats);
        all.delays.insert(all.delays.end(), figures.delays.begin(), figures.delays.end());
        all.waits.insert(all.waits.end(), figures.waits.begin(), figures.waits.end());
        all.failed += figures.failed;
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    const int chats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    auto provider = start_provider();
    tavrin::Settings settings = tavrin::current_settings();
    const auto base = "http://127.0.0.1:" + std::to_string(provider->http_port()) + "/v1";
    settings.text = {base, "bench-key", "bench-model"};
    settings.base_url = base;
    settings.api_key = "bench-key";
    tavrin::replace_settings(settings);

    std::printf("chat_stream_bench: %d chats at once, %d rounds, %d pieces %lld ms apart per answer\n", chats,
                rounds, PIECES_PER_ANSWER, static_cast<long long>(PIECE_INTERVAL.count()));
    std::printf("delay from the provider writing its first piece to the client reading it:\n");

    const auto direct = measure(provider->http_port(), "/v1/chat/completions", chats, rounds);
    print_line("anchor: client reads the provider directly", direct);

    const tavrin::server::WebServerOptions defaults;
    auto route = start_route_server();
    const auto through_route = measure(route->http_port(), "/api/chat/completions", chats, rounds);
    print_line(
        ("through the route (slow pool of " + std::to_string(defaults.slow_handler_threads) + " threads)")
            .c_str(),
        through_route);
    route->stop();
    provider->stop();

    const double anchor = std::max(percentile(direct.delays, 0.95), 0.001);
    std::printf("p95 ratio route/anchor: %.1f; goal: p95 under 50 ms\n",
                percentile(through_route.delays, 0.95) / anchor);
    return 0;
}
