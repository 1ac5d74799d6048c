/*
 * Gives the same texts to the plain and the order-keeping JSON parser, which must agree on what
 * they refuse, and checks that keys are blanked out of messages. A refusal is a discarded value,
 * not an exception.
 */
#include "app/json_input.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"

namespace tavrin {
namespace {

// Wraps inner in depth arrays: nested(3) gives "[[[1]]]".
std::string nested(int depth, const std::string& inner = "1") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonInput, RefusesNestingBeyondTheLimitWhateverTheShape) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // An object counts as a level too, so one around an array at the limit is too deep. In the
    // string case an escaped quote stands between the brackets, so the depth check must not take
    // it for the end of the string.
    const std::vector<Case> cases{
        {"at the limit", nested(MAX_JSON_DEPTH), true},
        {"one deeper", nested(MAX_JSON_DEPTH + 1), false},
        {"objects and arrays mixed", "{\"a\":" + nested(MAX_JSON_DEPTH) + "}", false},
        {"very deep", nested(25000), false},
        {"brackets inside strings do not count",
         "[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", true},
        {"not JSON", "{", false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(!parse_json_input(test.text).is_discarded(), test.accepted) << test.name;
        EXPECT_EQ(!parse_ordered_json_input(test.text).is_discarded(), test.accepted) << test.name;
    }
}

TEST(SecretMasking, HidesConfiguredKeysAndKeyShapedTokens) {
    const auto saved = current_settings();
    Settings settings = saved;
    settings.image.api_key = "img-KEY-abcdefgh1234";
    replace_settings(settings);
    // The first key is hidden because it is configured, the second for its shape, which keeps the
    // "sk-" prefix; "sk-short" is too short to count.
    const auto masked = mask_secrets(
        "invalid key img-KEY-abcdefgh1234 (also sk-proj-AbCdEf0123456789 in header); sk-short stays");
    replace_settings(saved);
    EXPECT_EQ(masked, "invalid key **** (also sk-**** in header); sk-short stays");
}

}  // namespace
}  // namespace tavrin
