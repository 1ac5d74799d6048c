/*
 * Fetches the reading passage by file name from the texts embedded in the program.
 */
#include "speech/reading_text.h"

namespace tavrin::embedded {
std::string_view speech_text(std::string_view file_name);
}

namespace tavrin::speech {

std::string_view REFERENCE_READING_TEXT() { return embedded::speech_text("reference_reading.txt"); }

}  // namespace tavrin::speech
