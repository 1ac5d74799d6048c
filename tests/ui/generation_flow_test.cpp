// Page, chat, picture and video generation from click to stored file and status, against the
// fake provider over HTTP on 127.0.0.1.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTextEdit>

#include "app/config.h"
#include "app/paths.h"
#include "support/fake_provider.h"
#include "support/window_fixture.h"
#include "ui/link_label.h"
#include "ui/theme.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// rfind(prefix, 0) can match at position 0 alone, so this is a starts-with test on the UTF-8 file
// name; "web_" finds "web_常规网页_…" but not "my_web_…". Subfolders are not entered. The order is
// whatever directory_iterator yields, so callers use the size, or the first entry once they know
// there is exactly one.
std::vector<fs::path> files_in(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    // directory_iterator throws on a missing folder. Returning an empty list lets a failure test
    // check that nothing was saved even when no job created the folder.
    if (!fs::is_directory(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (path_to_utf8(entry.path().filename()).rfind(prefix, 0) == 0) found.push_back(entry.path());
    }
    return found;
}

// The window already exists when a test body starts, so a test can fill widgets and queue dialog
// answers at once. Replies scripted on the provider have to be in place before the call that sends
// the request.
class GenerationFlowTest : public ProviderWindowTest {
  protected:
    // Overriding SetUp replaces the base version, so it is called by hand, and before the window
    // is created.
    void SetUp() override {
        ProviderWindowTest::SetUp();
        create_window();
    }
    // Generation ends some time after the call that starts it, so tests wait here for the final
    // text. A null label means the page tab's status label. The match is exact; a status with a
    // varying tail needs its own predicate, as in the failed video download test.
    void wait_for_status(const QString& text, const QLabel* label = nullptr) {
        if (!label) label = window->web_status_label;
        wait_for([&] { return status_text(label) == text; });
    }
};

TEST_F(GenerationFlowTest, PageIsSavedIntoTheTaskFolderWithANoticeAndItsAddress) {
    window->web_prompt_input->setPlainText("  一个课堂小测验  ");
    window->use_ai_for_web();
    EXPECT_EQ(status_text(*window), "正在生成网页...");
    // A QProgressBar whose minimum and maximum are both 0 shows a moving busy bar. The maximum is
    // 0 while the job runs and must be something else once it has ended.
    EXPECT_EQ(window->web_progress->maximum(), 0);
    wait_for_status("网页生成完成");
    EXPECT_NE(window->web_progress->maximum(), 0);

    const auto pages = files_in(courseware() / "teach" / "newpage", "web_常规网页_");
    // ASSERT rather than EXPECT, because front() on an empty vector below would be undefined
    // behaviour.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(read_file(pages.front()).rfind("<", 0), 0u) << "the page starts at its first '<'";
    // A success asks for no click: a notice, and the address to open beside the QR code.
    EXPECT_TRUE(platform->questions.empty());
    EXPECT_TRUE(window->notice_label()->text().contains("网页已保存: "));
    EXPECT_TRUE(platform->opened_urls.empty());
    // The address is read from the label's pageUrl property and not from its visible text, so it
    // can be compared exactly with the URL that a click opens.
    const auto address = window->web_page_address_label->property("pageUrl").toString();
    EXPECT_TRUE(address.contains(":8000/我的课件/teach/newpage/web_常规网页_")) << address.toStdString();
    // Emits the label's signal directly, so no mouse event or visible window is needed.
    window->web_page_address_label->clicked();
    ASSERT_EQ(platform->opened_urls.size(), 1u);
    EXPECT_EQ(platform->opened_urls.front(), address);

    const auto chat = provider.requests_to("/v1/chat/completions");
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_NE(chat.front().body.find("一个课堂小测验"), std::string::npos);
}

TEST_F(GenerationFlowTest, ProviderFailureIsReportedAndNothingIsSaved) {
    // Replaces the fake's normal answer with HTTP 500, and so must come before use_ai_for_web
    // sends its request.
    provider.script("/v1/chat/completions", json_reply({{"error", "boom"}}, 500));
    window->web_prompt_input->setPlainText("页面");
    window->use_ai_for_web();
    wait_for_status("网页生成失败");
    EXPECT_EQ(ui::text_colour(window->web_status_label), "red");
    ASSERT_NE(platform->last_message(), nullptr);
    EXPECT_EQ(platform->last_message()->title, "错误");
    // The prefix is shorter than in the success test, so a page of another type saved here would
    // be caught too.
    EXPECT_TRUE(files_in(courseware() / "teach" / "newpage", "web_").empty());
}

TEST_F(GenerationFlowTest, SaveFolderOutsideTheRootIsRefused) {
    // Joined to the courseware root, this path climbs out of it. The expected status is a failed
    // save and not a failed generation, so the two error paths stay distinguishable for the
    // teacher.
    window->web_save_path_entry->setText("../elsewhere");
    window->web_prompt_input->setPlainText("页面");
    window->use_ai_for_web();
    wait_for_status("网页保存失败: 路径越界");
    ASSERT_NE(platform->last_message(), nullptr);
    EXPECT_EQ(platform->last_message()->text, "保存失败: 路径越界");
}

TEST_F(GenerationFlowTest, EmptyPromptOnlyWarns) {
    // Blanks instead of an empty string, so the test also covers trimming. Nothing is waited for
    // below: the refusal has to happen inside the call, before a job starts.
    window->web_prompt_input->setPlainText("   ");
    window->use_ai_for_web();
    ASSERT_NE(platform->last_message(), nullptr);
    EXPECT_EQ(platform->last_message()->title, "提示");
    EXPECT_EQ(platform->last_message()->text, "请在自定义提示词框中输入网页需求");
    EXPECT_EQ(status_text(*window), "准备就绪");
    // requests() is not limited to one path, so this rules out a request of another kind as well.
    EXPECT_TRUE(provider.requests().empty());
}

TEST_F(GenerationFlowTest, PageTypeFillsTheStarterPromptWithTheServerAddress) {
    window->web_prompt_input->setPlainText("老师的草稿");
    // Choosing the template does not touch the prompt box; on_web_type_selected does the filling,
    // so the two calls belong together in this order.
    window->set_web_template("convert_offline");
    platform->yes_no_answers = {true};  // the draft is replaced only on the teacher's yes
    window->on_web_type_selected();
    const auto text = window->web_prompt_input->toPlainText();
    EXPECT_TRUE(text.startsWith("请基于参考文件中的网页，生成一个离线使用的网页。"));
    EXPECT_FALSE(text.contains("__SERVER_URL__"));
    // The full-width bracket right after the port shows that the address was put in the place of
    // the placeholder, inside the sentence.
    EXPECT_TRUE(text.contains(":8000）"));
    // The box now holds the starter text and not the teacher's draft, and no second yes is queued.
    // This type leaves the prompt empty.
    window->set_web_template("simple_web");
    window->on_web_type_selected();
    EXPECT_TRUE(window->web_prompt_input->toPlainText().isEmpty());
}

TEST_F(GenerationFlowTest, TaskChoiceRefusesReservedAndOutsideFolders) {
    // The folders exist on disk, so a refusal below comes from where a folder lies and not from
    // its absence.
    for (const auto* folder : {"data", "uploads", "database", "teach/data", "teach/t1"}) {
        fs::create_directories(courseware() / path_from_utf8(folder));
    }
    // A sibling whose name begins with the root's name. Comparing path strings by prefix alone
    // would take 我的课件2 for something inside 我的课件.
    fs::create_directories(base.path() / path_from_utf8("我的课件2"));
    struct Case {
        std::string folder;  // below the base folder
        QString warning;     // empty: accepted
    };
    // The reserved names count directly below the root: data is refused while teach/data is
    // accepted. The root itself gets a different warning from a folder outside it.
    const Case cases[] = {
        {"我的课件/data", "data和uploads目录不能作为任务文件夹"},
        {"我的课件/uploads", "data和uploads目录不能作为任务文件夹"},
        {"我的课件/database", "data和uploads目录不能作为任务文件夹"},
        {"我的课件", "请选择我的课件目录下的子文件夹"},
        {"我的课件2", "请选择我的课件目录下的文件夹"},
        {"我的课件/teach/data", ""},
        {"我的课件/teach/t1", ""},
    };
    for (const auto& test : cases) {
        // Messages pile up across rounds, and the refused cases below expect exactly one.
        platform->messages.clear();
        platform->folder_answers = {
            QString::fromStdString(path_to_utf8(base.path() / path_from_utf8(test.folder)))};
        // The box is ticked before the handler runs, as after a real click, so that a refusal has
        // a tick to take back.
        window->web_include_data_check->setChecked(true);
        window->on_web_include_data_changed(true);
        if (test.warning.isEmpty()) {
            EXPECT_TRUE(platform->messages.empty()) << test.folder;
            EXPECT_TRUE(window->web_include_data_check->isChecked()) << test.folder;
            // size() and substr both count bytes: 我的课件/ is 4 × 3 + 1 = 13 bytes in UTF-8, so
            // 我的课件/teach/t1 becomes teach/t1.
            EXPECT_EQ(
                window->web_selected_task_label->text(),
                "已选择任务: " + QString::fromStdString(test.folder.substr(std::string("我的课件/").size())));
        } else {
            ASSERT_EQ(platform->messages.size(), 1u) << test.folder;
            EXPECT_EQ(platform->messages.front().title, "警告");
            EXPECT_EQ(platform->messages.front().text, test.warning) << test.folder;
            EXPECT_FALSE(window->web_include_data_check->isChecked()) << test.folder;
            EXPECT_FALSE(window->web_selected_task().has_value());
        }
        // Unticking must drop the chosen task, which also lets the next round start without one.
        window->web_include_data_check->setChecked(false);
        window->on_web_include_data_changed(false);
        EXPECT_FALSE(window->web_selected_task().has_value());
    }
}

TEST_F(GenerationFlowTest, PageAttachmentsAreListedSentAndKept) {
    const auto picture = base.write("files/图.png", fake_png_bytes());
    const auto notes = base.write("files/notes.txt", "课堂笔记");
    // The outer list is the queue of dialogs and the inner one the files picked in a single
    // dialog, so this is one dialog answered with two files.
    platform->files_answers = {QStringList{QString::fromStdString(path_to_utf8(picture)),
                                           QString::fromStdString(path_to_utf8(notes))}};
    window->attach_web_file();
    EXPECT_EQ(window->web_attach_label->text(), "📎 附加文件 (2): 图.png, notes.txt");
    EXPECT_EQ(status_text(*window), "已附加 2 个文件（将以附件形式提交，不写入提示词）");
    EXPECT_EQ(window->web_attachments().size(), 2u);

    window->web_prompt_input->setPlainText("页面");
    window->use_ai_for_web();
    wait_for_status("网页生成完成");
    // Page attachments survive a generation, unlike chat attachments, which are emptied once sent.
    // They go away through clear_web_attachments, whose status counts the files it removed.
    EXPECT_EQ(window->web_attachments().size(), 2u) << "the files go with later generations too";
    window->clear_web_attachments();
    EXPECT_EQ(window->web_attach_label->text(), "📎 附加文件: 无");
    EXPECT_EQ(status_text(*window), "已清空 2 个附加文件");
}

TEST_F(GenerationFlowTest, ChatWithAttachmentsShowsTurnsAndClearsTheList) {
    const auto picture = base.write("files/a.png", fake_png_bytes());
    const auto notes = base.write("files/b.txt", "内容");
    platform->files_answers = {QStringList{QString::fromStdString(path_to_utf8(picture)),
                                           QString::fromStdString(path_to_utf8(notes))}};
    window->add_chat_attachments();
    EXPECT_EQ(window->attachments_label->text(), "附件 (2): a.png, b.txt");
    EXPECT_EQ(status_text(window->chat_status_label), "已添加 2 个附件");

    // The entry is empty, but there are attachments, so a stock request to analyse them is sent in
    // its place.
    window->send_ai_message();
    // Checked before any waiting: the user's turn has to appear when it is sent and not when the
    // answer arrives.
    EXPECT_TRUE(window->chat_display->toPlainText().startsWith("👤 你: 请分析这些附件  [📎 2个附件]"));
    wait_for_status("AI响应完成", window->chat_status_label);
    EXPECT_TRUE(window->chat_attachments().empty());
    EXPECT_EQ(window->attachments_label->text(), "附件: 无");
    EXPECT_TRUE(window->chat_display->toPlainText().contains("🤖 AI: "));
    // A picture goes to the vision model.
    const auto chat = provider.requests_to("/v1/chat/completions");
    ASSERT_EQ(chat.size(), 1u);
    // image_url is the part type that carries a picture in a chat completions request, so the PNG
    // went along as an image and not merely as a file name.
    EXPECT_NE(chat.front().body.find("image_url"), std::string::npos);
}

TEST_F(GenerationFlowTest, EmptyChatEntryWithoutAttachmentsDoesNothing) {
    // The counterpart of the attachment test: blanks with no attachments must leave the display,
    // the status and the provider untouched.
    window->ai_input->setText("   ");
    window->send_ai_message();
    EXPECT_TRUE(window->chat_display->toPlainText().isEmpty());
    EXPECT_EQ(status_text(*window), "准备就绪");
    EXPECT_TRUE(provider.requests().empty());
}

TEST_F(GenerationFlowTest, ChatReturnKeySendsTheEntry) {
    window->ai_input->setText("你好");
    // Emitting the signal checks that the Return key is connected to sending, which a direct call
    // to send_ai_message would not show.
    emit window->ai_input->returnPressed();
    wait_for_status("AI响应完成", window->chat_status_label);
    EXPECT_TRUE(window->chat_display->toPlainText().startsWith("👤 你: 你好\n\n🤖 AI: "));
    window->clear_chat();
    EXPECT_TRUE(window->chat_display->toPlainText().isEmpty());
}

TEST_F(GenerationFlowTest, PicturesLandInTheMediaFolder) {
    window->text_input->setPlainText("一只猫");
    // With the size left empty, the 1024x1024 found in the request further down has to be the
    // default.
    window->image_size_var->setText("");
    for (int round = 0; round < 2; ++round) {  // the fake answers with a URL, then with base64
        window->generate_image();
        wait_for_status("图片生成完成", window->media_status_label);
        // Overwrites the finished status, so that the next round's wait cannot be satisfied by the
        // text left from this one.
        window->set_tab_status(ui::JobTab::media, "下一张");
    }
    // Two files after two rounds also show that the second picture did not overwrite the first.
    EXPECT_EQ(files_in(courseware() / "media", "image_").size(), 2u);
    const auto requests = provider.requests_to("/v1/images/generations");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests.front().body.find("1024x1024"), std::string::npos);
    EXPECT_TRUE(platform->messages.empty());
    EXPECT_TRUE(window->notice_label()->text().contains("图片已保存: "));
    // isHidden reads the widget's own flag, so the check does not depend on the window being on
    // screen, as isVisible would.
    EXPECT_FALSE(window->image_preview->isHidden()) << "the picture is previewed";
}

TEST_F(GenerationFlowTest, PictureFailureShowsTheProviderError) {
    provider.script("/v1/images/generations", json_reply({{"error", {{"message", "quota"}}}}, 429));
    window->text_input->setPlainText("一只猫");
    window->generate_image();
    wait_for_status("图片生成失败", window->media_status_label);
    ASSERT_NE(platform->last_message(), nullptr);
    // The box holds this heading, a line break and then the details. The details are left open
    // here, so their wording can change without breaking the test.
    EXPECT_TRUE(platform->last_message()->text.startsWith("图片生成失败:\n"));
}

TEST_F(GenerationFlowTest, VideoIsPolledDownloadedAndStored) {
    // A count above 1 makes the job ask again instead of finding the video ready at its first
    // poll.
    provider.set_polls_until_complete(2);
    window->text_input->setPlainText("日出");
    window->media_save_path_entry->setText("teach/task1");
    // setEditText types into the editable box, so the value need not be one of its list entries.
    window->video_duration_var->setEditText("8");
    window->generate_video();
    wait_for_status("视频生成完成", window->media_status_label);
    EXPECT_EQ(files_in(courseware() / "teach" / "task1", "video_").size(), 1u);
    EXPECT_TRUE(window->notice_label()->text().contains("视频已保存: "));
    const auto created = provider.requests_to("/v1/videos");
    // The job polls after creating the task, yet the count is 1: requests_to does not count the
    // polls under the creation path.
    ASSERT_EQ(created.size(), 1u);
    // The quotes matter: the duration goes out as a JSON string, and a bare 8 could also match
    // inside a size such as 1280x720.
    EXPECT_NE(created.front().body.find("\"8\""), std::string::npos);
}

TEST_F(GenerationFlowTest, VideoDownloadAnsweredWithAnErrorStatusIsASaveFailure) {
    provider.set_polls_until_complete(1);
    // The download alone is scripted to fail. Creating and polling the task go normally, so the
    // error arises at the saving step.
    provider.script("/files/fake.mp4", FakeReply{404, "missing", "text/plain", {}, {}, 0});
    window->text_input->setPlainText("日出");
    window->generate_video();
    // Waits for the prefix and compares the whole text afterwards, so a different reason shows up
    // as a readable mismatch.
    wait_for([&] { return status_text(window->media_status_label).startsWith("视频保存失败"); });
    EXPECT_EQ(status_text(window->media_status_label), "视频保存失败: HTTP 404");
    EXPECT_TRUE(files_in(courseware() / "media", "video_").empty());
}

TEST_F(GenerationFlowTest, VideoTaskThatCannotBeCreatedFails) {
    provider.script("/v1/videos", json_reply({{"error", "down"}}, 503));
    window->text_input->setPlainText("日出");
    window->generate_video();
    wait_for_status("视频生成失败", window->media_status_label);
    ASSERT_NE(platform->last_message(), nullptr);
    // The heading is followed by the step that failed and the HTTP status, here 503. The rest of
    // the text is not fixed, so it is printed on a mismatch.
    EXPECT_TRUE(platform->last_message()->text.startsWith("视频生成失败:\n视频任务创建失败: API错误: 503"))
        << platform->last_message()->text.toStdString();
}

}  // namespace
}  // namespace tavrin::testing
