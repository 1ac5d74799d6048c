// The fake provider's deterministic reading of a class's answers: its reply to the prompt with
// which the server asks for themes and suggested marks (results/answer_reading.h), made by
// rules a test can predict instead of by a model.
//
// Each rubric criterion is taken as a keyword. An answer earns the points of every criterion
// whose text it contains (at most the question's full mark) and belongs to the theme "提到"
// followed by the first such criterion; an answer of more than two characters that contains
// none belongs to the misconception "没有答到要点"; shorter answers stay unthemed. The first two
// answers of a theme are its examples; the feedback names the criteria met.
#pragma once

#include <optional>
#include <string>

namespace tavrin::testing {

// The reply to a reading prompt; nothing when `prompt` is not one.
std::optional<std::string> fake_reading_answer(const std::string& prompt);

}  // namespace tavrin::testing
