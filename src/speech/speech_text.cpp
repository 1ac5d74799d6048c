/*
 * Stateless string helpers that read rate and pitch amounts and prepare text for speaking or for
 * XML. xml_escape passes control characters through, so text bound for XML needs speakable_text
 * first.
 */
#include "speech/speech_text.h"

#include <charconv>
#include <cstdint>

#include "base/utf8.h"

namespace tavrin::speech {

std::optional<double> parse_signed_amount(std::string_view text, std::string_view unit) {
    // The unit must match exactly, including case: "-5Hz" with "Hz" leaves "-5" and gives -5.
    if (!text.ends_with(unit)) return std::nullopt;
    text.remove_suffix(unit.size());
    if (text.empty()) return std::nullopt;
    double sign = 1;
    // The sign is taken off by hand because from_chars does not accept a leading plus.
    if (text.front() == '+' || text.front() == '-') {
        sign = text.front() == '-' ? -1 : 1;
        text.remove_prefix(1);
    }
    // At most nine characters keeps the value far from overflow and exact as a double.
    if (text.empty() || text.size() > 9) return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return sign * static_cast<double>(value);
}

std::string speakable_text(std::string_view text) {
    const std::string valid = replace_invalid_utf8(text);
    std::string cleaned;
    cleaned.reserve(valid.size());
    for (const char c : valid) {
        // As a signed char, the bytes of multi-byte characters would be negative and dropped as
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        if (byte == 0x7F) continue;
        cleaned.push_back(c);
    }
    // Trimming follows the filter, so white space next to a removed control character goes too.
    const auto first = cleaned.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = cleaned.find_last_not_of(" \t\r\n");
    return cleaned.substr(first, last - first + 1);
}

std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // A single pass never escapes its own output, but input that is already escaped gets escaped
    // again.
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped.push_back(c);
        }
    }
    return escaped;
}

}  // namespace tavrin::speech
