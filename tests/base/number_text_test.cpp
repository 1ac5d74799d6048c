/*
 * Compares the text made from doubles and bytes with fixed strings, then converts back, so that
 * both the layout and the value are held.
 */
#include "base/number_text.h"
#include "base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

TEST(ShortestFloatText, ReadsBackAndIsLaidOutAsPythonWritesFloats) {
    struct Case {
        double value;
        const char* text;
    };
    // The exponent form starts below 0.0001 and at 1e16: 0.00001 gives "1e-05", while 1e15 is
    // written out with ".0".
    const Case cases[] = {
        {0.1, "0.1"},
        {2.0, "2.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-5, "1.5e-05"},
        {1e16, "1e+16"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {-2.5e300, "-2.5e+300"},
        {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortest_float_text(c.value), c.text);
        // -0.0 equals 0.0 here, so only the text comparison would notice a lost sign.
        EXPECT_EQ(std::stod(shortest_float_text(c.value)), c.value) << c.text;
    }
}

TEST(Hex, WritesAndReadsDigitsOfEitherCase) {
    EXPECT_EQ(hex_text(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
    EXPECT_EQ(hex_text(std::string("\x00\x7f\xab\xff", 4), HexCase::upper), "007FABFF");
    for (const char c : std::string("0123456789abcdefABCDEF")) {
        const int value = hex_digit_value(c);
        std::string digits;
        append_hex(digits, static_cast<unsigned char>(value),
                   c >= 'A' && c <= 'F' ? HexCase::upper : HexCase::lower);
        // 'A' gives 10, and the low digit of byte 10 in upper case is 'A' again.
        EXPECT_EQ(digits.back(), c);
    }
    EXPECT_EQ(hex_digit_value('g'), -1);
    EXPECT_EQ(hex_digit_value('%'), -1);
}

}  // namespace
}  // namespace tavrin
