/*
 * Writes a JSON value as spaced text by walking it recursively into one shared string, and judges
 * by its type whether a value counts as empty.
 */
#include "ai/json_text.h"

namespace tavrin::ai {
namespace {

void write_value(const nlohmann::ordered_json& value, std::string& out, std::size_t limit) {
    // Tested on entry to each value, so the text can pass the limit. Every nested level adds at
    // least its opening bracket, which is why this also bounds the recursion.
    if (out.size() > limit) return;
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            // Wrapping the key as a JSON value makes dump quote and escape it; invalid UTF-8 is
            // replaced where the default handler would throw.
            out += nlohmann::ordered_json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out += ": ";
            write_value(member, out, limit);
        }
        out += '}';
        return;
    }
    if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            write_value(item, out, limit);
        }
        out += ']';
        return;
    }
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string python_style_json(const nlohmann::ordered_json& value, std::size_t limit) {
    std::string out;
    write_value(value, out, limit);
    return out;
}

bool is_empty_value(const nlohmann::json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value == 0;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    return value.empty();
}

}  // namespace tavrin::ai
