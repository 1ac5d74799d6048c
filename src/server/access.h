// Who is asking, and whether a request may do what it asks. The server has two origins. The
// classroom's (8000 and 8080) serves the courseware, where any page may have been written by
// anyone (an AI, the localizer, a student's upload): every request there has a student's
// rights, whoever sends it. The teacher's origin (its own port) serves only the shipped teacher
// pages and the teacher's routes; there a request from this machine is the teacher's, and so is
// one from a paired device over TLS. Every request must name this server in its Host (a site
// that rebinds its name to this machine is refused), and every request that changes something
// or spends the teacher's money must come from a page of its own origin.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/http.h"
#include "server/pairing.h"
#include "server/router.h"

namespace tavrin::server {

enum class Role { student, teacher };

inline constexpr std::string_view TEACHER_ONLY_TEXT = "仅教师可用";
// A teacher's route or page asked for on the classroom's origin.
inline constexpr std::string_view TEACHER_ORIGIN_ONLY_TEXT = "此功能仅在教师入口提供";
// A courseware file or student route asked for on the teacher's origin.
inline constexpr std::string_view CLASSROOM_ONLY_TEXT = "教师入口不提供此内容，请在课堂网站打开";
// Plain HTTP to the teacher's port from another device.
inline constexpr std::string_view PLAIN_TEACHER_TEXT =
    "教师入口的 HTTP 连接只接受本机；教师设备请使用 HTTPS 地址";
inline constexpr std::string_view FOREIGN_PAGE_TEXT = "拒绝来自其他网站的请求";

struct AccessOptions {
    // Addresses of this machine that count as devices on the network, so that a student can
    // be played on one machine (tavrin-server --student-address 127.0.0.2).
    std::vector<std::string> student_addresses;
    // The server's own data folder, which keeps the paired devices.
    std::filesystem::path data_dir;
};

class AccessControl {
  public:
    explicit AccessControl(AccessOptions options);

    // Whether the peer is this machine itself (and not one of the student addresses).
    bool is_this_machine(const Request& request) const;
    // Whether the device that sent the request is the teacher's: this machine, or a paired
    // device whose cookie came over TLS. Says who, not what the request may do.
    bool is_teacher_device(const Request& request);
    // The rights of the request: the teacher's only on the teacher's origin, from a teacher's
    // device.
    Role role_of(const Request& request);

    // Why the Host header does not name this server, or nothing when it does.
    std::optional<std::string> host_refusal(const Request& request) const;
    // Why a state-changing request is refused as cross-site, or nothing when it may go on.
    std::optional<std::string> cross_site_refusal(const Request& request, BodyType body) const;

    // The gate for the route table.
    std::optional<Refusal> check(const Request& request, Method method, const RoutePolicy& policy);

    PairingStore& pairing() { return pairing_; }

    // The ports bound at a start, for the addresses of the other origin.
    void set_ports(unsigned short http, unsigned short https, unsigned short teacher);
    unsigned short teacher_port() const { return teacher_port_; }
    // "scheme://host:port" of the teacher's origin for the device that sent the request (plain
    // HTTP for this machine, HTTPS for another device), under the name the request used.
    std::string teacher_origin_url(const Request& request) const;
    // The same for the classroom's origin (HTTPS when the request came over TLS and HTTPS runs).
    std::string classroom_origin_url(const Request& request) const;
    // The address students open ("http://192.168.1.5:8000"), for QR codes the teacher's pages
    // show; empty when the machine has no LAN address.
    void set_student_url(std::string url);
    std::string student_url() const;

  private:
    bool is_own_host_name(const std::string& name, const Request& request) const;
    std::optional<Refusal> check_teacher_origin(const Request& request, Method method, const RoutePolicy& policy);
    std::optional<Refusal> check_classroom_origin(const Request& request, Method method,
                                                  const RoutePolicy& policy);
    std::atomic<unsigned short> http_port_{0};
    std::atomic<unsigned short> https_port_{0};
    std::atomic<unsigned short> teacher_port_{0};
    mutable std::mutex student_url_mutex_;
    std::string student_url_;

    std::set<std::string> student_addresses_;
    PairingStore pairing_;
};

// Whether the request comes from this machine: a loopback peer, the address the connection
// arrived on, or one of this machine's own addresses.
bool is_request_from_this_machine(const Request& request);

// The value of one cookie of the request, or nothing.
std::optional<std::string> cookie_value(const Request& request, std::string_view name);

// Splits a Host header into its lower-case name (IPv6 without brackets) and port (0 when none).
// Nothing when the header is malformed.
std::optional<std::pair<std::string, unsigned short>> split_host(std::string_view host);

}  // namespace tavrin::server
