// UTF-8 checks and ASCII case shared by readers of outside text.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

bool is_valid_utf8(std::string_view text);

// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Number of UTF-8 characters in `text` (bytes that do not continue a sequence).
std::size_t count_characters(std::string_view text);

// The text with ASCII capitals in lower case; other bytes (UTF-8 included) stay as they are.
std::string ascii_lower(std::string_view text);

}  // namespace tavrin
