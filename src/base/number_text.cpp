/*
 * Writes a double with the fewest digits that read back exactly. std::to_chars picks the digits in
 * scientific form; the rest takes that text apart into sign, digits and exponent and lays them out
 * again.
 */
#include "base/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavrin {

std::string shortest_float_text(double value) {
    // -0.0 compares equal to 0.0, so only signbit can tell them apart.
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc{}) return {};
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const auto e = text.find('e');
    std::string sign;
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c == '-') {
            sign = "-";
        } else if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    const auto exponent_text = text.substr(e + 1);
    // from_chars accepts a minus but not a plus, so the plus of "e+03" is stepped over.
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);
    // The point goes after exponent + 1 digits: 1234.5 arrives as "1.2345e+03", so it follows the
    // fourth digit. 0.001 has point -2 and gets two zeros before its "1"; 2000 has one digit and
    // gets three zeros and ".0".
    if (exponent >= -4 && exponent < 16) {
        const int point = exponent + 1;
        const auto count = static_cast<int>(digits.size());
        if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        if (point >= count)
            return sign + digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
        return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    char exponent_out[16];
    std::snprintf(exponent_out, sizeof exponent_out, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "") + exponent_out;
}

}  // namespace tavrin
