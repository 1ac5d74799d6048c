// The one way JSON from outside the program (request bodies, form fields, stored records,
// provider replies, hand-edited files) is parsed. Nesting is limited, so that a small body
// nested thousands of levels deep cannot exhaust the stack of code that walks the value.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin {

// Deeper input is refused as if it were not JSON at all.
inline constexpr int MAX_JSON_DEPTH = 64;

// Whether the arrays and objects of `text` nest at most `limit` levels deep. Brackets inside
// strings do not count. Says nothing about whether the text is valid JSON.
bool json_depth_within(std::string_view text, int limit = MAX_JSON_DEPTH);

// The parsed value, or a discarded value (`is_discarded()`) when the text is not JSON or
// nests deeper than MAX_JSON_DEPTH.
nlohmann::json parse_json_input(std::string_view text);
nlohmann::ordered_json parse_ordered_json_input(std::string_view text);

}  // namespace tavrin
