/*
 * Decides which rights a request has and whether it may go on, from its peer address, Host, Origin
 * and Sec-Fetch headers, pairing cookie and route policy. check runs the Host test first, then
 * hands over to the rules of the origin the request reached, which answer with a refusal, a
 * redirect to the other origin, or nothing. The address rules rest on one plain text form for
 * IPv4, and the name rules on the lower-case form split_host returns. Ports are kept in atomics
 * and the student address under a mutex, so both may change while requests are checked.
 */
#include "server/access.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "app/config.h"
#include "base/utf8.h"
#include "server/local_addresses.h"

namespace tavrin::server {

namespace {

std::string without_v4_mapping(std::string_view address) {
    if (address.starts_with("::ffff:") && address.find('.') != std::string_view::npos)
        address.remove_prefix(7);
    return std::string(address);
}

bool is_loopback(const std::string& address) { return address.starts_with("127.") || address == "::1"; }

// The length passed is one less than the buffer, so the last byte stays zero and ends the text
// even when a long name is cut. Empty when the system gives no name.
std::string this_host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return ascii_lower(name);
}

bool is_form_type(const std::string& type) {
    return type == "multipart/form-data" || type == "application/x-www-form-urlencoded";
}

}  // namespace

// "[::1]:8000" gives "::1" and 8000, and "Class.Local." gives "class.local" and 0. Port 0 in the
// result means that none was named, so a header that spells out port 0 is malformed.
std::optional<std::pair<std::string, unsigned short>> split_host(std::string_view host) {
    if (host.empty()) return std::nullopt;
    std::string_view name;
    std::string_view port;
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = host.substr(1, close - 1);
        const auto rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        // The last colon splits name from port. A colon still left in the name means an IPv6
        // address without brackets, where the port cannot be told from the address, so the header
        // is refused.
        const auto colon = host.rfind(':');
        name = host.substr(0, colon);
        if (colon != std::string_view::npos) port = host.substr(colon + 1);
        if (name.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (name.empty()) return std::nullopt;
    unsigned short number = 0;
    if (!port.empty()) {
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        // The whole port text must be digits: "80a" stops early, and 70000 does not fit an
        // unsigned short and sets the error.
        if (error != std::errc() || end != port.data() + port.size() || number == 0) return std::nullopt;
    }
    auto lowered = ascii_lower(name);
    // A trailing dot marks a fully qualified name and names the same host, so it goes before names
    // are compared.
    if (lowered.size() > 1 && lowered.back() == '.') lowered.pop_back();
    return std::pair{std::move(lowered), number};
}

// Walks the "a=1; b=2" list item by item. The first item with exactly this name wins, items
// without an equals sign are passed over, and the value is everything after the first equals sign,
// so it may hold more of them.
std::optional<std::string> cookie_value(const Request& request, std::string_view name) {
    const auto header = request.header("Cookie");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        auto item = rest.substr(0, end);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        const auto equals = item.find('=');
        if (equals != std::string_view::npos && item.substr(0, equals) == name) {
            return std::string(item.substr(equals + 1));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Student addresses are stored in plain IPv4 form because is_this_machine looks peers up in that
// form.
AccessControl::AccessControl(AccessOptions options)
    : pairing_(options.data_dir / std::string(PairingStore::FILE_NAME)) {
    for (const auto& address : options.student_addresses)
        student_addresses_.insert(without_v4_mapping(address));
}

bool is_request_from_this_machine(const Request& request) {
    const auto peer = without_v4_mapping(request.remote_address);
    // An unknown peer is nobody; without this line an empty peer would equal an empty local
    // address below and count as this machine.
    if (peer.empty()) return false;
    if (is_loopback(peer)) return true;
    // A program here that opens the machine's own LAN address has that address at both ends of the
    // connection.
    if (peer == without_v4_mapping(request.local_address)) return true;
    const auto own = machine_addresses();
    return std::find(own.begin(), own.end(), peer) != own.end();
}

bool AccessControl::is_this_machine(const Request& request) const {
    if (student_addresses_.contains(without_v4_mapping(request.remote_address))) return false;
    return is_request_from_this_machine(request);
}

bool AccessControl::is_teacher_device(const Request& request) {
    if (is_this_machine(request)) return true;
    // The cookie is sent only over TLS; one that comes over plain HTTP was sniffed or forged.
    if (!request.is_https) return false;
    const auto token = cookie_value(request, PAIRING_COOKIE);
    return token && pairing_.is_paired(*token);
}

// Both conditions are needed: on the classroom's origin even the teacher's own machine gets the
// student's role.
Role AccessControl::role_of(const Request& request) {
    if (request.teacher_origin && is_teacher_device(request)) return Role::teacher;
    return Role::student;
}

// An https port of 0 means that HTTPS is not running; classroom_origin_url then falls back to
// plain HTTP.
void AccessControl::set_ports(unsigned short http, unsigned short https, unsigned short teacher) {
    http_port_ = http;
    https_port_ = https;
    teacher_port_ = teacher;
}

namespace {

std::string origin_text(const Request& request, bool https, unsigned short port) {
    const auto host = split_host(request.header("Host").value_or(""));
    auto name = host ? host->first : std::string("127.0.0.1");
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    return std::string(https ? "https://" : "http://") + name + ":" + std::to_string(port);
}

}  // namespace

void AccessControl::set_student_url(std::string url) {
    const std::lock_guard lock(student_url_mutex_);
    student_url_ = std::move(url);
}

// Returns a copy made under the lock; a reference would be read after the lock is gone, while
// set_student_url may be replacing the text.
std::string AccessControl::student_url() const {
    const std::lock_guard lock(student_url_mutex_);
    return student_url_;
}

// Plain HTTP is offered only where check_teacher_origin accepts it. A student address counts as
// another device here and gets HTTPS.
std::string AccessControl::teacher_origin_url(const Request& request) const {
    return origin_text(request, !is_this_machine(request), teacher_port_);
}

std::string AccessControl::classroom_origin_url(const Request& request) const {
    const bool https = request.is_https && https_port_ != 0;
    return origin_text(request, https, https ? https_port_ : http_port_);
}

// Expects the name as split_host returns it, in lower case and without brackets or a trailing dot.
// Comparison is exact, so a configured host name matches only when it is in lower case itself.
bool AccessControl::is_own_host_name(const std::string& name, const Request& request) const {
    if (name == "localhost" || name == "127.0.0.1" || name == "::1") return true;
    const auto extra = current_settings().host_names;
    if (std::find(extra.begin(), extra.end(), name) != extra.end()) return true;
    if (name == without_v4_mapping(request.local_address)) return true;
    const auto host_name = this_host_name();
    // With the host name "classpc", both "classpc" and "classpc.local" pass. The empty check
    // matters: after a failed lookup, the bare name ".local" would match.
    if (!host_name.empty() && (name == host_name || name == host_name + ".local")) return true;
    const auto own = machine_addresses();
    return std::find(own.begin(), own.end(), name) != own.end();
}

std::optional<std::string> AccessControl::host_refusal(const Request& request) const {
    const auto header = request.header("Host");
    if (!header) return "请求缺少 Host 头，已拒绝";
    const auto host = split_host(*header);
    if (!host || !is_own_host_name(host->first, request)) return "请求的主机名不是本服务器，已拒绝";
    if (request.local_port != 0) {
        const unsigned short port = host->second != 0 ? host->second : (request.is_https ? 443 : 80);
        if (port != request.local_port) return "请求的端口不是本服务器的端口，已拒绝";
    }
    return std::nullopt;
}

std::optional<std::string> AccessControl::cross_site_refusal(const Request& request, BodyType body) const {
    // Besides refusing foreign names, this makes sure that a Host header exists, which the Origin
    // comparison below dereferences.
    if (auto refusal = host_refusal(request)) return refusal;
    // A request without Origin is not refused for that. One that sends "null", as a sandboxed page
    // does, matches no expected origin and is refused.
    if (const auto origin = request.header("Origin")) {
        const auto expected =
            std::string(request.is_https ? "https://" : "http://") + ascii_lower(*request.header("Host"));
        const auto own_default = request.is_https ? std::string(":443") : std::string(":80");
        auto sent = ascii_lower(*origin);
        // An origin leaves out the scheme's default port; a Host header may name it.
        const bool same =
            sent == expected || (expected.ends_with(own_default) &&
                                 sent == expected.substr(0, expected.size() - own_default.size()));
        if (!same) return "拒绝来自其他网站的请求";
    }
    if (const auto site = request.header("Sec-Fetch-Site")) {
        // "none" means the user started the request, for example from the address bar. "same-site"
        // is refused because another port on this host is same-site but a different origin.
        if (*site != "same-origin" && *site != "none") return "拒绝来自其他网站的请求";
    }
    // The listener asks before the body arrives, so the headers tell whether there is one.
    const auto length = request.header("Content-Length");
    const bool has_body = !request.body.empty() || request.is_multipart || (length && *length != "0") ||
                          request.header("Transfer-Encoding").has_value();
    // Without a body there is no type to hold against the route, so an empty POST needs no
    // Content-Type.
    if (!has_body || body == BodyType::any) return std::nullopt;
    const auto type = request.content_type();
    // A browser lets a page send form types to another site without asking that site first, but
    // asks before it sends application/json. Holding a route to its own types keeps a JSON route
    // from being reached with a plain form.
    switch (body) {
        case BodyType::json:
            if (type != "application/json") return "请求格式错误：此接口只接受 application/json";
            break;
        case BodyType::form:
            if (!is_form_type(type)) return "请求格式错误：此接口只接受表单数据";
            break;
        case BodyType::json_or_form:
            if (type != "application/json" && !is_form_type(type)) {
                return "请求格式错误：此接口只接受 application/json 或表单数据";
            }
            break;
        case BodyType::any:
            break;
    }
    return std::nullopt;
}

std::optional<Refusal> AccessControl::check(const Request& request, Method method, const RoutePolicy& policy) {
    // Reads too: a site that rebinds its name to this machine could otherwise read every
    // student's answers through the teacher's browser.
    if (auto refusal = host_refusal(request)) return Refusal{403, std::move(*refusal)};
    // From here the origin the request reached picks the rules, not the device that sent it.
    return request.teacher_origin ? check_teacher_origin(request, method, policy)
                                  : check_classroom_origin(request, method, policy);
}

std::optional<Refusal> AccessControl::check_teacher_origin(const Request& request, Method method,
                                                           const RoutePolicy& policy) {
    // Plain HTTP can be read and forged by anyone on the class network.
    if (!request.is_https && !is_this_machine(request)) return Refusal{403, std::string(PLAIN_TEACHER_TEXT)};
    // Only the origin's own pages call it. Another origin (the classroom's on the same host
    // counts as "same-site" to a browser) may at most open one of its pages in a tab.
    if (const auto origin = request.header("Origin")) {
        const auto own = std::string(request.is_https ? "https://" : "http://") +
                         ascii_lower(request.header("Host").value_or(""));
        if (ascii_lower(*origin) != own) return Refusal{403, std::string(FOREIGN_PAGE_TEXT)};
    }
    if (const auto site = request.header("Sec-Fetch-Site"); site && *site != "same-origin" && *site != "none") {
        // Lets a link elsewhere open a teacher page as a whole tab. An embedded frame sends
        // "iframe" as its destination and is refused; a missing destination counts as a document.
        const bool opens_a_tab = method == Method::get && request.header("Sec-Fetch-Mode") == "navigate" &&
                                 request.header("Sec-Fetch-Dest").value_or("document") == "document";
        if (!opens_a_tab) return Refusal{403, std::string(FOREIGN_PAGE_TEXT)};
    }
    // A page opened by GET moves to the same target on the classroom's origin; other requests get
    // 404, since following a redirect would not suit a script's call or a form.
    if (policy.served == Served::classroom) {
        if (policy.page && method == Method::get)
            return Refusal{302, {}, classroom_origin_url(request) + request.target};
        return Refusal{404, std::string(CLASSROOM_ONLY_TEXT)};
    }
    // Pairing routes skip the role test: a device that is not paired yet has only the student's
    // role and could never pair otherwise.
    if (policy.access != Access::pairing && role_of(request) != Role::teacher)
        return Refusal{403, std::string(TEACHER_ONLY_TEXT)};
    // Adds the body type test to the origin tests above, which have already covered reads.
    if (policy.changes_state) {
        if (auto refusal = cross_site_refusal(request, policy.body)) return Refusal{403, std::move(*refusal)};
    }
    return std::nullopt;
}

std::optional<Refusal> AccessControl::check_classroom_origin(const Request& request, Method method,
                                                             const RoutePolicy& policy) {
    // The role is not asked here, so the teacher's own device is turned away like any other. AI
    // tools belong to this group only while the settings keep students from using them, which is
    // looked up on each request.
    const bool teachers_only = policy.served == Served::teacher || policy.access == Access::teacher ||
                               policy.access == Access::pairing ||
                               (policy.access == Access::ai_tool && !current_settings().students_use_ai);
    if (teachers_only) {
        // Sends the browser to the same target on the teacher's origin, where check_teacher_origin
        // judges the request afresh; the redirect itself grants nothing.
        if (policy.page && method == Method::get)
            return Refusal{302, {}, teacher_origin_url(request) + request.target};
        return Refusal{404, std::string(TEACHER_ORIGIN_ONLY_TEXT)};
    }
    if (policy.changes_state) {
        if (auto refusal = cross_site_refusal(request, policy.body)) return Refusal{403, std::move(*refusal)};
    }
    return std::nullopt;
}

}  // namespace tavrin::server
