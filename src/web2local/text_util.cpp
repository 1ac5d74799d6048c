/*
 * Byte-level string helpers that search, trim, replace and format without any locale. Case folding
 * touches ASCII letters only, so UTF-8 sequences pass through unchanged. Functions returning a
 * string_view point into their argument, which must outlive the result.
 */
#include "web2local/text_util.h"

#include <cstdio>

namespace tavrin::web2local {

namespace {
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool starts_with_caseless(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t index = 0; index < lower_prefix.size(); ++index) {
        // Only the text is lowered, so a capital letter in the prefix can never match.
        if (lower_ascii(text[index]) != lower_prefix[index]) return false;
    }
    return true;
}

std::size_t find_caseless(std::string_view text, std::string_view lower_needle, std::size_t from) {
    // Handled apart because front() needs a character; an empty needle matches at `from` itself.
    if (lower_needle.empty()) return from <= text.size() ? from : std::string_view::npos;
    const char first = lower_needle.front();
    const char upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    // Written as a sum because subtracting the sizes would wrap around when the text is shorter
    // than the needle.
    for (std::size_t index = from; index + lower_needle.size() <= text.size(); ++index) {
        // A cheap test of the first character in both cases spares the full comparison at most
        // positions.
        if (text[index] != first && text[index] != upper) continue;
        if (starts_with_caseless(text.substr(index), lower_needle)) return index;
    }
    return std::string_view::npos;
}

std::string_view strip(std::string_view text) {
    constexpr std::string_view WHITESPACE = " \t\n\r\f\v\x1c\x1d\x1e\x1f";
    const auto first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(WHITESPACE);
    return text.substr(first, last - first + 1);
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (const auto prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string replace_all_text(std::string_view text, std::string_view from, std::string_view to) {
    // An empty `from` would be found at the same position again and again, and the loop would
    // never end.
    if (from.empty()) return std::string(text);
    std::string result;
    std::size_t position = 0;
    while (true) {
        const auto found = text.find(from, position);
        if (found == std::string_view::npos) break;
        result.append(text.substr(position, found - position));
        result.append(to);
        // The search goes on behind the match, so inserted text is not scanned again: "aaa" with
        // "aa" replaced by "b" gives "ba".
        position = found + from.size();
    }
    result.append(text.substr(position));
    return result;
}

std::string kb_text(std::size_t count) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(count) / 1024.0);
    return buffer;
}

std::string_view last_segment(std::string_view text) {
    // Text ending in a slash gives an empty segment: "a/b/" yields "".
    const auto slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace tavrin::web2local
