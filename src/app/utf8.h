// UTF-8 checks shared by readers of outside text.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

bool is_valid_utf8(std::string_view text);

// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace tavrin
