// Formulas in a model's Markdown made readable where no formula renderer is at hand (the
// window's Markdown view). TeX between $…$, \(…\), $$…$$ and \[…\] becomes plain text with
// Unicode signs (a^2 → a², \frac{1}{2} → 1/2, \sqrt{x} → √x, \alpha → α) set as inline code so
// that it stands apart from the prose. Code spans and fenced code blocks are left alone, and so
// is a "$" that does not open a formula (a price such as "$5 and $10").
#pragma once

#include <string>
#include <string_view>

namespace tavrin::aimedia {

// The TeX of one formula as readable text.
std::string readable_tex(std::string_view tex);

// The Markdown with every formula replaced by its readable text in backticks.
std::string markdown_with_readable_formulas(std::string_view markdown);

}  // namespace tavrin::aimedia
