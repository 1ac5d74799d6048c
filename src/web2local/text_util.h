// Small text helpers of the localizer. Page text is UTF-8; counts and prefixes that the
// localizer reports or tests are in characters (code points), not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace tavrin::web2local {

using tavrin::count_characters;
using tavrin::first_characters;
// ascii_lower (base/utf8.h) lowers ASCII letters and keeps every other byte, so offsets stay
// valid in the original.
using tavrin::ascii_lower;
// The first position at or after `from` where `lower_needle` (lower case) occurs in `text`,
// ASCII letters compared without case; npos when it does not. Offsets are those of `text`
// itself, so no lower-cased copy of a whole page is needed.
std::size_t find_caseless(std::string_view text, std::string_view lower_needle, std::size_t from = 0);
// Whether `text` begins with `lower_prefix` (lower case), ASCII letters compared without case.
bool starts_with_caseless(std::string_view text, std::string_view lower_prefix);
// Surrounding whitespace removed.
std::string_view strip(std::string_view text);
bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes);
bool ends_with(std::string_view text, std::string_view suffix);
// Every occurrence of `from` replaced by `to`.
std::string replace_all_text(std::string_view text, std::string_view from, std::string_view to);
// A count divided by 1024, written with exactly one decimal ("1.5").
std::string kb_text(std::size_t count);
// The text after the last "/" (all of it without one).
std::string_view last_segment(std::string_view text);

}  // namespace tavrin::web2local
