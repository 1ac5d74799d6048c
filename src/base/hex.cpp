/*
 * Turns bytes into pairs of hexadecimal digits and single digits back into values. Both hex_text
 * overloads end in append_hex, so digit order and letter case are decided there alone.
 */
#include "base/hex.h"

namespace tavrin {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_hex(std::string& out, unsigned char byte, HexCase letters) {
    const char* digits = letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    // The high half comes first: 0x4F gives "4", then "f" or "F".
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

std::string hex_text(const unsigned char* bytes, std::size_t count, HexCase letters) {
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) append_hex(out, bytes[i], letters);
    return out;
}

std::string hex_text(std::string_view bytes, HexCase letters) {
    return hex_text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), letters);
}

}  // namespace tavrin
