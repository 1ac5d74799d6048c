/*
 * Encodes and decodes "%XX" escapes byte by byte, without regard to characters. Both decoders find
 * escapes through escape_at and differ in what they do when it returns -1: percent_decode copies
 * the "%" as it stands, percent_decode_strict gives up the whole text.
 */
#include "base/percent_coding.h"

namespace tavrin {
namespace {

// Written as ASCII ranges so that the locale has no say and bytes from 0x80 up are always escaped.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The byte of a well-formed escape at `text[at]`, or -1.
int escape_at(std::string_view text, std::size_t at) {
    // Both digits must lie inside the text: "%4" at its end is no escape.
    if (text[at] != '%' || at + 2 >= text.size()) return -1;
    const int high = hex_digit_value(text[at + 1]);
    const int low = hex_digit_value(text[at + 2]);
    if (high < 0 || low < 0) return -1;
    return high * 16 + low;
}

}  // namespace

void percent_encode_into(std::string& out, std::string_view text, std::string_view also_plain) {
    for (const char raw : text) {
        const auto c = static_cast<unsigned char>(raw);
        if (is_unreserved(c) || also_plain.find(raw) != std::string_view::npos) {
            out += raw;
        } else {
            out += '%';
            append_hex(out, c, HexCase::upper);
        }
    }
}

std::string percent_encode(std::string_view text, std::string_view also_plain) {
    std::string out;
    out.reserve(text.size());
    percent_encode_into(out, text, also_plain);
    return out;
}

std::string percent_decode(std::string_view text, PlusSign plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Escapes are tried before the plus sign, so "%2B" gives a real "+" even with
        // PlusSign::space. Decoded bytes are not looked at again: "%2541" becomes "%41", not "A".
        if (const int byte = escape_at(text, i); byte >= 0) {
            out += static_cast<char>(byte);
            i += 2;
        } else if (text[i] == '+' && plus == PlusSign::space) {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int byte = escape_at(text, i);
        if (byte < 0) return std::nullopt;
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

}  // namespace tavrin
