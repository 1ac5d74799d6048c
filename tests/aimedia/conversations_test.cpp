// The window chat's kept conversations (files saved, listed, reopened, exported as Markdown)
// and the readable formulas of its Markdown view.
#include <gtest/gtest.h>

#include <set>

#include "aimedia/chat_markdown.h"
#include "aimedia/conversations.h"
#include "app/paths.h"
#include "support/temp_dir.h"

namespace tavrin::testing {
namespace {

using namespace tavrin::aimedia;

// Fixture shared by the save, reload and export tests. Its four messages cover attachments,
// Markdown with a formula and a code block, a plain question, and an unfinished answer with an
// error text. The title passes through conversation_title, which turns the line break and the
// double space into single spaces, while the message itself keeps its original text.
Conversation sample_conversation() {
    Conversation conversation;
    conversation.title = conversation_title("勾股定理\n怎么  证明？");
    conversation.created = "2026-12-15 10:00:00";
    conversation.updated = "2026-12-15 10:01:00";
    conversation.messages = {
        {ChatRole::user,
         "勾股定理\n怎么  证明？",
         "2026-12-15 10:00:00",
         {"图.png", "讲义.docx"},
         false,
         false,
         ""},
        {ChatRole::assistant,
         "## 证明\n\n$a^2+b^2=c^2$\n\n```python\nprint(5)\n```",
         "2026-12-15 10:00:30",
         {},
         false,
         false,
         ""},
        {ChatRole::user, "再讲一遍", "2026-12-15 10:00:40", {}, false, false, ""},
        {ChatRole::assistant, "好的，先看", "2026-12-15 10:01:00", {}, true, false, "请求失败: 连接被重置"},
    };
    return conversation;
}

// Conversations an older version kept in the published courseware move out at start, every
// one of them, also when a name is already taken in the new folder.
TEST(ConversationsTest, LeftoversInTheCoursewareMoveOutWithoutLoss) {
    TempDir temp;
    const auto courseware = temp.path() / path_from_utf8("我的课件");
    const auto destination = default_conversations_folder(temp.path());
    temp.write("我的课件/对话记录/对话_1.json", "first");
    temp.write("我的课件/对话记录/对话_2.json", "second");
    temp.write("我的课件/对话记录/旧/笔记.md", "notes");
    // Takes the name 对话_1.json in the destination before the move, so the courseware file of that
    // name must end up under another one.
    temp.write("data/对话记录/对话_1.json", "already there");

    // The count is of files moved: the two conversations and the note in the nested folder. The
    // file already at the destination is not counted.
    EXPECT_EQ(migrate_conversations(courseware, destination), 3u);
    EXPECT_FALSE(std::filesystem::exists(courseware / path_from_utf8("对话记录")));
    // Contents are compared instead of names, since the clashing file has to be renamed. A
    // multiset would also reveal a file that arrived twice.
    std::multiset<std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(destination)) {
        if (entry.is_regular_file()) contents.insert(read_file(entry.path()));
    }
    EXPECT_EQ(contents, (std::multiset<std::string>{"already there", "first", "notes", "second"}));
    EXPECT_EQ(migrate_conversations(courseware, destination), 0u) << "nothing left to move";
}

TEST(ConversationsTest, SavedConversationsAreListedNewestFirstAndReopenWhole) {
    TempDir temp;
    const auto folder = default_conversations_folder(temp.path());
    EXPECT_EQ(folder, temp.path() / "data" / path_from_utf8("对话记录")) << "the teacher's own, not published";
    // Has to run before the first save, while the folder does not exist yet.
    EXPECT_TRUE(list_conversations(folder).empty()) << "a missing folder lists nothing";

    auto older = sample_conversation();
    older.title = "较早的对话";
    older.updated = "2026-12-14 09:00:00";
    const auto first = save_conversation(older, folder);
    // The streamed std::get runs only when the assertion fails, which is when the variant does
    // hold the error text. Evaluated on success it would throw.
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(first)) << std::get<std::string>(first);
    const auto newer_saved = save_conversation(sample_conversation(), folder);
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(newer_saved));
    const auto newer = std::get<std::filesystem::path>(newer_saved);
    EXPECT_NE(newer, std::get<std::filesystem::path>(first))
        << "two conversations of one second get two files";
    EXPECT_TRUE(path_to_utf8(newer.filename()).starts_with("对话_"));
    // Neither file may be listed or make the listing fail: one is JSON whose messages value is a
    // number, the other is not JSON at all. The count of 2 below proves both are skipped.
    temp.write("data/对话记录/broken.json", "{\"messages\": 5}");
    temp.write("data/对话记录/notes.txt", "not a conversation");

    const auto entries = list_conversations(folder);
    ASSERT_EQ(entries.size(), 2u);
    // The order follows the updated time: 2026-12-15 10:01:00 comes before 2026-12-14 09:00:00.
    EXPECT_EQ(entries[0].file, newer);
    EXPECT_EQ(entries[0].title, "勾股定理 怎么 证明？");
    EXPECT_EQ(entries[0].messages, 4u);
    EXPECT_EQ(entries[1].title, "较早的对话");

    const auto loaded = load_conversation(newer);
    ASSERT_TRUE(std::holds_alternative<Conversation>(loaded));
    EXPECT_EQ(std::get<Conversation>(loaded), sample_conversation());

    // Saving again to the same file replaces it.
    auto changed = sample_conversation();
    changed.messages.pop_back();
    // The third argument names the file to overwrite. Without it the save would pick a new file,
    // and the list below would grow to 3.
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(save_conversation(changed, folder, newer)));
    EXPECT_EQ(std::get<Conversation>(load_conversation(newer)).messages.size(), 3u);
    EXPECT_EQ(list_conversations(folder).size(), 2u);

    const auto text = read_file(newer);
    EXPECT_NE(text.find("\n  \"title\": \"勾股定理 怎么 证明？\""), std::string::npos)
        << "indented, non-ASCII kept";
}

TEST(ConversationsTest, FilesThatAreNotConversationsAreRefusedWithAReason) {
    // Each text fails one level deeper: no JSON, not an object, messages not an array, an entry
    // that is not an object, and a role other than user or assistant.
    for (const auto* text : {"", "[]", "{\"messages\": {}}", "{\"messages\": [1]}",
                             "{\"messages\": [{\"role\": \"system\", \"content\": \"x\"}]}"}) {
        SCOPED_TRACE(text);
        const auto parsed = parse_conversation(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_FALSE(std::get<std::string>(parsed).empty());
    }
    TempDir temp;
    const auto missing = load_conversation(temp.path() / "missing.json");
    ASSERT_TRUE(std::holds_alternative<std::string>(missing));
    // An ordinary file is passed where the folder belongs, so nothing can be created below it. The
    // failure must come back as the string alternative, not as an exception.
    const auto unwritable = save_conversation(sample_conversation(), temp.write("file-in-the-way", "x"));
    EXPECT_TRUE(std::holds_alternative<std::string>(unwritable));
}

TEST(ConversationsTest, ExportsMarkdownWithTheModelsTextUntouched) {
    // The whole export is compared, blank lines included. Attachments follow the text in one line
    // joined by commas, and the last answer gets two separate quotes, first the unfinished mark
    // and then its error.
    EXPECT_EQ(conversation_markdown(sample_conversation()),
              "# 勾股定理 怎么 证明？\n\n"
              "*2026-12-15 10:00:00*\n\n"
              "### 👤 你\n\n勾股定理\n怎么  证明？\n\n📎 附件: 图.png, 讲义.docx\n\n"
              "### 🤖 AI\n\n## 证明\n\n$a^2+b^2=c^2$\n\n```python\nprint(5)\n```\n\n"
              "### 👤 你\n\n再讲一遍\n\n"
              "### 🤖 AI\n\n好的，先看\n\n> （回答未完成）\n\n> ⚠️ 请求失败: "
              "连接被重置\n\n");
    Conversation odd;
    odd.title = "a/b: c?";
    // The slash, the colon and the question mark each become an underscore, while the space stays.
    EXPECT_EQ(conversation_export_name(odd), "a_b_ c_.md");
}

TEST(ConversationsTest, TitlesAreShortSingleLines) {
    EXPECT_EQ(conversation_title("  \n "), "新对话");
    // 31 characters are cut to 30 plus an ellipsis.
    EXPECT_EQ(conversation_title(std::string(31, 'x')), std::string(30, 'x') + "…");
    // Exactly 30 characters stay whole although they take 90 bytes in UTF-8, so the limit counts
    // characters and not bytes.
    EXPECT_EQ(conversation_title("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"),
              "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
}

TEST(ChatMarkdownTest, FormulasBecomeReadableCodeOutsideCode) {
    struct Case {
        const char* markdown;
        const char* shown;
    };
    // A fraction gets brackets where its neighbours need them: \frac{1}{2}ab becomes (1/2)ab,
    // while \frac{a+b}{2} becomes (a+b)/2. Exponents such as iπ or a+b stay in the ^(...) form.
    // The last five cases pin what must not change: prices, inline and fenced code, a formula
    // still being written, and escaped dollars.
    const std::vector<Case> cases{
        {"勾股定理 $a^2 + b^2 = c^2$。", "勾股定理 `a² + b² = c²`。"},
        {"面积 \\(S = \\frac{1}{2}ab\\)", "面积 `S = (1/2)ab`"},
        {"$$\\frac{a+b}{2} \\ge \\sqrt{ab}$$", "`(a+b)/2 ≥ √ab`"},
        {"\\[\n x_1 + x_{n} = \\pi r^{10}\n\\]", "`x₁ + xₙ = π r¹⁰`"},
        {"角 $\\angle A = 90^\\circ$，$\\alpha \\times \\beta$", "角 `∠ A = 90°`，`α × β`"},
        {"$e^{i\\pi}$ 与 $x^{a+b}$", "`e^(iπ)` 与 `x^(a+b)`"},
        {"$\\text{速度} = \\dfrac{s}{t}$", "`速度 = s/t`"},
        {"价格是 $5 和 $10", "价格是 $5 和 $10"},
        {"代码 `$x^2$` 不变", "代码 `$x^2$` 不变"},
        {"```\n$x^2$\n```\n然后 $y^2$", "```\n$x^2$\n```\n然后 `y²`"},
        {"未写完的 $x^2", "未写完的 $x^2"},
        {"转义 \\$x\\$ 不是公式", "转义 \\$x\\$ 不是公式"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markdown);
        EXPECT_EQ(markdown_with_readable_formulas(c.markdown), c.shown);
    }
}

}  // namespace
}  // namespace tavrin::testing
