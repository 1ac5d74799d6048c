// Turning fetched bytes into page text: decoding by a named character set (iconv), encoding
// detection (uchardet), the order in which a browser decides a text's character set, and the
// declaration of UTF-8 in the written copy.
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

// What kind of text is decoded: each looks for its own declaration inside its bytes.
enum class TextKind { page, stylesheet, script };

struct DecodedText {
    std::string text;     // UTF-8, without a byte-order mark
    std::string charset;  // the character set it was read with ("UTF-8", "GB18030", ...)
};

// Decodes fetched text as a browser does. The character set is, in this order: a byte-order
// mark; the charset of the Content-Type (`header_charset`); the document's own declaration
// (a page's <meta charset> or http-equiv in its first 1,024 bytes, a stylesheet's @charset);
// for stylesheets and scripts the character set of the page that refers to them
// (`referrer_charset`); then detection over the whole text (valid UTF-8 first); and
// windows-1252 when nothing else decides. Bytes the chosen character set cannot decode
// become U+FFFD.
DecodedText decode_text(std::string_view bytes, std::string_view header_charset, TextKind kind,
                        std::string_view referrer_charset = {});
// The same for bytes the caller gives away: bytes that are already UTF-8 become the text
// without being copied.
DecodedText decode_text(std::string&& bytes, std::string_view header_charset, TextKind kind,
                        std::string_view referrer_charset = {});

// The character set a page declares in <meta charset> or <meta http-equiv="Content-Type"> in
// its first 1,024 bytes, empty when none.
std::string declared_page_charset(std::string_view bytes);

// The page rewritten to declare UTF-8: every <meta charset> and http-equiv Content-Type names
// utf-8, and a page that declares nothing gets <meta charset="utf-8"> at the top of its head.
std::string declare_utf8_page(std::string html);

// A stylesheet's @charset rule set to "UTF-8" (the text is written as UTF-8).
std::string declare_utf8_stylesheet(std::string css);

}  // namespace tavrin::web2local
