/*
 * Sends JSON requests to a provider and shapes what comes back for the browser. A route reads its
 * input with json_object_body, posts through post_json_to_provider, and turns a bad result into
 * text with provider_failure_text before wrapping it in one of the two error replies. The link and
 * presence checks then judge values taken from the provider's answer. Nothing is kept between
 * calls.
 */
#include "aimedia/provider_call.h"

#include "ai/provider_failure.h"
#include "app/json_input.h"
#include "base/utf8.h"

namespace tavrin::aimedia {

ai::HttpResult post_json_to_provider(const std::string& url, const std::string& api_key,
                                     const nlohmann::ordered_json& body, long timeout_seconds) {
    // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw on a
    // prompt with broken bytes.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ai::HttpTransfer transfer;
    transfer.method = ai::HttpMethod::post;
    transfer.url = url;
    transfer.headers = {"Content-Type: application/json", "Authorization: Bearer " + api_key};
    transfer.body = text;
    transfer.timeout_seconds = timeout_seconds;
    return ai::perform_transfer(transfer);
}

std::string provider_failure_text(const ai::HttpResult& result, long timeout_seconds,
                                  const std::string& detail) {
    return ai::explained_provider_failure(ai::classify_provider_result(result), timeout_seconds, detail);
}

server::Response error_reply(const std::string& text, int status) {
    return server::json_response({{"error", text}}, status);
}

server::Response failure_reply(const std::string& text, int status) {
    return server::json_response({{"success", false}, {"error", text}}, status);
}

std::optional<nlohmann::json> json_object_body(const server::Request& request) {
    if (request.body.empty()) return std::nullopt;
    auto parsed = parse_json_input(request.body);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.empty()) return std::nullopt;
    return parsed;
}

bool is_present(const nlohmann::json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return !value.empty();
}

bool is_safe_provider_link(std::string_view link, LinkKind kind) {
    for (const char c : link) {
        const auto byte = static_cast<unsigned char>(c);
        // Compared as unsigned: where char is signed, the bytes of a UTF-8 letter are negative and
        // would count as control characters.
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    // 32 bytes are enough, since the longest prefix tested is 15 bytes plus one separator, and a
    // long data: URL is not lowered whole.
    const auto lowered = ascii_lower(link.substr(0, 32));
    if (lowered.starts_with("https://") || lowered.starts_with("http://")) return true;
    if (kind != LinkKind::picture) return false;
    for (const std::string_view type : {"data:image/png", "data:image/jpeg", "data:image/gif", "data:image/webp"}) {
        // The type must end at ';' or ',': "data:image/png;base64,AA" passes, "data:image/pngx,AA"
        // does not.
        if (lowered.starts_with(type) && lowered.size() > type.size() &&
            (lowered[type.size()] == ';' || lowered[type.size()] == ','))
            return true;
    }
    return false;
}

}  // namespace tavrin::aimedia
