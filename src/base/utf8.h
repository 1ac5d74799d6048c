// UTF-8 text as the server meets it from outside: checking and mending it, counting its
// characters and cutting it without splitting one. Also ASCII case, which outside text needs
// beside it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

bool is_valid_utf8(std::string_view text);

// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Whether `byte` continues a UTF-8 sequence rather than starting a character.
constexpr bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Number of UTF-8 characters in `text` (bytes that do not continue a sequence).
std::size_t count_characters(std::string_view text);

// The first `count` characters of `text`, whole sequences only (all of it when it is shorter).
std::string_view first_characters(std::string_view text, std::size_t count);

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a sequence.
std::string_view first_bytes(std::string_view text, std::size_t max_bytes);

// The text with ASCII capitals in lower case; other bytes (UTF-8 included) stay as they are.
std::string ascii_lower(std::string_view text);

}  // namespace tavrin
