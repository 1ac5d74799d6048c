// A value or the text of the failure that prevented it; the speech subsystem reports expected
// failures (unreadable audio, an unreachable speech service) this way.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tavrin::speech {

template <class T>
struct Outcome {
    std::optional<T> value;
    std::string error;  // set when there is no value

    static Outcome success(T result) { return {std::move(result), {}}; }
    static Outcome failure(std::string text) { return {std::nullopt, std::move(text)}; }
    explicit operator bool() const { return value.has_value(); }
};

}  // namespace tavrin::speech
