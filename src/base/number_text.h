// Numbers as text, where the text must read back as the same number.
#pragma once

#include <string>

namespace tavrin {

// The shortest text that reads back as the same double, laid out as Python writes floats:
// fixed notation for exponents from -4 to 15, always with a fraction ("2.0", "0.0001"),
// otherwise "d.ddde+XX" with at least two exponent digits ("1e+16", "1.5e-05"); "-0.0" keeps
// its sign. Only for finite values.
std::string shortest_float_text(double value);

}  // namespace tavrin
