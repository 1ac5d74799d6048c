#include "web2local/url.h"

namespace tavrin::web2local {
namespace {

bool is_scheme_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

UrlParts split_url(std::string_view address) {
    UrlParts parts;
    std::string_view rest = address;
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && is_ascii_letter(rest[0])) {
        bool valid = true;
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
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.has_fragment = true;
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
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

std::string remove_dot_segments(std::string_view input) {
    std::string output;
    std::string in(input);
    std::string_view rest = in;
    while (!rest.empty()) {
        if (rest.starts_with("../")) {
            rest.remove_prefix(3);
        } else if (rest.starts_with("./")) {
            rest.remove_prefix(2);
        } else if (rest.starts_with("/./")) {
            rest.remove_prefix(2);
        } else if (rest == "/.") {
            rest = "/";
        } else if (rest.starts_with("/../") || rest == "/..") {
            rest = rest == "/.." ? std::string_view("/") : rest.substr(3);
            const auto slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
            if (rest == "/") {
                output += "/";
                rest = {};
            }
        } else if (rest == "." || rest == "..") {
            rest = {};
        } else {
            const auto next = rest.find('/', rest.front() == '/' ? 1 : 0);
            const auto segment = rest.substr(0, next);
            output += segment;
            rest.remove_prefix(segment.size());
        }
    }
    return output;
}

std::string resolve_reference(std::string_view base_text, std::string_view reference_text) {
    const UrlParts reference = split_url(reference_text);
    const UrlParts base = split_url(base_text);
    UrlParts target;
    if (!reference.scheme.empty()) {
        target = reference;
        target.path = remove_dot_segments(reference.path);
        return join_url(target);
    }
    target.scheme = base.scheme;
    if (reference.has_authority) {
        target.has_authority = true;
        target.authority = reference.authority;
        target.path = remove_dot_segments(reference.path);
        target.has_query = reference.has_query;
        target.query = reference.query;
    } else {
        target.has_authority = base.has_authority;
        target.authority = base.authority;
        if (reference.path.empty()) {
            target.path = base.path;
            target.has_query = reference.has_query || base.has_query;
            target.query = reference.has_query ? reference.query : base.query;
        } else {
            if (reference.path.front() == '/') {
                target.path = remove_dot_segments(reference.path);
            } else {
                std::string merged;
                if (base.has_authority && base.path.empty()) {
                    merged = "/" + reference.path;
                } else {
                    const auto slash = base.path.rfind('/');
                    merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) +
                             reference.path;
                }
                target.path = remove_dot_segments(merged);
            }
            target.has_query = reference.has_query;
            target.query = reference.query;
        }
    }
    target.has_fragment = reference.has_fragment;
    target.fragment = reference.fragment;
    return join_url(target);
}

bool is_http_address(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace tavrin::web2local
