// Hexadecimal digits of bytes: digests and tokens in lower case, escapes in addresses and
// certificate fingerprints in upper case.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

enum class HexCase { lower, upper };

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// Appends the two digits of `byte`.
void append_hex(std::string& out, unsigned char byte, HexCase letters = HexCase::lower);

// Two digits for every byte of `bytes`.
std::string hex_text(std::string_view bytes, HexCase letters = HexCase::lower);
std::string hex_text(const unsigned char* bytes, std::size_t count, HexCase letters = HexCase::lower);

}  // namespace tavrin
