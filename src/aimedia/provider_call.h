// Small pieces shared by the routes that call a provider themselves.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/http_transfer.h"
#include "server/http.h"

namespace tavrin::aimedia {

// POSTs a JSON body to `url` with the service's key and "Content-Type: application/json".
ai::HttpResult post_json_to_provider(const std::string& url, const std::string& api_key,
                                     const nlohmann::ordered_json& body, long timeout_seconds);

// The text a browser tool shows for a failed provider call: the plain explanation of a common
// failure (a refused key, an unreachable address, a time-out, too many requests) and `detail`.
std::string provider_failure_text(const ai::HttpResult& result, long timeout_seconds,
                                  const std::string& detail);

// {"error": text} with the status.
server::Response error_reply(const std::string& text, int status);
// {"success": false, "error": text} with the status.
server::Response failure_reply(const std::string& text, int status);

// The request body as a JSON object; nothing for no body, a body that is not JSON, a JSON
// value that is not an object, or an empty object.
std::optional<nlohmann::json> json_object_body(const server::Request& request);

// What a provider's link is for: a picture may also come as a data: URL of an image.
enum class LinkKind { picture, media };
// Whether a link a provider returned may become a link or a source on a page: "http:" or
// "https:" (or, for a picture, "data:image/png|jpeg|gif|webp"), with no white space or control
// character anywhere (browsers skip those at the start, so " javascript:" would run).
bool is_safe_provider_link(std::string_view link, LinkKind kind);
inline constexpr std::string_view UNSAFE_LINK_TEXT = "服务商返回的链接不安全（只接受 http/https 地址），已拒绝";

// Whether the value counts as present: not null, not false, not zero, not empty.
bool is_present(const nlohmann::json& value);

}  // namespace tavrin::aimedia
