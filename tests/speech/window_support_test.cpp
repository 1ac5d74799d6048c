/*
 * These tests cover the helpers between a speech window and the voice code: building a request,
 * deciding which features apply to a style, and wording the messages shown to the user.
 */
#include "speech/window_support.h"

#include <gtest/gtest.h>

namespace tavrin::speech {
namespace {

TEST(WindowSpeechRequest, TrimsTheTextAndChoosesByUse) {
    CustomVoiceStyles custom;
    custom.emplace_back("老师A", custom_style_record(FeatureObject::parse(R"({"pitch_mean": 120})")));
    // Saving finds the custom style, whose mean of 120 gives (120 - 150) / 3 = -10Hz.
    const auto saving =
        window_speech_request("  你好 \n", "老师A", custom, std::nullopt, SpeechUse::save_file);
    EXPECT_EQ(saving.text, "你好");
    EXPECT_EQ(saving.voice, "zh-CN-XiaoxiaoNeural");
    EXPECT_EQ(saving.pitch, "-10Hz");
    // Reading aloud leaves the custom style out, so the same name gets the +5Hz of the fallback
    // style.
    const auto reading = window_speech_request("你好", "老师A", custom, std::nullopt, SpeechUse::read_aloud);
    EXPECT_EQ(reading.pitch, "+5Hz");
}

TEST(FeaturesForVoice, AStyleFileNeverChangesABuiltInVoice) {
    const auto features = FeatureObject::parse(R"({"pitch_mean": 180})");
    for (const auto& style : VOICE_STYLES) {
        SCOPED_TRACE(std::string(style.name));
        EXPECT_FALSE(features_for_voice(style.name, features, FeaturesSource::style_file));
        // Features measured from the teacher's own voice shape every voice.
        EXPECT_EQ(features_for_voice(style.name, features, FeaturesSource::extracted), features);
    }
    // The entry for a loaded file is the one style here that takes features from a style file.
    EXPECT_EQ(features_for_voice(LOADED_STYLE_NAME, features, FeaturesSource::style_file), features);
}

TEST(FeaturesLabelText, RoundsHalvesToEven) {
    struct Case {
        double pitch;
        long long rate;
        const char* expected;
    };
    // 180.5 and 181.5 are exact in binary, so they are true ties: one goes down to 180 and the
    // other up to 182.
    const Case cases[] = {
        {180.4, 225, "特征提取成功! 音高180Hz 语速225字/分"},
        {180.5, 90, "特征提取成功! 音高180Hz 语速90字/分"},
        {181.5, 0, "特征提取成功! 音高182Hz 语速0字/分"},
        {2.27, 150, "特征提取成功! 音高2Hz 语速150字/分"},
    };
    for (const auto& c : cases) {
        VoiceFeatures features;
        features.pitch_mean = c.pitch;
        features.speech_rate = c.rate;
        EXPECT_EQ(features_label_text(features), c.expected);
    }
}

TEST(TtsMissingText, NamesTheComponentAndItsInstallCommand) {
    EXPECT_TRUE(tts_missing_text().ends_with("未安装"));
    EXPECT_NE(tts_missing_text_with_install_command().find("\n请运行: "), std::string::npos);
}

}  // namespace
}  // namespace tavrin::speech
