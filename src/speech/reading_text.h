// The text the window puts into its text area when a recording starts: five short passages in
// different moods and paces, so that the recording shows the reader's whole range.
#pragma once

#include <string_view>

namespace tavrin::speech {

std::string_view REFERENCE_READING_TEXT();

}  // namespace tavrin::speech
