// Recording with a scripted microphone, feature extraction, saving and loading voice styles,
// the localizer run with its log, and the folder helpers.
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include "app/paths.h"
#include "speech/audio_devices.h"
#include "speech/speech_engine.h"
#include "support/window_fixture.h"
#include "ui/theme.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// A microphone that delivers a 200 Hz tone with short pauses, one block at a time.
class ToneMicrophone final : public speech::AudioDevices {
  public:
    bool input_available() const override { return true; }
    OpenedInput open_default_input(const speech::CaptureFormat& format) override {
        // Each opening creates a new stream at the rate the caller asks for, so every recording
        // begins at sample zero of the tone.
        return {std::make_unique<Stream>(format.sample_rate), {}};
    }
    // Discards the audio and returns at once, so playback through this device takes no time and
    // needs no loudspeaker.
    std::string play(const speech::DecodedAudio&) override { return {}; }

  private:
    class Stream final : public speech::AudioInputStream {
      public:
        explicit Stream(int rate) : rate_(rate) {}
        std::string read(std::int16_t* samples, int frames) override {
            // Paces the capture a little so that a stop arrives between reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // The position advances with the loop but outlives it, so the next block continues the
            // wave where this one ended, whatever block size the caller uses.
            for (int i = 0; i < frames; ++i, ++position_) {
                // The cast comes before the division; dividing two integers would give whole
                // seconds only. At a rate of 16000, sample 8000 lies at t = 0.5.
                const double t = static_cast<double>(position_) / rate_;
                // Each half second starts with 0.35 s of tone followed by 0.15 s of silence: t =
                // 0.6 leaves 0.1 and is voiced, t = 0.9 leaves 0.4 and is silent.
                const bool voiced = std::fmod(t, 0.5) < 0.35;
                // The peak of 8000 stays well inside the 16-bit range of ±32767, so the cast
                // cannot overflow.
                samples[i] =
                    voiced ? static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 200 * t)) : 0;
            }
            return {};
        }

      private:
        int rate_;
        long long position_ = 0;
    };
};

class MediaToolsTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The working folder belongs to the whole process, so it is remembered before the change
        // and put back in TearDown; otherwise later tests would start in this test's folder.
        previous_directory = fs::current_path();
        // The recording is written to the working folder.
        fs::current_path(base.path());
        // Placed in the environment before create_window, so that the window is created with the
        // scripted microphone already in place.
        environment.audio_devices = std::make_shared<ToneMicrophone>();
        create_window();
    }
    void TearDown() override {
        WindowTest::TearDown();
        fs::current_path(previous_directory);
    }
    // Goes through UTF-8, which is what QString::fromStdString expects, so Chinese folder names
    // survive the conversion.
    QString path_text(const fs::path& path) const { return QString::fromStdString(path_to_utf8(path)); }

    fs::path previous_directory;
};

// Follows one chain in which each step needs the one before: the recording enables extraction,
// extraction yields the features, and only with features can a style be saved.
TEST_F(MediaToolsTest, RecordExtractSaveAndListAStyle) {
    window->toggle_recording();
    EXPECT_TRUE(window->is_recording());
    EXPECT_EQ(window->record_btn->text(), "停止录音");
    EXPECT_EQ(status_text(window->media_status_label), "正在录音...");
    EXPECT_EQ(ui::text_colour(window->media_status_label), "red");
    EXPECT_TRUE(window->text_input->toPlainText().startsWith("😊 欢快地："));
    // A read lasts at least 2 ms, so at most about 150 blocks fit into this pause. The length of
    // the recorded audio follows from the block size, not from these 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    window->toggle_recording();
    // The second toggle only requests the stop; the recording ends later, so the final texts may
    // be checked only after this wait.
    wait_for([&] { return !window->is_recording(); });
    EXPECT_EQ(window->record_btn->text(), "开始录音");
    EXPECT_EQ(status_text(window->media_status_label), "录音完成");
    EXPECT_TRUE(fs::exists(base.path() / "temp_recording.wav"));
    EXPECT_TRUE(window->extract_btn->isEnabled());

    window->extract_features();
    EXPECT_EQ(status_text(window->media_status_label), "正在提取特征...");
    // Waits for the interim text to go away rather than for success, so a failed extraction also
    // ends the wait and is reported by the assertion that follows.
    wait_for([&] { return status_text(window->media_status_label) != "正在提取特征..."; });
    ASSERT_EQ(status_text(window->media_status_label), "特征提取完成");
    EXPECT_TRUE(window->features_label->text().startsWith("特征提取成功! 音高"));
    EXPECT_TRUE(window->features_label->text().endsWith("字/分"));
    EXPECT_TRUE(window->save_style_btn->isEnabled());
    ASSERT_TRUE(window->current_features().has_value());

    // The spaces around the name are deliberate: the folder and the list entry checked below carry
    // the trimmed name.
    platform->text_answers = {QString("  老师A  ")};
    window->save_voice_style();
    const auto folder = courseware() / "speech" / "styles" / path_from_utf8("老师A");
    EXPECT_TRUE(fs::exists(folder / "features.json"));
    EXPECT_TRUE(fs::exists(folder / "sample.wav"));
    EXPECT_TRUE(fs::exists(folder / "style_info.json"));
    EXPECT_TRUE(window->notice_label()->text().startsWith("✅ 声音风格「老师A」已保存! 保存位置: "));
    const auto count = window->voice_combo->count();
    // Guards the index arithmetic below. The new style goes in front of the last entry: with 8
    // entries it is at index 6 and "自定义风格文件" stays at index 7.
    ASSERT_GE(count, 8);
    EXPECT_EQ(window->voice_combo->itemText(count - 2), "老师A");
    EXPECT_EQ(window->voice_combo->itemText(count - 1), "自定义风格文件");
    EXPECT_EQ(window->voice_style_var(), "温柔女声") << "the selection does not change";
}

TEST_F(MediaToolsTest, SavingWithoutFeaturesOrNameDoesNothing) {
    window->save_voice_style();
    ASSERT_NE(platform->last_message(), nullptr);
    EXPECT_EQ(platform->last_message()->text, "请先提取声音特征");
    // With no audio recorded or loaded, extraction is refused too. The two refusals have different
    // texts, so the message left by the first cannot satisfy this check.
    window->extract_features();
    EXPECT_EQ(platform->last_message()->text, "请先录制或加载音频");
}

TEST_F(MediaToolsTest, ExtractionOfAnUnreadableFileFails) {
    const auto file = base.write("broken.wav", "not audio");
    platform->file_answers = {path_text(file)};
    // Loading reports success by file name although the content is not audio; the fault only
    // surfaces when features are extracted.
    window->load_audio_file();
    EXPECT_EQ(status_text(window->media_status_label), "已加载: broken.wav");
    window->extract_features();
    wait_for([&] { return status_text(window->media_status_label) != "正在提取特征..."; });
    EXPECT_EQ(status_text(window->media_status_label), "特征提取失败");
    EXPECT_FALSE(window->current_features().has_value());
    EXPECT_FALSE(window->save_style_btn->isEnabled());
}

TEST_F(MediaToolsTest, StyleFilesLoadOrAreRefused) {
    struct Case {
        std::string content;
        QString title;  // of the box shown
        QString text;
        QString style;  // the style shown afterwards
    };
    // The first file maps a style name to its features and loads. The second is valid JSON but its
    // entry carries no features, and the third is not JSON at all, hence two different refusals.
    const Case cases[] = {
        {R"({"老师A": {"pitch_mean": 180}})", "", "", "自定义语音"},
        {R"([{"name": "x"}])", "警告", "无法解析风格文件格式", "温柔女声"},
        {"{not json", "错误", "JSON文件格式错误", "温柔女声"},
    };
    // The rounds share one window, so their order matters: the first leaves "自定义语音" selected, and
    // the second therefore shows that a refusal goes back to the default voice instead of keeping
    // the previous one.
    for (const auto& test : cases) {
        const auto file = base.write("style.json", test.content);
        platform->file_answers = {path_text(file)};
        // Cleared each round, so that the checks below see only the box raised by this file.
        platform->messages.clear();
        window->on_voice_style_selected("自定义风格文件");
        if (test.title.isEmpty()) {
            // A loaded style asks for no click: a notice, and the features row says so.
            EXPECT_TRUE(platform->messages.empty()) << test.content;
            EXPECT_TRUE(window->notice_label()->text().contains("已加载风格特征：老师A")) << test.content;
            EXPECT_TRUE(window->features_label->text().startsWith("已加载风格: 老师A")) << test.content;
        } else {
            ASSERT_NE(platform->last_message(), nullptr);
            EXPECT_EQ(platform->last_message()->title, test.title) << test.content;
            EXPECT_EQ(platform->last_message()->text, test.text) << test.content;
        }
        EXPECT_EQ(window->voice_style_var(), test.style) << test.content;
    }
    // Cancelling the dialog returns to the default style.
    window->on_voice_style_selected("自定义风格文件");
    EXPECT_EQ(window->voice_style_var(), "温柔女声");
}

TEST_F(MediaToolsTest, LocalizerConvertsALocalPageWithItsLog) {
    const auto page =
        base.write("page/index.html",
                   "<html><head><style>body{color:red}</style></head><body><p>你好</p></body></html>");
    window->web2local_url_var->setText(path_text(page));
    // Moves the page's style block into a file of its own, which is why data/style.css is expected
    // at the end.
    window->web2local_extract_inline_var->setChecked(true);
    window->run_web2local_conversion();
    EXPECT_FALSE(window->web2local_convert_btn->isEnabled());
    EXPECT_EQ(status_text(window->web2local_status_label), "网页转换中...");
    EXPECT_EQ(ui::text_colour(window->web2local_status_label), "orange");
    EXPECT_EQ(status_text(*window), "准备就绪") << "the page tab shows only its own news";
    // The button is disabled during the run and enabled again after success and failure alike, so
    // the wait says nothing about the outcome; the status line is checked for that.
    wait_for([&] { return window->web2local_convert_btn->isEnabled(); });
    EXPECT_EQ(status_text(window->web2local_status_label), "转换完成");
    const auto log = window->web2local_log_text->toPlainText();
    EXPECT_TRUE(log.contains("网页转换工具"));
    EXPECT_TRUE(log.contains("[输出] index.html"));
    EXPECT_TRUE(log.endsWith("✅ 转换完成！\n"));
    EXPECT_TRUE(fs::exists(courseware() / "localpage" / "index.html"));
    EXPECT_TRUE(fs::exists(courseware() / "localpage" / "data" / "style.css"));
}

TEST_F(MediaToolsTest, LocalizerFailureIsLoggedAndRefusalsWarn) {
    // A missing file is discovered during the run and ends up in the log, while the blank fields
    // further down are refused with a message box.
    window->web2local_url_var->setText(path_text(base.path() / "missing.html"));
    window->run_web2local_conversion();
    wait_for([&] { return window->web2local_convert_btn->isEnabled(); });
    EXPECT_EQ(status_text(window->web2local_status_label), "转换失败");
    EXPECT_TRUE(window->web2local_log_text->toPlainText().contains("❌ 错误: 文件不存在"));
    window->clear_web2local_log();
    EXPECT_TRUE(window->web2local_log_text->toPlainText().isEmpty());

    window->web2local_url_var->setText(" ");
    window->run_web2local_conversion();
    EXPECT_EQ(platform->last_message()->text, "请输入要转换的网址。");
    // An address is filled in so that the blank output folder is the only thing left to refuse.
    // The .invalid domain is reserved and never resolves, so no real site can be reached.
    window->web2local_url_var->setText("https://example.invalid/");
    window->web2local_output_var->setText("");
    window->run_web2local_conversion();
    EXPECT_EQ(platform->last_message()->text, "请选择输出目录。");
}

TEST_F(MediaToolsTest, FolderPickersKeepToTheCoursewareRoot) {
    fs::create_directories(courseware() / "teach" / "t1");
    fs::create_directories(base.path() / path_from_utf8("我的课件2"));
    struct Case {
        fs::path chosen;
        QString media;      // media field afterwards; empty: refused, unchanged
        QString localizer;  // localizer field afterwards
    };
    // The root itself becomes "." and a folder below it a relative path with forward slashes. The
    // third folder lies outside, but its name begins with the courseware name used in the refusal,
    // so comparing paths as plain text could wrongly accept it.
    const Case cases[] = {
        {courseware(), ".", "."},
        {courseware() / "teach" / "t1", "teach/t1", "teach/t1"},
        {base.path() / path_from_utf8("我的课件2"), "", path_text(base.path() / path_from_utf8("我的课件2"))},
    };
    for (const auto& test : cases) {
        // Gives the field a known value, so a refusal can be seen to leave it unchanged.
        window->media_save_path_entry->setText("media");
        platform->messages.clear();
        platform->folder_answers = {path_text(test.chosen)};
        window->select_media_save_path();
        if (test.media.isEmpty()) {
            EXPECT_EQ(window->media_save_path_var(), "media");
            ASSERT_EQ(platform->messages.size(), 1u);
            EXPECT_EQ(platform->messages.front().text, "请选择我的课件目录下的文件夹");
        } else {
            EXPECT_EQ(window->media_save_path_var(), test.media);
        }
        // The first dialog consumed its answer, so the same folder is supplied again. Unlike the
        // media field, the localizer accepts a folder outside the root and keeps its full path.
        platform->folder_answers = {path_text(test.chosen)};
        window->browse_web2local_output();
        EXPECT_EQ(window->web2local_output_var->text(), test.localizer);
    }
    // A cancelled dialog changes nothing.
    window->browse_web2local_output();
    EXPECT_EQ(window->web2local_output_var->text(), cases[2].localizer);
}

TEST_F(MediaToolsTest, FolderButtonsOpenCreateOrReport) {
    // A blank field falls back to the media folder, which exists once the button has been used.
    window->media_save_path_entry->setText("  ");
    window->open_media_folder();
    EXPECT_TRUE(fs::is_directory(courseware() / "media"));
    ASSERT_EQ(platform->opened_folders.size(), 1u);

    window->open_output_folder();
    EXPECT_EQ(status_text(*window), "已打开文件夹: " + path_text(courseware()));

    // A relative output folder is resolved against the courseware root. This button reports a
    // folder that does not exist and must not create it.
    window->web2local_output_var->setText("not_yet");
    window->open_web2local_output();
    EXPECT_EQ(platform->last_message()->text, "输出目录尚不存在: " + path_text(courseware() / "not_yet"));
    EXPECT_FALSE(fs::exists(courseware() / "not_yet"));

    platform->open_folder_failure = "no file manager";
    window->open_output_folder();
    EXPECT_EQ(platform->last_message()->title, "错误");
    EXPECT_EQ(platform->last_message()->text, "无法打开文件夹: no file manager");
}

TEST_F(MediaToolsTest, EmptyPromptsWarnBeforeAnyWork) {
    window->text_input->setPlainText("  ");
    // The three methods share one signature, so pointers to them fit in one list and each is held
    // to the same rule: exactly one warning for a prompt of spaces.
    for (auto method : {&ui::AIMediaGeneratorApp::generate_image, &ui::AIMediaGeneratorApp::generate_video,
                        &ui::AIMediaGeneratorApp::generate_voice}) {
        platform->messages.clear();
        ((*window).*method)();
        ASSERT_EQ(platform->messages.size(), 1u);
        EXPECT_EQ(platform->messages.front().text, "请输入多模态生成提示词");
    }
    window->speak_text();
    EXPECT_EQ(platform->last_message()->text, "请输入文字");
    // None of the refusals may touch the window's status line, which still shows its initial text.
    EXPECT_EQ(status_text(*window), "准备就绪");
}

}  // namespace
}  // namespace tavrin::testing

namespace tavrin::testing {
namespace {

TEST_F(MediaToolsTest, SpeechIsSavedAndReadAloud) {
    // scripts/setup installs the speech engine: without it the wiring cannot be checked.
    ASSERT_TRUE(speech::TTS_AVAILABLE()) << "no speech engine: run scripts/setup";
    window->text_input->setPlainText("同学们好");
    window->generate_voice();
    EXPECT_EQ(status_text(window->media_status_label), "正在生成语音...");
    wait_for([&] { return status_text(window->media_status_label) != "正在生成语音..."; });
    ASSERT_EQ(status_text(window->media_status_label), "语音保存完成");
    EXPECT_TRUE(platform->messages.empty()) << "a success asks for no click";
    EXPECT_TRUE(window->notice_label()->text().startsWith("✅ 语音文件已保存:\n"));
    bool found = false;
    for (const auto& entry : fs::directory_iterator(courseware() / "media")) {
        // Only the start of the name is tested, as the rest is not fixed: rfind with position 0
        // can match nowhere else, so "my_voice_1.wav" would not count.
        found = found || path_to_utf8(entry.path().filename()).rfind("voice_", 0) == 0;
    }
    EXPECT_TRUE(found);

    window->speak_text();
    EXPECT_EQ(status_text(window->media_status_label), "正在朗读...");
    wait_for([&] { return status_text(window->media_status_label) != "正在朗读..."; });
    EXPECT_EQ(status_text(window->media_status_label), "朗读完成");
}

}  // namespace
}  // namespace tavrin::testing
