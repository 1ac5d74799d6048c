// The start-up sequence shared by the workbench and tavrin-server, and the classroom web
// server as one object that the window (or the headless entry) starts and stops.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/paths.h"
#include "server/access.h"
#include "server/local_addresses.h"
#include "server/route_context.h"
#include "server/web_server.h"

namespace tavrin {

inline constexpr unsigned short HTTP_PORT = 8000;
inline constexpr unsigned short HTTPS_PORT = 8080;

// Fixes the paths, reads config.ini into the process-wide settings and restores the shipped
// user files. Returns the paths in force.
AppPaths prepare_application(const std::optional<std::filesystem::path>& base_dir_override);

struct ServerStartOptions {
    std::string bind_address = "0.0.0.0";
    unsigned short http_port = HTTP_PORT;
    unsigned short https_port = HTTPS_PORT;
    bool start_https = true;
    // The teacher's port (0: any free port); nothing: [SERVER] teacher_port of config.ini.
    std::optional<unsigned short> teacher_port;
    // Where the machine's addresses are looked up; null: the operating system.
    std::shared_ptr<const server::AddressLookup> address_lookup;
};

// What a start found; the window turns it into links, boxes and the status line.
struct ServerStartReport {
    std::vector<std::string> local_ips;   // get_local_ips at this start
    std::vector<std::string> http_urls;   // "http://{ip}:{port}" per address
    std::vector<std::string> https_urls;  // "https://{ip}:{port}" per address, with a certificate only
    bool has_ssl = false;
    unsigned short http_port = 0;  // bound ports (0 when that listener is not serving)
    unsigned short https_port = 0;
    unsigned short teacher_port = 0;
    // The teacher's origin: "http://127.0.0.1:{port}" on this machine, and with a certificate
    // "https://{ip}:{port}" per address for paired devices (the pairing address among them).
    std::string teacher_local_url;
    std::vector<std::string> teacher_urls;
    // The SHA-256 fingerprint of the certificate in use (empty without one), for the teacher to
    // compare on a device that pairs.
    std::string certificate_fingerprint;
};

// What the route table of a start is bound to: the folders it serves, the AI client and the
// roles (none: every route open, as in tests of single routes).
server::RouteContext classroom_route_context(const AppPaths& paths,
                                             std::shared_ptr<ai::DevivAPIClient> ai_client,
                                             std::shared_ptr<server::AccessControl> access = nullptr);

// The devices that reached the server: each client address with the time of its last request.
class DeviceLog {
  public:
    using Clock = std::chrono::steady_clock;
    void record(const std::string& address, Clock::time_point when = Clock::now());
    // How many addresses made a request at `since` or later.
    std::size_t count_since(Clock::time_point since) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Clock::time_point> last_seen_;
};

class ClassroomServer {
  public:
    // `student_addresses` are addresses of this machine that count as students' devices.
    ClassroomServer(AppPaths paths, std::shared_ptr<ai::DevivAPIClient> ai_client,
                    std::vector<std::string> student_addresses = {});
    ~ClassroomServer();

    // start_web_server without the window: fixes the folders, builds a fresh route table,
    // looks up the certificate and the addresses, and starts the listeners. Throws on failure.
    ServerStartReport start(const ServerStartOptions& options = {});
    // stop_web_server: both ports are free afterwards.
    void stop();
    bool running() const;
    unsigned short http_port() const;
    unsigned short https_port() const;
    unsigned short teacher_port() const;
    // What the last start found (empty before the first).
    ServerStartReport last_report() const;
    // The devices that made a request within the last `period` (counted since the last start).
    std::size_t recent_devices(std::chrono::seconds period = std::chrono::minutes(10)) const;

    // Roles and pairing; the same object across starts, so a code shown stays valid.
    server::AccessControl& access() { return *access_; }

  private:
    AppPaths paths_;
    std::shared_ptr<ai::DevivAPIClient> ai_client_;
    std::shared_ptr<server::AccessControl> access_;
    std::unique_ptr<server::WebServer> web_server_;
    std::shared_ptr<DeviceLog> devices_ = std::make_shared<DeviceLog>();
    mutable std::mutex report_mutex_;
    ServerStartReport report_;
};

}  // namespace tavrin
