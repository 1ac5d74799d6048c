// tavrin-fake-provider: a stand-in for the AI providers, so that every AI flow can be tried
// without a key. Point the four base URLs of config.ini at the address it prints (followed by
// "/v1").
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_provider.h"

namespace {

constexpr std::string_view USAGE =
    "usage: tavrin-fake-provider [--port N] [--bind ADDR] [--polls N] [--hold-chat S] [--quiet]\n"
    "\n"
    "A fake OpenAI-compatible AI provider for trying the workbench without a key.\n"
    "\n"
    "  --port N     port to listen on (default 0: pick a free port)\n"
    "  --bind ADDR  address to listen on (default 127.0.0.1)\n"
    "  --polls N    status queries before a video task reports \"completed\" (default 3)\n"
    "  --hold-chat S  answer every chat request with a short text after S seconds\n"
    "               (a slow provider for load tests)\n"
    "  --quiet      do not print a line per request\n"
    "  --help       show this text\n"
    "\n"
    "On start it prints \"listening on http://127.0.0.1:PORT\". Use http://127.0.0.1:PORT/v1 as\n"
    "the base_url of [TEXT], [IMAGE], [VIDEO] and [VISION] in config.ini (any api_key).\n"
    "It answers chat requests that ask for an HTML page with a working classroom page,\n"
    "the board's AI reading of answers with themes and marks by keyword (each rubric\n"
    "criterion is a keyword), other chat requests with a short text, picture requests\n"
    "with a small PNG (alternately as a URL and as b64_json) and video tasks with a small\n"
    "file after the status has been queried N times. Stop it with Ctrl-C.\n"
    "\n"
    "Chat requests with \"stream\": true are answered as Server-Sent Events, a piece every\n"
    "50 ms. Markers in the last message change the stream: [[hold]] (last piece waits for\n"
    "POST /__release[?count=N]), [[reset]], [[malformed]], [[no-done]], [[error]],\n"
    "[[slow:MS]] and [[markdown]] (a sample with formulas and code). GET /__stats counts\n"
    "streams started, completed, held and cancelled by their clients.\n"
    "\n"
    "Markers in a chat message or a picture or video prompt: [[fail]] or [[fail:STATUS]]\n"
    "(the request fails with 500 or STATUS), [[slow:MS]] (an unstreamed answer waits MS\n"
    "milliseconds), [[video-polls:N]] (the task finishes at its N-th query, reporting its\n"
    "progress until then) and [[video-failed]] (the task ends \"failed\" with a reason).\n";

// Reads a plain decimal from 0 to `maximum`; signs, spaces and empty text give nullopt, so callers
// need no check for negative numbers. With `maximum` 65535, "8080" gives 8080, while "70000" is
// read in full and then refused.
std::optional<int> parse_number(std::string_view text, int maximum) {
    // Six digits reach at most 999999, so the sum below can't overflow an int. The limit counts
    // characters, not value: "000080" passes as 80, "0000080" is refused. A larger `maximum` would
    // need a longer limit here.
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > maximum) return std::nullopt;
    return value;
}

}  // namespace

// Reads the options, blocks the stop signals, starts the provider and sleeps until one of them
// arrives. Exit codes: 0 after a signal or --help, 1 when an exception ends the run, 2 for a bad
// command line.
int main(int argc, char** argv) {
    int port = 0;
    int polls = 3;
    int hold_chat_seconds = 0;
    bool quiet = false;
    std::string bind_address = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (argument == "--quiet") {
            quiet = true;
            continue;
        }
        // Options without a value must be handled above this point. Whatever gets here needs one
        // more argument, so a trailing "--port" prints the usage and ends with 2.
        if (i + 1 >= argc) {
            std::cerr << USAGE;
            return 2;
        }
        // Steps over the value so that the loop goes on with the next option: in "--port 8080
        // --quiet", i moves from 1 to 2 here and the loop then takes 3.
        const std::string_view value = argv[++i];
        if (argument == "--port") {
            const auto number = parse_number(value, 65535);
            if (!number) {
                std::cerr << "invalid port: " << value << "\n";
                return 2;
            }
            port = *number;
        } else if (argument == "--polls") {
            const auto number = parse_number(value, 1000);
            // Zero passes parse_number, so the lower bound is checked here; a port of 0 or a hold
            // of 0 seconds is accepted.
            if (!number || *number < 1) {
                std::cerr << "invalid number of polls: " << value << "\n";
                return 2;
            }
            polls = *number;
        } else if (argument == "--hold-chat") {
            const auto number = parse_number(value, 3600);
            if (!number) {
                std::cerr << "invalid number of seconds: " << value << "\n";
                return 2;
            }
            hold_chat_seconds = *number;
        } else if (argument == "--bind") {
            bind_address = std::string(value);
        } else {
            std::cerr << USAGE;
            return 2;
        }
    }

    // Must come before the provider exists: its threads inherit this mask. A thread with SIGINT or
    // SIGTERM unblocked could receive the signal and end the process at once, bypassing sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Without this, writing to a connection that the client has closed could kill the whole
    // process; now the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // The cast loses nothing, as parse_number has kept the port within 0 to 65535.
        tavrin::testing::FakeProvider provider(static_cast<unsigned short>(port), bind_address);
        provider.set_polls_until_complete(polls);
        // One reply is enough for all chat requests, since the last scripted reply repeats. With 0
        // no script is set, and the demo answers and their markers stay in use.
        if (hold_chat_seconds > 0) {
            auto held = tavrin::testing::chat_reply("这是模拟AI服务的回答。");
            held.delay = std::chrono::seconds(hold_chat_seconds);
            provider.script("/v1/chat/completions", held);
        }
        provider.set_verbose(!quiet);
        // Printed after the settings above, so whoever waits for this line finds them in place.
        // port() gives the real port even when 0 was asked for, and endl flushes the line to a
        // pipe at once.
        std::cout << "listening on http://127.0.0.1:" << provider.port() << std::endl;
        int received = 0;
        // Leaving the try block after this destroys the provider before main returns.
        sigwait(&signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "tavrin-fake-provider: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
