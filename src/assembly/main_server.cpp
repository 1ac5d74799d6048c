// tavrin-server: the workbench's start-up and web server without a window.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/deviv_api_client.h"
#include "assembly/classroom_server.h"
#include "app/config.h"
#include "app/console.h"
#include "server/pairing_routes.h"

namespace {

// Prints to stderr for --help and for errors alike; the caller chooses the exit code.
void usage() {
    std::cerr << "usage: tavrin-server [--base-dir DIR] [--http-port N] [--https-port N (0: no HTTPS)] "
                 "[--teacher-port N (0: any free port)] [--bind ADDR]\n"
                 "                     [--pair] [--student-address ADDR]...\n"
                 "  --pair                 print an address and code that make a device the teacher's\n"
                 "  --student-address ADDR treat requests from this address of the machine as a student's\n";
}

// Takes decimal digits only, so signs, spaces and hexadecimal are refused. At most five characters
// keep the value below 100000, which cannot overflow before the range check: "65535" passes,
// "65536" gives nothing and "00080" is 80. 0 is accepted, and what it means is left to the option.
std::optional<unsigned short> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

}  // namespace

// Reads the options, blocks the stop signals, starts the server and then waits for a signal. The
// exit code is 0 after --help or a stop by signal, 1 when the start-up throws or no classroom port
// is bound, and 2 for a bad command line.
int main(int argc, char** argv) {
    std::optional<std::filesystem::path> base_dir;
    tavrin::ServerStartOptions options;
    bool print_pairing = false;
    std::vector<std::string> student_addresses;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            usage();
            return 0;
        }
        if (argument == "--pair") {
            print_pairing = true;
            continue;
        }
        // Every option from here on takes a value, so one that ends the command line is an error.
        // An unknown option also consumes the next argument before it is refused below.
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string_view value = argv[++i];
        if (argument == "--base-dir") {
            base_dir = tavrin::path_from_utf8(value);
        } else if (argument == "--teacher-port") {
            const auto port = parse_port(value);
            if (!port) {
                std::cerr << "invalid port: " << value << "\n";
                return 2;
            }
            options.teacher_port = *port;
        } else if (argument == "--http-port" || argument == "--https-port") {
            const auto port = parse_port(value);
            if (!port) {
                std::cerr << "invalid port: " << value << "\n";
                return 2;
            }
            if (argument == "--http-port") {
                options.http_port = *port;
            } else {
                options.https_port = *port;
                // 0 switches HTTPS off instead of asking for a free port. The flag is set on each
                // use, so the last one wins: 0 followed by 8443 leaves HTTPS on.
                options.start_https = *port != 0;
            }
        } else if (argument == "--bind") {
            options.bind_address = std::string(value);
        } else if (argument == "--student-address") {
            student_addresses.emplace_back(value);
        } else {
            usage();
            return 2;
        }
    }

    // Signals are taken by sigwait below; every thread started from here on inherits the mask.
    // A signal that the parent process set to be ignored would be discarded before sigwait
    // could take it, leaving a server that cannot be stopped: take the default disposition back.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before the first thread and before sigwait: an unblocked SIGTERM would end the
    // process without a stop. A signal that arrives during the start-up stays pending, and sigwait
    // then returns at once.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the client has closed would otherwise kill the process; with the
    // signal ignored the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        // Comes before the client and the server, since it puts in force the settings that the
        // client follows and that start reads.
        const auto paths = tavrin::prepare_application(base_dir);
        // Reads the settings in force at every call, as the workbench window's client does.
        auto ai_client =
            std::make_shared<tavrin::ai::DevivAPIClient>(tavrin::ai::DevivAPIClient::following_settings());
        tavrin::ClassroomServer server(paths, ai_client, student_addresses);
        const auto report = server.start(options);
        // The teacher's port alone is not enough to go on: without a classroom listener the
        // program ends.
        if (report.http_port == 0 && report.https_port == 0) {
            tavrin::console_line("[ERROR] 没有可用的监听端口，退出");
            return 1;
        }
        if (report.http_port) {
            tavrin::console_line("[INFO] 本机访问: http://127.0.0.1:" + std::to_string(report.http_port));
        }
        for (const auto& url : report.http_urls) tavrin::console_line("[INFO] 访问地址: " + url);
        for (const auto& url : report.https_urls) tavrin::console_line("[INFO] 访问地址: " + url);
        if (report.teacher_port) {
            tavrin::console_line("[INFO] 教师入口（本机）: " + report.teacher_local_url);
            for (const auto& url : report.teacher_urls) tavrin::console_line("[INFO] 教师入口（已配对设备）: " + url);
            if (!report.certificate_fingerprint.empty())
                tavrin::console_line("[INFO] 证书指纹 (SHA-256): " + report.certificate_fingerprint);
        }
        if (print_pairing) {
            // A device pairs over TLS with the teacher's origin, where its cookie will count.
            std::string server_url = "https://127.0.0.1:" + std::to_string(report.teacher_port);
            // The first served address replaces the loopback one, which another device could not
            // reach. Loopback remains only when the report has no teacher links.
            if (!report.teacher_urls.empty()) server_url = report.teacher_urls.front();
            if (!report.has_ssl || report.teacher_port == 0)
                tavrin::console_line("[WARNING] 没有证书或教师入口，设备无法配对");
            // Every new code (after one is used or expires) is printed as it is made.
            server.access().pairing().on_new_code([server_url](const std::string& code) {
                // The callback outlives this block, so it captures server_url by copy.
                tavrin::console_line("[INFO] 教师设备配对码: " + code +
                                     "  配对地址: " + tavrin::server::pairing_url(server_url, code));
            });
            // The result is dropped: the call is made for the callback, which has to be registered
            // first to print a code made here.
            server.access().pairing().current_code();
        }
        int received = 0;
        // Parks the main thread while the server's threads answer requests. Both signals lead to
        // the same stop, so the number received is not looked at.
        sigwait(&signals, &received);
        tavrin::console_line("[INFO] 正在停止网站服务");
        server.stop();
        tavrin::console_line("[INFO] 网站服务已停止");
    } catch (const std::exception& error) {
        // By the time this prints, unwinding has already destroyed the server object if it had
        // been built.
        tavrin::console_line(std::string("[ERROR] ") + error.what());
        return 1;
    }
    return 0;
}
