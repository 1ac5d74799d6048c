// JSON of the providers' replies: written back as text the way the error messages quote it, and
// judged empty the way the reply checks do.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::ai {

// The value as compact-but-spaced JSON text: items separated by ", ", keys by ": ", members in
// their original order and non-ASCII characters kept as they are. Writing stops soon after
// `limit` bytes (callers quote only the beginning), which also bounds the nesting walked.
std::string python_style_json(const nlohmann::ordered_json& value, std::size_t limit = 4096);

// Falsy values in the sense of the provider checks: null, false, zero and empty containers.
bool is_empty_value(const nlohmann::json& value);

}  // namespace tavrin::ai
