// Student numbers and names as phones type them: one form for the same number, a clear
// refusal for what would break a record, a CSV row or a spreadsheet cell.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "records/student_identity.h"

namespace tavrin {
namespace {

struct Case {
    std::string input;
    std::string expected;  // the normalized text, or the refusal's message
    bool refused;
};

std::string outcome_text(const std::variant<std::string, records::IdentityRefusal>& outcome) {
    if (const auto* refusal = std::get_if<records::IdentityRefusal>(&outcome)) return "refused: " + refusal->message;
    return std::get<std::string>(outcome);
}

TEST(StudentIdentity, NumbersComeToOneFormOrAreRefused) {
    const std::string sixty_four(64, '7');
    const Case cases[] = {
        {"0301", "0301", false},
        {"０３０１", "0301", false},              // full-width digits of a Chinese input method
        {"\xE3\x80\x80 0301 \xE3\x80\x80", "0301", false},  // ideographic and plain spaces around
        {"Ｓ００１", "S001", false},
        {sixty_four, sixty_four, false},
        {sixty_four + "7", "学号不能超过 64 个字符", true},
        {"03\n01", "学号不能包含控制字符或换行", true},
        {"0301\x07", "学号不能包含控制字符或换行", true},
        {"03\xC2\x85" "01", "学号不能包含控制字符或换行", true},  // NEL, a C1 control
        {"03\xE2\x80\xA8" "01", "学号不能包含控制字符或换行", true},  // line separator
        {"   ", "学号不能为空", true},
        {"\xE3\x80\x80", "学号不能为空", true},
        {"", "学号不能为空", true},
        {"03\xFF", "学号不是有效的文字", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_text(records::normalized_student_id(c.input)), c.refused ? "refused: " + c.expected : c.expected)
            << c.input;
    }
    // Characters are counted, not bytes: 64 Chinese characters are 192 bytes and allowed.
    std::string chinese;
    for (int i = 0; i < 64; ++i) chinese += "学";
    EXPECT_EQ(outcome_text(records::normalized_student_id(chinese)), chinese);
    EXPECT_EQ(outcome_text(records::normalized_student_id(chinese + "学")), "refused: 学号不能超过 64 个字符");
}

TEST(StudentIdentity, NamesAreTrimmedAndCheckedButKeptAsTyped) {
    EXPECT_EQ(outcome_text(records::checked_student_name(" 张　三 ")), "张　三");
    EXPECT_EQ(outcome_text(records::checked_student_name("Ａ")), "Ａ");
    EXPECT_EQ(outcome_text(records::checked_student_name("")), "");
    EXPECT_EQ(outcome_text(records::checked_student_name("张\r\n三")), "refused: 姓名不能包含控制字符或换行");
    EXPECT_EQ(outcome_text(records::checked_student_name(std::string(65, 'a'))), "refused: 姓名不能超过 64 个字符");
}

}  // namespace
}  // namespace tavrin
