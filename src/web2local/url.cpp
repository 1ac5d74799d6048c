/*
 * Splits addresses into their parts, puts them together again, and resolves references against a
 * base address. Splitting is done by hand and accepts any text, whereas resolving goes through
 * uriparser, which is strict; the text is therefore percent-encoded first. A failed resolution is
 * reported as an empty string.
 */
#include "web2local/url.h"

#include <uriparser/Uri.h>

#include "base/hex.h"

namespace tavrin::web2local {
namespace {

bool is_scheme_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Cuts from the front (scheme, authority) and then from the back (fragment, query); what remains
// is the path. Nothing is decoded or checked, and only the scheme is changed, to lower case.
UrlParts split_url(std::string_view address) {
    UrlParts parts;
    std::string_view rest = address;
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && is_ascii_letter(rest[0])) {
        bool valid = true;
        // A colon ends a scheme only if everything before it is a scheme character. In
        // "img/a:b.png" the slash rules that out, and the whole text stays a path.
        for (std::size_t index = 0; index < colon; ++index) valid = valid && is_scheme_character(rest[index]);
        if (valid) {
            for (std::size_t index = 0; index < colon; ++index) {
                const char c = rest[index];
                parts.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        parts.has_authority = true;
        parts.authority = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // The fragment has to go before the query, because a "?" after "#" belongs to the fragment:
    // "a#b?c" has fragment "b?c" and no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.has_fragment = true;
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        // The flag tells "page?" from "page", so that join_url can write an empty query back.
        parts.has_query = true;
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.path = std::string(rest);
    return parts;
}

std::string join_url(const UrlParts& parts) {
    std::string text;
    if (!parts.scheme.empty()) text += parts.scheme + ":";
    if (parts.has_authority) text += "//" + parts.authority;
    text += parts.path;
    if (parts.has_query) text += "?" + parts.query;
    if (parts.has_fragment) text += "#" + parts.fragment;
    return text;
}

// Makes text acceptable to the parser without encoding twice: "a b" becomes "a%20b", "%20" stays,
// and the stray percent sign in "%zz" becomes "%25". Non-ASCII characters are escaped byte by
// byte.
std::string encode_invalid_characters(std::string_view text) {
    static constexpr std::string_view ALLOWED =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
    const auto is_hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::string encoded;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        const bool escape_start =
            c == '%' && index + 2 < text.size() && is_hex(text[index + 1]) && is_hex(text[index + 2]);
        if (ALLOWED.find(c) != std::string_view::npos || escape_start) {
            encoded += c;
            continue;
        }
        // char may be signed, so bytes above 127 are made unsigned before being written as hex.
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        append_hex(encoded, byte, HexCase::upper);
    }
    return encoded;
}

namespace {

// Owns a parsed address together with the text it points into. The text must stay unchanged and
// alive as long as the uri is in use.
struct ParsedUri {
    UriUriA uri{};
    bool parsed = false;
    std::string text;  // uriparser points into it
    ~ParsedUri() {
        if (parsed) uriFreeUriMembersA(&uri);
    }
    bool parse(std::string_view source) {
        text = encode_invalid_characters(source);
        const char* error = nullptr;
        parsed = uriParseSingleUriA(&uri, text.c_str(), &error) == URI_SUCCESS;
        return parsed;
    }
};

}  // namespace

std::string resolve_reference(std::string_view base_text, std::string_view reference_text) {
    ParsedUri base;
    ParsedUri reference;
    if (!base.parse(base_text) || !reference.parse(reference_text)) return {};
    UriUriA target{};
    // In strict mode a reference with its own scheme is absolute even if the base has the same
    // one. The target can point into the texts of base and reference, so both must live until it
    // has been written out.
    if (uriAddBaseUriExA(&target, &reference.uri, &base.uri, URI_RESOLVE_STRICTLY) != URI_SUCCESS) {
        uriFreeUriMembersA(&target);
        return {};
    }
    int length = 0;
    std::string result;
    if (uriToStringCharsRequiredA(&target, &length) == URI_SUCCESS) {
        // The required length leaves out the terminating zero, so one more character is reserved
        // for the call and cut off again afterwards.
        result.assign(static_cast<std::size_t>(length) + 1, '\0');
        if (uriToStringA(result.data(), &target, length + 1, nullptr) == URI_SUCCESS) {
            result.resize(static_cast<std::size_t>(length));
        } else {
            result.clear();
        }
    }
    uriFreeUriMembersA(&target);
    return result;
}

bool is_http_address(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace tavrin::web2local
