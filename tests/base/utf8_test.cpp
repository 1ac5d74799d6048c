/*
 * Cuts and counts a string of one-, three- and four-byte characters, then checks and mends byte
 * sequences that are not UTF-8. Each row goes through both functions of a pair, so their answers
 * are compared on the same input.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavrin {
namespace {

// "语" is three bytes, "😀" four: a cut that counts bytes would split them.
TEST(Utf8, CutsAndCountsWholeCharactersOnly) {
    const std::string_view text = "a语😀b";
    EXPECT_EQ(count_characters(text), 4u);
    struct Case {
        std::size_t count;
        std::string_view characters;  // first_characters(text, count)
        std::string_view bytes;       // first_bytes(text, count)
    };
    // The characters end at bytes 1, 4, 8 and 9, and a byte limit falls back to the last end it
    // covers: 5 gives the four bytes of "a语".
    const Case cases[] = {
        {0, "", ""},          {1, "a", "a"},         {2, "a语", "a"},      {3, "a语😀", "a"},
        {4, "a语😀b", "a语"}, {5, "a语😀b", "a语"},  {8, "a语😀b", "a语😀"}, {9, "a语😀b", "a语😀b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_characters(text, c.count), c.characters) << c.count;
        EXPECT_EQ(first_bytes(text, c.count), c.bytes) << c.count;
    }
}

TEST(Utf8, InvalidBytesAreFoundAndReplaced) {
    struct Case {
        std::string text;
        bool valid;
        std::string mended;
    };
    // The literals are split before "b" because a hex escape would take it as another digit.
    const Case cases[] = {
        {"语文", true, "语文"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xE8\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a sequence cut short
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong "/"
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(replace_invalid_utf8(c.text), c.mended) << c.text;
    }
}

}  // namespace
}  // namespace tavrin
