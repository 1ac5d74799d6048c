// Turning fetched bytes into page text: decoding by a named character set (iconv), encoding
// detection (uchardet), and the repair of UTF-8 that was read as Latin-1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::web2local {

// The bytes decoded from `charset` to UTF-8. Strict: nothing when a byte sequence is invalid
// or the character set is unknown.
std::optional<std::string> decode_strict(std::string_view bytes, std::string_view charset);

// The bytes decoded from `charset`, each undecodable byte replaced by U+FFFD. An unknown
// character set decodes as UTF-8 with replacement.
std::string decode_lenient(std::string_view bytes, std::string_view charset);

// The encoding a detector names for the bytes ("GB18030", "WINDOWS-1252", ...), empty when it
// names none. Bytes that are valid UTF-8 are reported as "UTF-8" without asking the detector,
// which misjudges short samples.
std::string detect_encoding(std::string_view bytes);

// The charset parameter of a Content-Type value, empty when there is none.
std::string content_type_charset(std::string_view content_type);

// Text that was decoded as Latin-1 but is UTF-8: when one of its first 1000 characters lies in
// U+0080..U+00BF, its characters are taken back as bytes and read as UTF-8; the result is
// kept only when it begins like a page (doctype or html tag in the first 100 characters).
std::string repair_utf8_read_as_latin1(const std::string& text);

}  // namespace tavrin::web2local
