// Console output of the whole program: plain lines, written whole even when several
// threads print at once.
#pragma once

#include <string_view>

namespace tavrin {

// Writes one line (a line break is added) to standard output and flushes it.
void console_line(std::string_view text);

}  // namespace tavrin
