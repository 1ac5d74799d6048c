/*
 * Brings student numbers and names to the form in which they are stored, or gives a refusal
 * message. Both public functions run the same steps in checked and differ only in their flags and
 * messages: numbers are normalized and must not be empty, names keep their characters and may be
 * empty. Nothing is kept between calls.
 */
#include "records/student_identity.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/utf8.h"

namespace tavrin::records {
namespace {

constexpr std::string_view ID_EMPTY = "学号不能为空";
constexpr std::string_view ID_CONTROL = "学号不能包含控制字符或换行";
constexpr std::string_view ID_TOO_LONG = "学号不能超过 64 个字符";
constexpr std::string_view ID_NOT_TEXT = "学号不是有效的文字";
constexpr std::string_view NAME_CONTROL = "姓名不能包含控制字符或换行";
constexpr std::string_view NAME_TOO_LONG = "姓名不能超过 64 个字符";
constexpr std::string_view NAME_NOT_TEXT = "姓名不是有效的文字";

// Control characters (C0, DEL, C1) and the line and paragraph separators: each would split a
// CSV row or show as an escape in a spreadsheet cell.
bool is_refused_character(UChar32 c) {
    // u_iscntrl also covers format characters, so an invisible zero-width space is refused too.
    return u_iscntrl(c) || c == 0x2028 || c == 0x2029;
}

bool is_trimmed_space(UChar32 c) { return u_isUWhiteSpace(c) && !is_refused_character(c); }

struct Messages {
    std::string_view empty;
    std::string_view control;
    std::string_view too_long;
    std::string_view not_text;
};

std::variant<std::string, IdentityRefusal> checked(std::string_view text, bool normalize, bool allow_empty,
                                                   const Messages& messages) {
    if (!is_valid_utf8(text)) return IdentityRefusal{std::string(messages.not_text)};
    auto value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Normalizing comes before the other checks because it can change both the characters and
    // their number: the single character U+FB03 becomes the three letters "ffi".
    if (normalize) {
        UErrorCode status = U_ZERO_ERROR;
        const auto* nfkc = icu::Normalizer2::getNFKCInstance(status);
        if (U_FAILURE(status)) return IdentityRefusal{std::string(messages.not_text)};
        value = nfkc->normalize(value, status);
        if (U_FAILURE(status)) return IdentityRefusal{std::string(messages.not_text)};
    }
    // This runs before trimming, so "0301" followed by a line break is refused, not quietly
    // shortened. Stepping by code point keeps surrogate pairs whole.
    for (int32_t i = 0; i < value.length(); i = value.moveIndex32(i, 1)) {
        if (is_refused_character(value.char32At(i))) return IdentityRefusal{std::string(messages.control)};
    }
    int32_t start = 0;
    int32_t end = value.length();
    while (start < end && is_trimmed_space(value.char32At(start))) start = value.moveIndex32(start, 1);
    // end is exclusive, so the last character begins one code point before it.
    while (end > start && is_trimmed_space(value.char32At(value.moveIndex32(end, -1))))
        end = value.moveIndex32(end, -1);
    // This is a read-only view into value's buffer, so value must outlive it unchanged.
    const auto trimmed = value.tempSubStringBetween(start, end);
    if (trimmed.isEmpty() && !allow_empty) return IdentityRefusal{std::string(messages.empty)};
    // Counts code points, not UTF-16 units or bytes: 64 are accepted, 65 refused.
    if (static_cast<std::size_t>(trimmed.countChar32()) > MAX_IDENTITY_CHARACTERS)
        return IdentityRefusal{std::string(messages.too_long)};
    std::string out;
    trimmed.toUTF8String(out);
    return out;
}

}  // namespace

std::variant<std::string, IdentityRefusal> normalized_student_id(std::string_view text) {
    return checked(text, true, false, {ID_EMPTY, ID_CONTROL, ID_TOO_LONG, ID_NOT_TEXT});
}

std::variant<std::string, IdentityRefusal> checked_student_name(std::string_view text) {
    // The empty message can't be reached here, because allow_empty is true.
    return checked(text, false, true, {"", NAME_CONTROL, NAME_TOO_LONG, NAME_NOT_TEXT});
}

}  // namespace tavrin::records
