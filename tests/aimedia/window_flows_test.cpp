// The non-widget cores of the window's chat, picture and video flows.
#include <gtest/gtest.h>

#include "ai/http_transfer.h"
#include "aimedia/window_flows.h"
#include "app/config.h"
#include "base/base64.h"
#include "support/fake_provider.h"
#include "support/temp_dir.h"

namespace tavrin::testing {
namespace {

using namespace tavrin::aimedia;

// Runs each flow against a local fake provider, with the process-wide settings pointed at it for
// the lifetime of one test.
class WindowFlowsTest : public ::testing::Test {
  protected:
    // The settings outlive the fixture, so the saved copy goes back here; otherwise later tests in
    // the same process would call a fake that is gone.
    ~WindowFlowsTest() override { replace_settings(saved_); }

    // Points the image and video services at the fake before the client is built, as start-up
    // does before the window builds its client.
    Settings install_settings() {
        // The copy is taken before the replacement and returned, so this one call both installs
        // the fake's address and gives saved_ its starting value.
        const auto saved = current_settings();
        Settings settings = saved;
        settings.image = {provider_.base_url(), "image-key", "image-model"};
        settings.video = {provider_.base_url(), "video-key", "video-model"};
        replace_settings(settings);
        return saved;
    }

    // The order of these members matters, because C++ initialises them as declared: provider_ must
    // exist before install_settings() asks for its address, and the settings must be in place
    // before client_ is built.
    FakeProvider provider_;
    Settings saved_ = install_settings();
    TempDir temp_;
    ai::DevivAPIClient client_{"key"};
    // Hooks for the tests that must not really wait; a test sets the wait function and the poll
    // limit itself before use.
    VideoCycleHooks instant_;
};

TEST_F(WindowFlowsTest, VideoCycleWaitsForCompletionAndTheVideoIsDownloaded) {
    // With three polls to completion the cycle must wait three times, ten seconds each. The hook
    // counts the waits instead of sleeping, so the test takes no real time.
    provider_.set_polls_until_complete(3);
    int waits = 0;
    bool created = false;
    VideoCycleHooks hooks;
    hooks.wait = [&waits](std::chrono::seconds interval) {
        EXPECT_EQ(interval.count(), 10);
        ++waits;
    };
    hooks.on_task_created = [&created] { created = true; };
    // The window's raw texts are turned into request values first: "20秒" becomes "20", and a blank
    // size becomes "1280x720", as the request body below shows.
    const auto video =
        run_video_task_cycle(client_, "海浪", video_length_text("20秒"), video_size_text("  "), hooks);
    ASSERT_TRUE(video);
    // The cycle returns the address of the video, not its bytes; fetching them is left to
    // store_generated_video.
    EXPECT_EQ(*video, provider_.origin() + "/files/fake.mp4");
    EXPECT_EQ(waits, 3);
    EXPECT_TRUE(created);
    // The body is compared as text, so the order of the keys counts too, and the seconds must be
    // sent as a string. at(0) throws if no request arrived.
    EXPECT_EQ(provider_.requests_to("/v1/videos").at(0).body,
              R"({"model":"video-model","prompt":"海浪","size":"1280x720","seconds":"20"})");

    // An empty subfolder text falls back to "media" inside the base folder.
    const auto folder = media_folder(temp_.path() / "我的课件", "");
    EXPECT_EQ(folder, temp_.path() / "我的课件" / "media");
    const auto first = store_generated_video(video, folder, "20250321_143000");
    EXPECT_EQ(first.result, VideoStoreResult::downloaded);
    EXPECT_EQ(first.file.filename(), "video_20250321_143000.mp4");
    // The length 8 is needed because the expected bytes begin with zeros: without it the string
    // would be empty and every file would match. The literal is split because "f" is a hex digit
    // and would otherwise be read as part of the \x18 escape.
    EXPECT_TRUE(read_file(first.file)
                    .starts_with(std::string("\0\0\0\x18"
                                             "ftyp",
                                             8)));
    // Text that is no URL is decoded as base64. The time stamp is the same as before, so the name
    // is taken and the new file gets "_1" rather than replacing the first.
    const auto second = store_generated_video(base64_encode("VIDEO"), folder, "20250321_143000");
    EXPECT_EQ(second.result, VideoStoreResult::decoded);
    EXPECT_EQ(second.file.filename(), "video_20250321_143000_1.mp4");
    EXPECT_EQ(read_file(second.file), "VIDEO");
}

TEST_F(WindowFlowsTest, VideoCycleEndsWithoutAVideoForFailedOrEndlessTasks) {
    instant_.wait = [](std::chrono::seconds) {};
    instant_.max_polls = 4;
    provider_.script("/v1/videos", json_reply({{"id", "t"}}));
    // The two replies are served in turn. Exactly two requests show that "failed" ends the cycle
    // at once, although four polls are allowed.
    provider_.script("/v1/videos/t",
                     {json_reply({{"status", "queued"}}), json_reply({{"status", "failed"}})});
    EXPECT_FALSE(run_video_task_cycle(client_, "p", "5", "1280x720", instant_));
    EXPECT_EQ(provider_.requests_to("/v1/videos/t").size(), 2u);

    // Clears the requests of the first run, so that the count of 4 below belongs to the second run
    // alone.
    provider_.reset();
    provider_.script("/v1/videos", json_reply({{"id", "t"}}));
    FakeReply broken;
    broken.body = "garbage";
    // An unreadable reply does not end the cycle. After it the fake keeps repeating its last
    // reply, "running", so polling stops at max_polls: one garbage answer and three running ones
    // make 4.
    provider_.script("/v1/videos/t", {broken, json_reply({{"status", "running"}})});
    EXPECT_FALSE(run_video_task_cycle(client_, "p", "5", "1280x720", instant_));
    EXPECT_EQ(provider_.requests_to("/v1/videos/t").size(), 4u);

    // A completed task may carry its result in this field; the cycle hands the text on as it is,
    // without decoding it.
    provider_.script("/v1/videos/t",
                     json_reply({{"status", "completed"}, {"remixed_from_video_id", "QUJD"}}));
    EXPECT_EQ(run_video_task_cycle(client_, "p", "5", "1280x720", instant_), "QUJD");

    // When creating the task fails there is nothing to poll, and the result is empty as well.
    provider_.script("/v1/videos", json_reply("no", 500));
    EXPECT_FALSE(run_video_task_cycle(client_, "p", "5", "1280x720", instant_));
}

TEST_F(WindowFlowsTest, VideoStoringReportsFailuresAndLeavesNoFile) {
    const auto folder = temp_.path() / "media";
    provider_.script("/files/gone.mp4", json_reply("gone", 404));
    const auto not_found = store_generated_video(provider_.origin() + "/files/gone.mp4", folder, "t");
    EXPECT_EQ(not_found.result, VideoStoreResult::save_failed);
    EXPECT_EQ(not_found.error, "下载失败，HTTP状态码 404");
    const auto broken = store_generated_video(std::string("***"), folder, "t");
    EXPECT_EQ(broken.result, VideoStoreResult::save_failed);
    // is_empty throws for a missing folder, so this also requires that the failed attempts created
    // the folder but left nothing in it, not even a partial download.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // No video at all counts as a failed generation, unlike the two cases above, where there was a
    // result that could not be saved.
    EXPECT_EQ(store_generated_video(std::nullopt, folder, "t").result, VideoStoreResult::generation_failed);
}

TEST_F(WindowFlowsTest, PicturesAreStoredFromUrlsOrBase64WithoutReplacingFiles) {
    // Blanks around the subfolder text are trimmed, and a nested path is kept as nested folders.
    const auto folder = media_folder(temp_.path() / "我的课件", " teach/task1 ");
    EXPECT_EQ(folder, temp_.path() / "我的课件" / "teach/task1");
    const auto first = client_.generate_image("画");  // the fake alternates URL and base64
    const auto second = client_.generate_image("画");
    ASSERT_TRUE(first.image && second.image);
    const auto stored_first = store_generated_image(client_, first, folder, "20250321_143000");
    // Both pictures use one time stamp, so the second must move to the "_1" name.
    const auto stored_second = store_generated_image(client_, second, folder, "20250321_143000");
    EXPECT_EQ(stored_first.result, ImageStoreResult::saved);
    EXPECT_EQ(stored_second.result, ImageStoreResult::saved);
    EXPECT_EQ(stored_first.file.filename(), "image_20250321_143000.png");
    EXPECT_EQ(stored_second.file.filename(), "image_20250321_143000_1.png");
    EXPECT_EQ(read_file(stored_first.file), fake_png_bytes());
    EXPECT_EQ(read_file(stored_second.file), fake_png_bytes());

    // A result with neither picture nor error text still needs a message for the user, so a
    // general one is supplied.
    const auto failed =
        store_generated_image(client_, ai::ImageResult{std::nullopt, std::nullopt}, folder, "t");
    EXPECT_EQ(failed.result, ImageStoreResult::generation_failed);
    EXPECT_EQ(failed.error, "未知错误");
    const auto unsaved =
        store_generated_image(client_, ai::ImageResult{std::string("***"), std::nullopt}, folder, "x");
    EXPECT_EQ(unsaved.result, ImageStoreResult::save_failed);
    EXPECT_FALSE(std::filesystem::exists(folder / "image_x.png"));
}

TEST(ChatWindowTexts, PromptsTurnsAndLabels) {
    // Blank text without attachments gives no prompt, so there is nothing to send; with
    // attachments a standard request takes its place.
    EXPECT_FALSE(chat_prompt_for("  \n", 0));
    EXPECT_EQ(chat_prompt_for("  ", 2), "请分析这些附件");
    EXPECT_EQ(chat_prompt_for(" 你好 ", 2), "你好");
    EXPECT_EQ(chat_user_turn_text("请分析这些附件", 2), "👤 你: 请分析这些附件  [📎 2个附件]\n\n");
    EXPECT_EQ(chat_user_turn_text("hi", 0), "👤 你: hi\n\n");
    EXPECT_EQ(chat_answer_turn_text("答"), "🤖 AI: 答\n\n");

    EXPECT_EQ(chat_attachments_label({}), "附件: 无");
    EXPECT_EQ(web_attachments_label({}), "📎 附加文件: 无");
    // The joined names are measured in characters: 28 + 2 for ", " + 30 makes exactly 60, which is
    // still shown whole. "文" counts as one character although it takes three bytes in UTF-8.
    const ai::Attachment sixty_chars{"/a", std::string(28, 'a'), ai::AttachmentType::document};
    const ai::Attachment thirty_chars{"/b", "文" + std::string(29, 'b'), ai::AttachmentType::image};
    EXPECT_EQ(chat_attachments_label({sixty_chars, thirty_chars}),
              "附件 (2): " + std::string(28, 'a') + ", 文" + std::string(29, 'b'));
    // One character more makes 61, so the label keeps the first 60 and adds "...".
    const ai::Attachment longer{"/b", "文" + std::string(30, 'b'), ai::AttachmentType::image};
    EXPECT_EQ(web_attachments_label({sixty_chars, longer}),
              "📎 附加文件 (2): " + std::string(28, 'a') + ", 文" + std::string(29, 'b') + "...");
}

}  // namespace
}  // namespace tavrin::testing
