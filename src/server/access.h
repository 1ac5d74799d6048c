// Who is asking, and whether a request may do what it asks. A request from this machine is the
// teacher's, and so is one from a paired device; every other device on the class network is a
// student's. Every request that changes something or spends the teacher's money must also come
// from a page of this server: its Host names this server, its Origin (when sent) is the
// request's own origin, and its body has the type the route takes. That keeps other web sites
// open in the teacher's browser, and sites that rebind their name to this machine, out.
#pragma once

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
    Role role_of(const Request& request);

    // Why the Host header does not name this server, or nothing when it does.
    std::optional<std::string> host_refusal(const Request& request) const;
    // Why a state-changing request is refused as cross-site, or nothing when it may go on.
    std::optional<std::string> cross_site_refusal(const Request& request, BodyType body) const;

    // The gate for the route table.
    std::optional<Refusal> check(const Request& request, Method method, const RoutePolicy& policy);

    PairingStore& pairing() { return pairing_; }

  private:
    bool is_own_host_name(const std::string& name, const Request& request) const;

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
