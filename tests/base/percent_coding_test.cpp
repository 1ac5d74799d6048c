/*
 * Runs tables of text through the encoder and both decoders, then sends all 256 byte values there
 * and back. Encoding works byte by byte, so one Chinese character becomes three escapes. The
 * decoders part ways at a broken escape: the lenient one copies it through, the strict one returns
 * no value.
 */
#include "base/percent_coding.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedAndTheCallersPlainCharacters) {
    struct Case {
        std::string_view text;
        std::string_view also_plain;
        std::string_view encoded;
    };
    // A space becomes "%20" and not "+". In the row with a long plain list, "!" is listed and
    // stays, while the brackets are not and become "%28" and "%29".
    const Case cases[] = {
        {"abcXYZ019-._~", "", "abcXYZ019-._~"},
        {"a/b c", "", "a%2Fb%20c"},
        {"a/b c", "/", "a/b%20c"},
        {"../task?id=1#x", "", "..%2Ftask%3Fid%3D1%23x"},
        {"作业", "", "%E4%BD%9C%E4%B8%9A"},
        {std::string_view("a\0b", 3), "", "a%00b"},
        {"成绩 (1)!.xlsx", "!#$&+^`|", "%E6%88%90%E7%BB%A9%20%281%29!.xlsx"},
        {"", "/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.also_plain), c.encoded) << c.text;
}

TEST(PercentDecode, LenientKeepsMalformedEscapesAndStrictRefusesThem) {
    struct Case {
        std::string_view text;
        PlusSign plus;
        std::string_view lenient;
        bool strict_refuses;
    };
    // Decoding goes on after a malformed escape: "%zz%41" keeps "%zz" and still turns "%41" into
    // "A".
    const Case cases[] = {
        {"a%20b", PlusSign::literal, "a b", false},
        {"%E4%bd%9c", PlusSign::literal, "作", false},
        {"a+b", PlusSign::literal, "a+b", false},
        {"a+b%2B", PlusSign::space, "a b+", false},
        {"100%", PlusSign::literal, "100%", true},
        {"%4", PlusSign::literal, "%4", true},
        {"%zz%41", PlusSign::literal, "%zzA", true},
        {"end%41", PlusSign::literal, "endA", false},
        {"%2e%2E/%00", PlusSign::literal, std::string_view("../\0", 4), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.text, c.plus), c.lenient) << c.text;
        const auto strict = percent_decode_strict(c.text);
        EXPECT_EQ(!strict.has_value(), c.strict_refuses) << c.text;
        // The strict call is given no PlusSign, so its text is compared only where plus is
        // literal.
        if (strict && c.plus == PlusSign::literal) {
            EXPECT_EQ(*strict, c.lenient) << c.text;
        }
    }
}

TEST(PercentCoding, DecodingWhatWasEncodedGivesEveryByteBack) {
    std::string every_byte;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
    EXPECT_EQ(percent_decode(percent_encode(every_byte)), every_byte);
    EXPECT_EQ(percent_decode_strict(percent_encode(every_byte, "/")), every_byte);
}

}  // namespace
}  // namespace tavrin
