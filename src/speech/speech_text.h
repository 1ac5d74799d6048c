// Text helpers shared by the speech engines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::speech {

// The number of a rate or pitch text such as "+10%", "-5Hz" or "+0Hz" with the given unit, or
// nothing when the text has another form.
std::optional<double> parse_signed_amount(std::string_view text, std::string_view unit);

// The text as valid UTF-8 without control characters other than tab and line breaks (which
// neither eSpeak nor XML accept), trimmed of surrounding white space.
std::string speakable_text(std::string_view text);

// Escapes &, <, >, " and ' for XML text and attribute values.
std::string xml_escape(std::string_view text);

}  // namespace tavrin::speech
