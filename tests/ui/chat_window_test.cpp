// The chat tab with streamed answers: pieces drawn as Markdown while the provider writes them,
// stopping an answer, answers that break off, and conversations saved, reopened and exported.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>

#include "aimedia/conversations.h"
#include "app/config.h"
#include "app/paths.h"
#include "support/fake_provider.h"
#include "support/window_fixture.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using ui::JobTab;

// Drives the real chat tab against the fake provider. Tests send a question, wait for a visible
// change and then compare the display, the in-memory history and the saved file.
class ChatWindowTest : public ProviderWindowTest {
  protected:
    void SetUp() override {
        ProviderWindowTest::SetUp();
        environment.ai_timeouts.chat = 30;
        create_window();
    }

    void send(const QString& text) {
        window->ai_input->setText(text);
        window->send_ai_message();
    }
    QString shown() const { return window->chat_display->toPlainText(); }
    QString status() const { return status_text(window->chat_status_label); }
    // Both conditions are needed: stopping ends the job at once, while its worker may still be
    // winding down.
    void wait_idle() {
        wait_for([&] { return !window->job_running(JobTab::chat) && window->running_workers() == 0; });
    }
    // The teacher's own, outside the published courseware.
    std::filesystem::path folder() const { return base.path() / "data" / path_from_utf8("对话记录"); }
    // Expects exactly one saved conversation. ASSERT cannot be used in a function that returns a
    // value, so an empty list yields an empty conversation, whose missing messages then fail the
    // caller's own size check.
    aimedia::Conversation saved_conversation() const {
        const auto entries = aimedia::list_conversations(folder());
        EXPECT_EQ(entries.size(), 1u);
        if (entries.empty()) return {};
        return std::get<aimedia::Conversation>(aimedia::load_conversation(entries.front().file));
    }
};

TEST_F(ChatWindowTest, PiecesAppearInOrderAsMarkdownAndTheConversationIsSaved) {
    // Three pieces, 10 ms apart, with the last held back until release_held(). The bold text and
    // the formula sit in the middle piece, so they have to be drawn before the answer is complete.
    provider.set_stream_plan(
        {{"第一段，", "然后是 **加粗** 和 $x^2$，", "最后一段。"}, 10ms, true, StreamFault::none});
    send("讲一讲");
    // Waiting for the drawn form, without asterisks and with a raised 2, shows that Markdown is
    // applied during streaming and not just at the end.
    wait_for([&] { return shown().contains("然后是 加粗 和 x²，"); });
    // The provider still holds its last piece: what is shown came while it was writing.
    EXPECT_TRUE(
        shown().startsWith("👤 你: 讲一讲\n\n🤖 AI: 第一段，然后是 加粗 和 x²，"));
    EXPECT_FALSE(shown().contains("最后一段"));
    EXPECT_EQ(status(), "AI回答中...");
    EXPECT_FALSE(window->cancel_button(JobTab::chat)->isHidden());

    provider.release_held();
    wait_for([&] { return status() == "AI响应完成"; });
    EXPECT_TRUE(shown().contains("🤖 AI: 第一段，然后是 加粗 和 x²，最后一段。"))
        << shown().toStdString();
    EXPECT_TRUE(window->chat_display->toHtml().contains("font-weight:700")) << "Markdown bold is drawn bold";
    ASSERT_EQ(window->chat_history().size(), 1u);
    // The history and the file below keep the Markdown source, while the display shows the drawn
    // text.
    EXPECT_EQ(window->chat_history().front().answer, "第一段，然后是 **加粗** 和 $x^2$，最后一段。");

    const auto conversation = saved_conversation();
    EXPECT_EQ(conversation.title, "讲一讲");
    ASSERT_EQ(conversation.messages.size(), 2u);
    EXPECT_EQ(conversation.messages[0].content, "讲一讲");
    EXPECT_EQ(conversation.messages[1].content, "第一段，然后是 **加粗** 和 $x^2$，最后一段。");
    EXPECT_FALSE(conversation.messages[1].cut_off);
    // The list gained the new conversation without being reloaded by the test.
    EXPECT_EQ(window->chat_conversation_list->count(), 1);
}

TEST_F(ChatWindowTest, StopKeepsThePiecesAndEndsTheProviderRequest) {
    // The second piece is held and not released, so the request is still open when the button is
    // clicked.
    provider.set_stream_plan({{"已经写出的一段", "永远不会到的一段"}, 10ms, true, StreamFault::none});
    send("问题");
    wait_for([&] { return shown().contains("已经写出的一段"); });
    EXPECT_EQ(window->cancel_button(JobTab::chat)->text(), "⏹ 停止");
    window->cancel_button(JobTab::chat)->click();
    // Checked without waiting: the click itself must end the job and set the status. The provider
    // learns of it later, hence the wait of up to five seconds below.
    EXPECT_FALSE(window->job_running(JobTab::chat));
    EXPECT_EQ(status(), "已停止");
    EXPECT_TRUE(provider.wait_for_cancelled(1, 5000ms)) << "the provider sees the window go away";
    wait_idle();
    EXPECT_TRUE(shown().contains("已经写出的一段\n（回答已停止）")) << shown().toStdString();
    EXPECT_FALSE(shown().contains("永远不会到的一段"));
    // A stopped answer stays out of the history, yet the saved conversation keeps its text with
    // `stopped` set.
    EXPECT_TRUE(window->chat_history().empty());

    const auto conversation = saved_conversation();
    ASSERT_EQ(conversation.messages.size(), 2u);
    EXPECT_EQ(conversation.messages[1].content, "已经写出的一段");
    EXPECT_TRUE(conversation.messages[1].stopped);
    EXPECT_TRUE(window->chat_send_btn->isEnabled());
}

TEST_F(ChatWindowTest, AnAnswerThatBreaksOffIsMarkedAndItsFailureShown) {
    // No stream plan here: the marks inside the question make the fake provider break the
    // connection after part of the answer.
    send("问题 [[slow:5]] [[reset]]");
    wait_for([&] { return !window->job_running(JobTab::chat); });
    EXPECT_EQ(status(), "AI回答未完成");
    EXPECT_TRUE(shown().contains("🤖 AI: 这是模拟AI服务的回答")) << shown().toStdString();
    // A broken stream is explained as one, not as an address that cannot be reached.
    EXPECT_TRUE(shown().contains("（回答未完成）\n⚠️ 回答途中与 AI 服务的连接断开了"))
        << shown().toStdString();
    EXPECT_FALSE(shown().contains("无法连接 AI 服务地址")) << shown().toStdString();
    const auto conversation = saved_conversation();
    ASSERT_EQ(conversation.messages.size(), 2u);
    // A broken answer is saved with `cut_off` and its reason in `failure`, apart from the partial
    // text in `content`.
    EXPECT_TRUE(conversation.messages[1].cut_off);
    EXPECT_TRUE(conversation.messages[1].failure.starts_with("请求失败: "));
    EXPECT_FALSE(conversation.messages[1].content.empty());
}

TEST_F(ChatWindowTest, ConversationsReopenFromTheListAndGoOnInTheirFile) {
    send("第一个问题");
    wait_for([&] { return status() == "AI响应完成"; });
    // Remembered before clear_chat() so that the same file can be recognised when the conversation
    // is reopened.
    const auto first_file = window->chat_conversation_file();
    ASSERT_TRUE(first_file);
    const auto first_shown = shown();

    // Clearing begins a new conversation: the next question goes into a second file, which brings
    // the list to two entries.
    window->clear_chat();
    EXPECT_TRUE(shown().isEmpty());
    send("另一段对话");
    wait_for([&] { return status() == "AI响应完成"; });
    ASSERT_EQ(window->chat_conversation_list->count(), 2);

    // The first conversation is the older one, listed second.
    auto* item = window->chat_conversation_list->item(1);
    EXPECT_TRUE(item->text().startsWith("第一个问题\n"));
    // Emitting the signal stands in for a mouse click on the entry.
    emit window->chat_conversation_list->itemClicked(item);
    EXPECT_EQ(window->chat_conversation_file(), first_file);
    // A conversation drawn from its file must match, character for character, what was shown while
    // it was streamed.
    EXPECT_EQ(shown(), first_shown);
    EXPECT_EQ(status(), "已打开对话: 第一个问题");

    send("接着问");
    wait_for([&] { return status() == "AI响应完成"; });
    const auto reopened = std::get<aimedia::Conversation>(aimedia::load_conversation(*first_file));
    // Two messages from before and two new ones. With the list still at two entries, this shows
    // that the reopened file was continued and no third one begun.
    ASSERT_EQ(reopened.messages.size(), 4u);
    EXPECT_EQ(reopened.messages[2].content, "接着问");
    EXPECT_EQ(window->chat_conversation_list->count(), 2);

    // A file that is no longer a conversation is refused with a box.
    base.write(path_to_utf8(std::filesystem::relative(*first_file, base.path())), "坏了");
    // The file now holds text that is no conversation. Loading it must leave the open conversation
    // as it was, with its four messages.
    window->open_chat_conversation(*first_file);
    ASSERT_NE(platform->last_message(), nullptr);
    EXPECT_EQ(platform->last_message()->title, "错误");
    EXPECT_EQ(window->chat_conversation().messages.size(), 4u) << "the open conversation stays";
}

TEST_F(ChatWindowTest, ExportWritesTheConversationAsMarkdownAndAnotherFolderCanBeChosen) {
    // Nothing has been asked yet, so the export ends with a message.
    window->export_chat();
    ASSERT_NE(platform->last_message(), nullptr);
    EXPECT_EQ(platform->last_message()->text, "当前没有可导出的对话");

    // A folder of the published courseware is refused: the class could read what is kept there.
    const auto published = courseware() / "teach";
    std::filesystem::create_directories(published);
    // The fake platform's prepared answer to the folder dialog; the save dialog further down is
    // answered the same way.
    platform->folder_answers = {QString::fromStdString(path_to_utf8(published))};
    window->choose_chat_conversations_folder();
    ASSERT_NE(platform->last_message(), nullptr);
    EXPECT_EQ(platform->last_message()->title, "警告");
    // The refused choice leaves the default folder in force.
    EXPECT_EQ(window->chat_conversations_folder(), folder());

    const auto other = base.path() / "别处";
    std::filesystem::create_directories(other);
    platform->folder_answers = {QString::fromStdString(path_to_utf8(other))};
    window->choose_chat_conversations_folder();
    send("导出测试");
    wait_for([&] { return status() == "AI响应完成"; });
    EXPECT_EQ(aimedia::list_conversations(other).size(), 1u);
    // The default folder does not even exist: neither opening the window nor the refused choice
    // created it, and the conversation went to the chosen one.
    EXPECT_FALSE(std::filesystem::exists(folder()));

    const auto target = base.path() / "导出.md";
    platform->save_answers = {QString::fromStdString(path_to_utf8(target))};
    window->chat_export_btn->click();
    ASSERT_FALSE(platform->dialogs.empty());
    EXPECT_EQ(platform->dialogs.back().title, "导出对话");
    // The suggested path joins the chosen folder and the conversation's title: "别处", then "导出测试"
    // with ".md".
    EXPECT_TRUE(platform->dialogs.back().start_folder.endsWith("/别处/导出测试.md"));
    // The file has to equal the Markdown of the open conversation byte for byte, which also covers
    // the parts the display leaves out.
    EXPECT_EQ(read_file(target), aimedia::conversation_markdown(window->chat_conversation()));
    EXPECT_TRUE(read_file(target).starts_with("# 导出测试\n\n"));
    EXPECT_EQ(status(), "对话已导出: " + QString::fromStdString(path_to_utf8(target)));

    platform->save_answers = {
        QString::fromStdString(path_to_utf8(base.path() / "没有这个目录" / "x.md" / "y"))};
    // Makes x.md a regular file, so the target "y" below it cannot be written even if missing
    // parent folders were created. The export has to report the failure in a box.
    base.write("没有这个目录/x.md", "a file where a folder should be");
    window->export_chat();
    EXPECT_EQ(platform->last_message()->title, "错误");
}

}  // namespace
}  // namespace tavrin::testing
