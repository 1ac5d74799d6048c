/*
 * Checks that padded encoding and strict decoding undo each other, that strict decoding returns no
 * value for malformed text, and how much more the lenient decoder accepts.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

TEST(Base64, RoundTripsAndRefusesBrokenText) {
    for (const std::string& bytes :
         std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
        const auto encoded = base64_encode(bytes);
        EXPECT_EQ(encoded.size() % 4, 0u);
        EXPECT_EQ(base64_decode(encoded), bytes);
    }
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(base64_decode("YW\nI="), "ab");
    EXPECT_FALSE(base64_decode("YWI"));
    EXPECT_FALSE(base64_decode("Y=WI"));
    EXPECT_FALSE(base64_decode("not*base64"));
}

TEST(Base64, LenientDecodingTakesWhatPagesCarry) {
    struct Case {
        std::string_view text;
        std::optional<std::string> bytes;
    };
    // Text after the padding is ignored and "*" is skipped, but an incomplete last group yields
    // nothing at all: "YWJjZ" holds "abc" plus one character over, and the result is nullopt.
    const Case cases[] = {
        {"YWI=", "ab"},  {"Y W\nI=", "ab"},     {"YWI=garbage", "ab"},   {"YW*I=", "ab"},
        {"YWJj", "abc"}, {"YWI", std::nullopt}, {"YWJjZ", std::nullopt}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace tavrin
