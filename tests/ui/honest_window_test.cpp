// The window reports what really happened: provider failures as failures with a plain
// explanation, one state per tab's job, cancelled jobs that save nothing, settings that apply
// at once, speech failures that end the job, Unicode white space, Qt's own Chinese buttons and
// the links and addresses the teacher is shown.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>

#include "app/config.h"
#include "app/paths.h"
#include "speech/audio_devices.h"
#include "speech/speech_engine.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/window_fixture.h"
#include "ui/link_label.h"
#include "ui/theme.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using ui::JobTab;
using ui::text_colour;

// Counts the entries directly inside folder whose UTF-8 name starts with prefix. A missing folder
// counts as 0, because a job that saved nothing may not have created it, and directory_iterator
// would throw on it.
std::size_t count_files(const fs::path& folder, const std::string& prefix) {
    std::size_t count = 0;
    if (!fs::is_directory(folder)) return 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (path_to_utf8(entry.path().filename()).rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

// A sound card that plays nothing, so that reading aloud never needs a device.
class SilentDevices final : public speech::AudioDevices {
  public:
    bool input_available() const override { return false; }
    // Hands back no stream and a reason, in line with input_available, so code that opens without
    // asking first gets no device either.
    OpenedInput open_default_input(const speech::CaptureFormat&) override { return {nullptr, "no input"}; }
    std::string play(const speech::DecodedAudio&) override { return {}; }
};

// Takes the reply by value and returns the changed copy, so it can wrap a reply inside an
// expression: slow(chat_reply("迟到"), 2500) answers after 2.5 seconds.
FakeReply slow(FakeReply reply, int milliseconds) {
    reply.delay = std::chrono::milliseconds(milliseconds);
    return reply;
}

// A base URL where nothing listens: a provider's port, freed again.
std::string unreachable_base_url() {
    // The returned string is built before gone is destroyed, so the address stays usable after the
    // port has been closed.
    FakeProvider gone;
    return gone.base_url();
}

// SetUp does not create the window. A test first changes the environment or scripts replies, then
// calls create_window itself, or leaves it out, as the standard button test does.
class HonestWindowTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The settings are shared by the whole process. The copy has to be taken before
        // point_settings_at changes them, or TearDown would restore the test's own address.
        saved_settings = current_settings();
        point_settings_at(provider.base_url());
        environment.audio_devices = std::make_shared<SilentDevices>();
        // One second keeps the timeout case short, and its expected message names this number.
        // Tests with slow replies that must succeed raise it to 30 before creating the window.
        environment.ai_timeouts.chat = 1;
    }
    // The base fixture is torn down while the test's settings still apply; the saved ones come
    // back last, so the next test starts from them.
    void TearDown() override {
        WindowTest::TearDown();
        replace_settings(saved_settings);
    }
    // Edits a copy and swaps it in whole. Tests also call it after create_window, so the window
    // has to use the new address for its next request.
    static void point_settings_at(const std::string& base_url) {
        Settings settings = current_settings();
        // Iterating over pointers makes the edits land in settings itself; a list of the services
        // by value would change copies.
        for (auto* service : {&settings.text, &settings.image, &settings.video, &settings.vision}) {
            service->base_url = base_url;
            service->api_key = "test-key";
        }
        settings.base_url = base_url;
        settings.api_key = "test-key";
        replace_settings(settings);
    }
    // Returns once the tab's job has ended, whether it succeeded, failed or was cancelled. The
    // status checks that follow then show the wrong outcome, instead of a wait for a text that
    // does not come.
    void wait_idle(JobTab tab) {
        wait_for([&] { return !window->job_running(tab); });
    }

    // GoogleTest builds a new fixture object for each test, so scripted replies and recorded
    // requests are not carried from one test to the next.
    FakeProvider provider;
    Settings saved_settings;
};

TEST_F(HonestWindowTest, ChatFailuresAreShownAsFailuresWithAPlainExplanation) {
    const auto dead = unreachable_base_url();
    struct Case {
        const char* name;
        std::optional<FakeReply> reply;  // nothing: the address cannot be reached
        QString explanation;
        bool offers_settings;
    };
    // Settings are offered where they may be the cause: a refused key or an unreachable address. A
    // slow or busy service gets no button. The late reply takes 2500 ms against the limit of 1
    // second, so the job gives up first.
    const Case cases[] = {
        {"wrong key", json_reply({{"error", "invalid api key"}}, 401), "AI 服务拒绝了 API 密钥", true},
        {"refused", std::nullopt, "无法连接 AI 服务地址", true},
        {"no answer in time", slow(chat_reply("迟到"), 2500), "AI 服务在 1 秒内没有应答", false},
        {"too many requests", json_reply({{"error", "rate limit"}}, 429), "请求太多", false},
    };
    create_window();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Set in each round, because the settings outlast it: the case after the refused one must
        // reach the provider again.
        point_settings_at(test.reply ? provider.base_url() : dead);
        if (test.reply) provider.script("/v1/chat/completions", *test.reply);
        // An empty display lets the startsWith check below see this round's turn first.
        window->clear_chat();
        window->ai_input->setText("你好");
        window->send_ai_message();
        wait_idle(JobTab::chat);
        EXPECT_EQ(status_text(window->chat_status_label), "AI请求失败");
        EXPECT_EQ(text_colour(window->chat_status_label), "red");
        const auto shown = window->chat_display->toPlainText();
        EXPECT_TRUE(shown.startsWith("👤 你: 你好\n\n⚠️ " + test.explanation))
            << shown.toStdString();
        EXPECT_TRUE(shown.contains("\n详情: ")) << shown.toStdString();
        EXPECT_FALSE(shown.contains("🤖 AI:")) << "a failure is not the AI's answer";
        // The plain text carries no colour, so the red is looked for in the HTML.
        EXPECT_TRUE(window->chat_display->toHtml().contains("#ff0000")) << "the failure is drawn in red";
        EXPECT_TRUE(window->chat_history().empty());
        // The button has to be hidden in the cases that do not offer it, which also shows that a
        // later failure takes away the button of an earlier one.
        EXPECT_EQ(!window->settings_button(JobTab::chat)->isHidden(), test.offers_settings);
    }

    // The settings button opens the settings page of this PC's server (started after asking).
    platform->yes_no_answers = {true};
    point_settings_at(dead);
    window->ai_input->setText("再试");
    window->send_ai_message();
    wait_idle(JobTab::chat);
    window->settings_button(JobTab::chat)->click();
    // Must hold before the start report is read below, because the expected URL uses the port the
    // server was started on.
    ASSERT_TRUE(window->server_running());
    ASSERT_EQ(platform->opened_urls.size(), 1u);
    EXPECT_EQ(platform->opened_urls.front(),
              QString("http://127.0.0.1:%1/ai_config.html").arg(window->last_start_report().teacher_port));

    // An answer joins the history and clears the failure's button.
    point_settings_at(provider.base_url());
    provider.script("/v1/chat/completions", chat_reply("你好，同学们"));
    window->ai_input->setText("问好");
    window->send_ai_message();
    wait_idle(JobTab::chat);
    EXPECT_EQ(status_text(window->chat_status_label), "AI响应完成");
    // Five questions failed before this one, the four cases and 再试, so a size of 1 shows that
    // failed turns leave no entry.
    ASSERT_EQ(window->chat_history().size(), 1u);
    EXPECT_EQ(window->chat_history().front().prompt, "问好");
    EXPECT_EQ(window->chat_history().front().answer, "你好，同学们");
    EXPECT_TRUE(window->settings_button(JobTab::chat)->isHidden());
}

TEST_F(HonestWindowTest, SavedSettingsReachTheWindowAndThePageRouteAtOnce) {
    create_window();
    window->start_web_server(true);
    ASSERT_TRUE(window->server_running());
    const auto origin = "http://127.0.0.1:" + std::to_string(window->last_start_report().teacher_port);

    // A second fake with its own port, so the requests recorded by each fake tell which address
    // was used.
    FakeProvider moved;  // the text service's new address
    // The change names just the text service's address and key, and goes through the server's own
    // route as the settings page would send it.
    const nlohmann::json change = {{"text_model", {{"base_url", moved.base_url()}, {"api_key", "new-key"}}}};
    const auto saved = http_post_json(origin + "/api/ai/config", change.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(nlohmann::json::parse(saved.body).value("message", ""), "配置已保存");

    window->web_prompt_input->setPlainText("一个页面");
    window->use_ai_for_web();
    wait_idle(JobTab::web);
    EXPECT_EQ(status_text(*window), "网页生成完成");
    // The same change has to reach both users of the text service: the window's page button above
    // and the server's page route here.
    const auto generated = http_post_json(origin + "/api/web/generate", R"({"prompt":"另一个页面"})");
    EXPECT_EQ(generated.status, 200) << generated.body;

    const auto requests = moved.requests_to("/v1/chat/completions");
    // One request came from the window and one from the route, and both must carry the new key.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer new-key");
    EXPECT_TRUE(provider.requests_to("/v1/chat/completions").empty()) << "the old address is not used";
}

TEST_F(HonestWindowTest, JobsOnTwoTabsKeepTheirOwnStateAndButtons) {
    // The delay of 1.5 seconds keeps the chat waiting while a picture is started and finished on
    // another tab. The limit of 1 second from SetUp would end the chat first, hence the 30 below.
    provider.script("/v1/chat/completions", slow(chat_reply("慢慢的回答"), 1500));
    environment.ai_timeouts.chat = 30;
    create_window();
    window->ai_input->setText("慢问题");
    window->send_ai_message();
    EXPECT_TRUE(window->job_running(JobTab::chat));
    EXPECT_FALSE(window->chat_send_btn->isEnabled());
    EXPECT_EQ(window->chat_progress->maximum(), 0);
    // The longest time shown is the chat limit set above, so the label follows the environment and
    // not a fixed text.
    EXPECT_TRUE(window->elapsed_label(JobTab::chat)->text().startsWith("已用 0 秒 / 最长 30 秒"));
    // A second message while the first waits is not sent, and the entry keeps it.
    window->ai_input->setText("第二个问题");
    window->send_ai_message();
    // Sending while a job runs must not empty the entry, or the teacher would lose the second
    // question.
    EXPECT_EQ(window->ai_input->text(), "第二个问题");

    window->text_input->setPlainText("一只猫");
    window->generate_image();
    EXPECT_FALSE(window->image_btn->isEnabled());
    // Pictures and speech share the media tab and its single job, so starting one disables the
    // button of the other too.
    EXPECT_FALSE(window->voice_btn->isEnabled());
    wait_idle(JobTab::media);
    EXPECT_EQ(status_text(window->media_status_label), "图片生成完成");
    EXPECT_TRUE(window->image_btn->isEnabled());
    // The chat still shows its own job.
    EXPECT_TRUE(window->job_running(JobTab::chat));
    // Holds as long as the picture finishes within the chat's 1.5 seconds; the end of the media
    // job must not touch the chat's line.
    EXPECT_EQ(status_text(window->chat_status_label), "AI思考中...");
    EXPECT_EQ(window->chat_progress->maximum(), 0);
    EXPECT_NE(window->media_progress->maximum(), 0);
    // Server and folder news stays on the publishing tab: a running job's line is left alone,
    // and so is an idle tab's.
    window->update_status("已打开文件夹");
    EXPECT_EQ(status_text(window->chat_status_label), "AI思考中...");
    EXPECT_EQ(status_text(window->media_status_label), "图片生成完成");
    EXPECT_EQ(status_text(window->publish_status_label), "已打开文件夹");

    wait_idle(JobTab::chat);
    EXPECT_EQ(status_text(window->chat_status_label), "AI响应完成");
    EXPECT_TRUE(window->chat_send_btn->isEnabled());
    // The second question was kept in the entry and not queued for later, so one request is the
    // total even after the chat has ended.
    EXPECT_EQ(provider.requests_to("/v1/chat/completions").size(), 1u);
}

TEST_F(HonestWindowTest, PageButtonIsDisabledWhileAPageIsGeneratedSoOnePageIsSaved) {
    provider.script("/v1/chat/completions", slow(chat_reply(fake_classroom_page()), 600));
    environment.ai_timeouts.chat = 30;
    create_window();
    window->web_prompt_input->setPlainText("测验");
    window->web_generate_btn->click();
    EXPECT_FALSE(window->web_generate_btn->isEnabled());
    // click() does nothing on a disabled button, so this line tests the button and the direct call
    // after it tests that use_ai_for_web itself refuses a second job.
    window->web_generate_btn->click();
    window->use_ai_for_web();
    wait_idle(JobTab::web);
    EXPECT_TRUE(window->web_generate_btn->isEnabled());
    EXPECT_EQ(count_files(courseware() / "teach" / "newpage", "web_"), 1u);
    EXPECT_EQ(provider.requests_to("/v1/chat/completions").size(), 1u);

    // The address students open, with its code, beside the file path.
    EXPECT_TRUE(window->web_page_address_label->isVisibleTo(window.get()));
    EXPECT_TRUE(
        window->web_page_address_label->text().contains(":8000/我的课件/teach/newpage/web_常规网页_"));
    EXPECT_FALSE(window->page_qr_image().isNull());
}

TEST_F(HonestWindowTest, CancelledJobsSaveNothing) {
    environment.ai_timeouts.chat = 30;
    // The delays keep the scripted replies from arriving before the cancel buttons are clicked.
    provider.script("/v1/chat/completions", slow(chat_reply(fake_classroom_page()), 800));
    provider.script("/v1/images/generations",
                    slow(json_reply({{"data", {{{"b64_json", "iVBORw0K"}}}}}), 800));
    // Both the polls needed and the poll limit are far beyond what the test reaches, so the video
    // job can end neither by completing nor by giving up, just by being cancelled.
    provider.set_polls_until_complete(1000);
    environment.video_poll_limit = 1000;
    create_window();

    window->web_prompt_input->setPlainText("测验");
    window->use_ai_for_web();
    window->ai_input->setText("问题");
    window->send_ai_message();
    window->text_input->setPlainText("一只猫");
    window->generate_image();
    for (const auto tab : {JobTab::web, JobTab::chat, JobTab::media}) {
        ASSERT_FALSE(window->cancel_button(tab)->isHidden());
        window->cancel_button(tab)->click();
        // The job ends for the tab at the click, although its worker may still be waiting for the
        // reply.
        EXPECT_FALSE(window->job_running(tab));
        // A chat answer is stopped rather than dropped: what arrived stays (here nothing did).
        EXPECT_EQ(status_text(window->status_label(tab)), tab == JobTab::chat ? "已停止" : "已取消");
        EXPECT_TRUE(window->cancel_button(tab)->isHidden());
    }
    // The abandoned requests come back and are dropped.
    wait_for([&] { return window->running_workers() == 0; });
    EXPECT_EQ(count_files(courseware() / "newpage", "web_"), 0u);
    EXPECT_EQ(count_files(courseware() / "media", "image_"), 0u);
    EXPECT_FALSE(window->chat_display->toPlainText().contains("🤖 AI:"));
    EXPECT_TRUE(window->chat_history().empty());
    EXPECT_EQ(status_text(window->web_status_label), "已取消");

    // A video stops polling once cancelled.
    window->generate_video();
    // The creation request alone could still be in progress. The moved progress bar shows that
    // polling has begun, so the cancel falls into that phase.
    wait_for([&] {
        return provider.requests_to("/v1/videos").size() == 1 && window->media_progress->value() > 1;
    });
    window->cancel_button(JobTab::media)->click();
    wait_for([&] { return window->running_workers() == 0; });
    // Taken once no worker is left, so the count can no longer grow from a poll that was already
    // under way.
    const auto polls = provider.requests().size();
    // Handles pending events for at most 100 ms, which would give a leftover poll the chance to
    // show up in the count.
    QApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(provider.requests().size(), polls);
    EXPECT_EQ(count_files(courseware() / "media", "video_"), 0u);
    EXPECT_EQ(status_text(window->media_status_label), "已取消");
}

TEST_F(HonestWindowTest, StyleWhoseFeaturesAreNotNumbersEndsInTheErrorPath) {
    // scripts/setup installs eSpeak NG: a machine without it is set up wrongly, not a reason to
    // leave the failure path of a style untested.
    ASSERT_TRUE(speech::TTS_AVAILABLE()) << "no speech engine: run scripts/setup";
    // Valid JSON with a string where a number belongs: parsing succeeds, and the trouble appears
    // when the value is used.
    const auto style = base.write("我的课件/speech/styles/怪声/features.json", R"({"pitch_mean": "high"})");
    create_window();
    // The style was written to the folder before this call, which makes it selectable by its
    // folder name. It is accepted here, and the failure is expected from generate_voice.
    window->load_custom_voice_styles();
    window->set_voice_style_var("怪声");
    window->text_input->setPlainText("同学们好");
    window->generate_voice();
    wait_idle(JobTab::media);
    EXPECT_EQ(status_text(window->media_status_label), "语音生成失败");
    EXPECT_EQ(text_colour(window->media_status_label), "red");
    ASSERT_NE(platform->last_message(), nullptr);
    EXPECT_EQ(platform->last_message()->title, "错误");
    EXPECT_TRUE(platform->last_message()->text.startsWith("语音生成失败:\n"));
    EXPECT_NE(window->media_progress->maximum(), 0);

    // The same features in a style file are refused when loaded, naming the field.
    platform->file_answers = {QString::fromStdString(path_to_utf8(style))};
    window->on_voice_style_selected("自定义风格文件");
    EXPECT_EQ(platform->last_message()->title, "错误");
    EXPECT_TRUE(platform->last_message()->text.contains("pitch_mean"));
    // A refused file must leave nothing half chosen: the selection is back at 温柔女声 and no features
    // are kept.
    EXPECT_EQ(window->voice_style_var(), "温柔女声");
    EXPECT_FALSE(window->current_features().has_value());
    EXPECT_TRUE(window->speak_btn->isEnabled());
}

TEST_F(HonestWindowTest, UnicodeWhiteSpaceCountsAsEmpty) {
    create_window();
    // U+3000 is the ideographic space a Chinese input method types and U+00A0 the no-break space.
    // Trimming ASCII blanks alone would leave both and send them as a prompt.
    for (const QString& blank : {QString::fromUtf8("\u3000"), QString::fromUtf8(" \u00A0\u3000\t")}) {
        window->ai_input->setText(blank);
        window->send_ai_message();
        EXPECT_TRUE(window->chat_display->toPlainText().isEmpty());
        EXPECT_FALSE(window->job_running(JobTab::chat));

        platform->messages.clear();
        window->text_input->setPlainText(blank);
        window->generate_image();
        ASSERT_EQ(platform->messages.size(), 1u);
        EXPECT_EQ(platform->messages.front().text, "请输入多模态生成提示词");

        window->web_prompt_input->setPlainText(blank);
        window->use_ai_for_web();
        EXPECT_EQ(platform->last_message()->text, "请在自定义提示词框中输入网页需求");
    }
    // Has to be checked here, because the video generated below does send requests.
    EXPECT_TRUE(provider.requests().empty());

    // The media folder and the video size lose their surrounding ideographic spaces.
    window->text_input->setPlainText(QString::fromUtf8("\u3000日出\u3000"));
    window->media_save_path_entry->setText(QString::fromUtf8("\u3000teach\u3000"));
    // A size made of white space counts as not given, so the request must carry 1280x720.
    window->video_size_var->setText(QString::fromUtf8("\u3000"));
    provider.set_polls_until_complete(1);
    window->generate_video();
    wait_idle(JobTab::media);
    EXPECT_EQ(status_text(window->media_status_label), "视频生成完成");
    EXPECT_EQ(count_files(courseware() / "teach", "video_"), 1u);
    // at(0) throws if no request was recorded, where an unchecked index would be undefined
    // behaviour.
    const auto created = provider.requests_to("/v1/videos").at(0).json();
    EXPECT_EQ(created["prompt"], "日出");
    EXPECT_EQ(created["size"], "1280x720");
}

TEST_F(HonestWindowTest, StandardButtonsAndDialogsAreInChinese) {
    // The box is not shown: setStandardButtons already creates the buttons with their texts. No
    // window is created either, so the translation must be in place for the application as a
    // whole.
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel);
    // startsWith leaves room for a shortcut after the word, such as (&Y).
    EXPECT_TRUE(box.button(QMessageBox::Yes)->text().startsWith("是"))
        << box.button(QMessageBox::Yes)->text().toStdString();
    EXPECT_TRUE(box.button(QMessageBox::No)->text().startsWith("否"));
    EXPECT_TRUE(box.button(QMessageBox::Ok)->text().startsWith("确定"));
    EXPECT_TRUE(box.button(QMessageBox::Cancel)->text().startsWith("取消"));
}

TEST_F(HonestWindowTest, DownloadLinksComeFromTheSettingAndHideWithoutOne) {
    create_window();
    EXPECT_TRUE(window->download_links.empty()) << "no address, no link";
    // The links are built along with the window, so the old window goes before the configuration
    // changes and a new one is created afterwards.
    window.reset();

    base.write("config.ini", "[ABOUT]\ndownload_url = https://school.example/tavrin\nmirror_url =\n");
    // Writing the file is not enough: the loaded configuration is shared by the process and
    // changes when it is read again.
    load_config(app_paths());
    create_window();
    ASSERT_EQ(window->download_links.size(), 1u);
    EXPECT_EQ(window->download_links.front()->text(), "https://school.example/tavrin");
    emit window->download_links.front()->clicked();
    ASSERT_EQ(platform->opened_urls.size(), 1u);
    EXPECT_EQ(platform->opened_urls.front(), "https://school.example/tavrin");
    // Removing the file and loading again takes the address back out of the shared configuration,
    // so later tests find no link.
    fs::remove(base.path() / "config.ini");
    load_config(app_paths());
}

TEST_F(HonestWindowTest, StyleNameKeepsWhatWasTypedButWhatAFolderCannotHold) {
    const auto style = base.write("style.json", R"({"pitch_mean": 180, "speech_rate": 160})");
    create_window();
    // A style has to be loaded first, so that save_voice_style has features to write.
    platform->file_answers = {QString::fromStdString(path_to_utf8(style))};
    window->on_voice_style_selected("自定义风格文件");
    struct Case {
        QString typed;
        std::string folder;
        bool told;
    };
    // The first name keeps its inner space and brackets. The second loses the ideographic spaces
    // around it and the characters / : ?, so 三年级/一班:男声? becomes 三年级一班男声, and the teacher is told.
    const Case cases[] = {
        {"王老师 (温和版)", "王老师 (温和版)", false},
        {QString::fromUtf8("\u3000三年级/一班:男声?\u3000"), "三年级一班男声", true},
    };
    for (const auto& test : cases) {
        platform->text_answers = {test.typed};
        window->save_voice_style();
        EXPECT_TRUE(
            fs::exists(courseware() / "speech" / "styles" / path_from_utf8(test.folder) / "features.json"))
            << test.folder;
        const auto notice = window->notice_label()->text();
        EXPECT_TRUE(notice.contains("已保存")) << notice.toStdString();
        // Compared both ways: the remark must appear when characters were dropped and must be
        // absent when the name was kept as typed.
        EXPECT_EQ(notice.contains("不能用于文件夹名的字符已去掉"), test.told) << notice.toStdString();
    }
}

}  // namespace
}  // namespace tavrin::testing
