// Address splitting and RFC 3986 reference resolution. Resolution is uriparser's strict RFC
// 3986 algorithm; it keeps the address text as the page wrote it (no case folding, no
// normalisation) and handles "#frag", the empty reference and other schemes. Characters that
// RFC 3986 does not allow in an address (spaces, non-ASCII text, a stray "%") are
// percent-encoded first, as a browser does before it requests the address.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::web2local {

// The five components of an address. Optional components record whether they were present
// at all, so that "a?" and "a" recompose differently.
struct UrlParts {
    std::string scheme;  // lower-cased; empty when there is none
    bool has_authority = false;
    std::string authority;  // host with port and user information, as written
    std::string path;
    bool has_query = false;
    std::string query;
    bool has_fragment = false;
    std::string fragment;
};

// Splits an address. A scheme is taken only when it begins with an ASCII letter and holds
// only letters, digits, "+", "-" and "."; so a drive letter ("C:\x") counts as a scheme.
UrlParts split_url(std::string_view address);
std::string join_url(const UrlParts& parts);

// The target of `reference` resolved against the absolute address `base` (RFC 3986 5.2).
std::string resolve_reference(std::string_view base, std::string_view reference);

// The text with every byte that RFC 3986 does not allow percent-encoded ("%" only when it
// does not begin an escape).
std::string encode_invalid_characters(std::string_view text);

bool is_http_address(std::string_view text);  // begins with "http://" or "https://"

}  // namespace tavrin::web2local
