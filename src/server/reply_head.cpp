#include "server/reply_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace tavrin::server::listener {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// A header value as it may go on the wire: a line break would end the field early and let
// the rest pass for fields or a body of its own.
void append_field_value(std::string& out, std::string_view value) {
    if (value.find_first_of("\r\n") == std::string_view::npos) {
        out.append(value);
        return;
    }
    for (const char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

}  // namespace

std::string frame_policy(bool teacher_origin, unsigned short teacher_port) {
    std::string policy = "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'";
    if (!teacher_origin && teacher_port != 0) {
        const auto port = std::to_string(teacher_port);
        policy += " http://*:" + port + " https://*:" + port;
    }
    return policy + "\r\n";
}

bool reply_has_no_body(int status) { return status < 200 || status == 204 || status == 304; }

std::string reply_head(const Response& response, unsigned version, bool keep_alive,
                       std::optional<std::uint64_t> length, std::string_view frames, bool chunked) {
    std::string out;
    out.reserve(256);
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(response.status);
    out += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    out.append(reason.data(), reason.size());
    out += "\r\nServer: Tavrin\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto& [name, value] : response.headers) {
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
            beast::iequals(name, "Transfer-Encoding")) {
            continue;  // the listener's to say
        }
        append_field_value(out, name);
        out += ": ";
        append_field_value(out, value);
        out += "\r\n";
    }
    // No page of this server is framed by another site (a page framing its own origin's pages
    // stays possible). Browsers enforce every policy sent, so this one adds to a reply's own.
    out += frames;
    if (length) {
        out += "Content-Length: ";
        out += std::to_string(*length);
        out += "\r\n";
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

std::string too_large_text(std::uint64_t limit) {
    return "请求内容过大（上限 " + std::to_string(limit / (1024 * 1024)) + " MB）";
}

}  // namespace tavrin::server::listener
