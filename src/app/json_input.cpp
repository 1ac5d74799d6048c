/*
 * Scans the text for its nesting depth before the parser sees it, then parses without exceptions,
 * so callers test for a discarded value instead of catching errors. Both public parse functions
 * share one template and differ only in the JSON type they return.
 */
#include "app/json_input.h"

namespace tavrin {

bool json_depth_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash cannot end the string, so in "a\"[" the inner quote
            // is passed over and the bracket stays uncounted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

namespace {

template <class Json>
Json parse_limited(std::string_view text) {
    if (!json_depth_within(text)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

}  // namespace

nlohmann::json parse_json_input(std::string_view text) { return parse_limited<nlohmann::json>(text); }

nlohmann::ordered_json parse_ordered_json_input(std::string_view text) {
    return parse_limited<nlohmann::ordered_json>(text);
}

}  // namespace tavrin
