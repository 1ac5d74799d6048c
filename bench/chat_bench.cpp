// chat with one 20 MiB picture attached: the time to build the request body and the peak
// memory of the whole request (goal: at most 4 times the picture's size).
//
// The provider is a small HTTP server in a child process, so that only the client's memory is
// measured. Peak memory is the rise of the resident-set high-water mark over the call (the mark
// is reset through /proc/self/clear_refs first).
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "ai/deviv_api_client.h"
#include "app/config.h"
#include "server/router.h"
#include "server/web_server.h"

namespace {

constexpr std::size_t PICTURE_BYTES = 20 * 1024 * 1024;

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Runs a provider that reads each request body and answers with a short chat reply.
[[noreturn]] void run_provider(int port_pipe) {
    tavrin::server::Router router;
    router.post("/<path>", [](const tavrin::server::Request& request) {
        const std::string reply = R"({"choices":[{"message":{"content":"received )" +
                                  std::to_string(request.body.size()) + R"( bytes"}}]})";
        auto response = tavrin::server::json_response(nlohmann::json::parse(reply));
        return response;
    });
    tavrin::server::WebServer server;
    tavrin::server::WebServerOptions options;
    options.bind_address = "127.0.0.1";
    options.http_port = 0;
    options.start_https = false;
    options.handler_threads = 2;
    server.start(std::make_shared<tavrin::server::Router>(std::move(router)), options);
    const unsigned short port = server.http_port();
    if (write(port_pipe, &port, sizeof port) != sizeof port) _exit(1);
    char byte;
    while (read(port_pipe, &byte, 1) > 0) {
    }
    server.stop();
    _exit(0);
}

}  // namespace

int main() {
    int pipe_ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pipe_ends) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        run_provider(pipe_ends[1]);
    }
    close(pipe_ends[1]);
    unsigned short port = 0;
    if (read(pipe_ends[0], &port, sizeof port) != sizeof port || port == 0) {
        std::cerr << "the provider did not start\n";
        return 1;
    }

    char folder_template[] = "/tmp/tavrin-chat-bench-XXXXXX";
    const std::filesystem::path folder = mkdtemp(folder_template);
    const auto picture = folder / "picture.png";
    {
        std::ofstream out(picture, std::ios::binary);
        std::mt19937 random(42);
        std::string chunk(1024 * 1024, '\0');
        for (std::size_t written = 0; written < PICTURE_BYTES; written += chunk.size()) {
            for (auto& c : chunk) c = static_cast<char>(random());
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    const std::vector<tavrin::ai::Attachment> attachments{tavrin::ai::attachment_for(picture)};

    // Time to build the body.
    std::vector<double> milliseconds;
    std::size_t body_size = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const auto body =
            tavrin::ai::build_chat_request_body("请描述这张图片", attachments, "text", "vision");
        const auto end = std::chrono::steady_clock::now();
        body_size = body.body.size();
        milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());

    // Peak memory of the whole request.
    auto settings = tavrin::current_settings();
    settings.vision = {"http://127.0.0.1:" + std::to_string(port) + "/v1", "key", "vision"};
    settings.text = settings.vision;
    settings.base_url = settings.text.base_url;
    tavrin::replace_settings(settings);
    const tavrin::ai::DevivAPIClient client("key");
    reset_peak();
    const long baseline = status_kib("VmRSS:");
    const auto answer = client.chat("请描述这张图片", attachments);
    const long peak = status_kib("VmHWM:");

    close(pipe_ends[0]);
    waitpid(child, nullptr, 0);
    std::filesystem::remove_all(folder);

    const double picture_mib = PICTURE_BYTES / (1024.0 * 1024.0);
    const double rise_mib = (peak - baseline) / 1024.0;
    std::printf("picture: %.1f MiB, request body: %.1f MiB\n", picture_mib, body_size / (1024.0 * 1024.0));
    std::printf("build body: median %.1f ms, best %.1f ms (5 rounds)\n", milliseconds[2], milliseconds[0]);
    std::printf("answer: %s\n", answer.c_str());
    std::printf(
        "peak memory of the request: %.1f MiB above the %.1f MiB before it = %.2f x the picture (goal <= "
        "4)\n",
        rise_mib, baseline / 1024.0, rise_mib / picture_mib);
    return 0;
}
