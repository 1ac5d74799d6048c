// Percent-coding (RFC 3986) of text in addresses, query strings, HTML forms and header
// parameters: one encoder whose plain set each caller widens for its place in an address, and
// one decoder, lenient or strict.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace tavrin {

// `text` with every byte written as "%XX" (upper-case digits) unless it is an ASCII letter or
// digit, one of "-._~", or one of `also_plain`. A path keeps its "/" with `also_plain` "/".
std::string percent_encode(std::string_view text, std::string_view also_plain = {});
void percent_encode_into(std::string& out, std::string_view text, std::string_view also_plain = {});

// How a "+" reads: as itself in addresses, as a space in HTML form fields and query strings.
enum class PlusSign { literal, space };

// Every well-formed "%XX" decoded to its byte; a "%" without two hexadecimal digits after it
// stays as it is. The result may hold any byte, invalid UTF-8 and NUL included.
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::literal);

// As `percent_decode`, but a "%" without two hexadecimal digits after it refuses the whole text.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace tavrin
