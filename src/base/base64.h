// Base64 (RFC 4648, standard alphabet) for pictures, videos and documents carried inside JSON
// and data: addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Padded base64 without line breaks.
std::string base64_encode(std::string_view bytes);
// Appends the base64 text of bytes to out (chunks must be multiples of 3 bytes except the last).
void base64_append(std::string& out, std::string_view bytes);
// Decodes padded base64; white space is skipped. Nothing when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);
// Decodes as browsers and Python's decoder take pictures in pages: characters outside the
// alphabet are skipped, data after the padding that completes a group is ignored, and a missing
// padding or a dangling character is an error.
std::optional<std::string> base64_decode_lenient(std::string_view text);

}  // namespace tavrin
