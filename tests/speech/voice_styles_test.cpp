/*
 * These tests pin how measured voice features become the rate and pitch strings of a speech
 * request, and how a style name, custom styles and current features together select a voice. Table
 * rows hold the features as JSON text, which the loops parse before calling the code under test.
 * Saving a file consults the custom styles, while reading aloud leaves them out. The last test
 * fixes the order of the style names on offer.
 */
#include "speech/voice_styles.h"

#include <gtest/gtest.h>

namespace tavrin::speech {
namespace {

struct RatePitchCase {
    const char* features;
    const char* rate;
    const char* pitch;
};

// The rows agree with pitch = (mean - 150) / 3 and rate = (speech_rate - 150) / 7.5, cut toward
// zero. A mean of 155 gives 1.67 and so +1Hz, and 145 gives -1.67 and so -1Hz, where rounding down
// would give -2Hz. A missing value counts as no change, and zero carries a plus sign.
TEST(FeaturesToRatePitch, FollowsTheFormulaWithTruncationTowardZero) {
    const RatePitchCase cases[] = {
        {R"({"pitch_mean": 180})", "+0%", "+10Hz"},
        {R"({"pitch_mean": 155})", "+0%", "+1Hz"},
        {R"({"pitch_mean": 149})", "+0%", "+0Hz"},
        {R"({"pitch_mean": 145})", "+0%", "-1Hz"},
        {R"({"pitch_mean": 120})", "+0%", "-10Hz"},
        {R"({"speech_rate": 225})", "+10%", "+0Hz"},
        {R"({"speech_rate": 160})", "+1%", "+0Hz"},
        {R"({"speech_rate": 75})", "-10%", "+0Hz"},
        {R"({"speech_rate": 0})", "-20%", "+0Hz"},
        {R"({"speech_rate": 149})", "+0%", "+0Hz"},
        {R"({})", "+0%", "+0Hz"},
        {R"({"pitch_mean": 180.0, "speech_rate": 225})", "+10%", "+10Hz"},
        // Nothing clamps the result.
        {R"({"pitch_mean": 3150, "speech_rate": 15150})", "+2000%", "+1000Hz"},
        {R"({"pitch_mean": 1e30})", "+0%", "+333333333333333316505293553664Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.features);
        const auto result = features_to_rate_pitch(FeatureObject::parse(c.features));
        EXPECT_EQ(result.rate, c.rate);
        EXPECT_EQ(result.pitch, c.pitch);
    }
}

// A key that is present with a string or null must throw; only a missing key means no change.
TEST(FeaturesToRatePitch, RefusesValuesThatAreNotNumbers) {
    EXPECT_THROW(features_to_rate_pitch(FeatureObject::parse(R"({"pitch_mean": "high"})")),
                 std::invalid_argument);
    EXPECT_THROW(features_to_rate_pitch(FeatureObject::parse(R"({"speech_rate": null})")),
                 std::invalid_argument);
}

struct ChoiceCase {
    const char* label;
    const char* style;
    bool with_custom;                    // a custom style "我的声音" with pitch_mean 120
    std::optional<const char*> current;  // current features
    SpeechUse use;
    VoiceChoice expected;
};

// In the custom rows a mean of 120 yields -10Hz and the current mean of 180 would yield +10Hz, so
// the expected pitch shows which features were used. The missing speech_rate gives +0% there, not
// the -10% of the fallback style.
TEST(ChooseVoice, TakesTheStyleAndLetsFeaturesOverrideRateAndPitch) {
    const ChoiceCase cases[] = {
        {"built-in without features",
         "活力男声",
         false,
         std::nullopt,
         SpeechUse::read_aloud,
         {"zh-CN-YunxiNeural", "+10%", "-5Hz"}},
        {"current features override a built-in style",
         "活力男声",
         false,
         R"({"pitch_mean": 180, "speech_rate": 225})",
         SpeechUse::save_file,
         {"zh-CN-YunxiNeural", "+10%", "+10Hz"}},
        {"custom features win over current ones",
         "我的声音",
         true,
         R"({"pitch_mean": 180})",
         SpeechUse::save_file,
         {"zh-CN-XiaoxiaoNeural", "+0%", "-10Hz"}},
        {"custom style without current features",
         "我的声音",
         true,
         std::nullopt,
         SpeechUse::save_file,
         {"zh-CN-XiaoxiaoNeural", "+0%", "-10Hz"}},
        {"reading aloud ignores custom styles",
         "我的声音",
         true,
         std::nullopt,
         SpeechUse::read_aloud,
         {"zh-CN-XiaoxiaoNeural", "-10%", "+5Hz"}},
        {"a loaded style file speaks with the default voice",
         "自定义语音",
         false,
         R"({"pitch_mean": 180})",
         SpeechUse::save_file,
         {"zh-CN-XiaoxiaoNeural", "+0%", "+10Hz"}},
        {"unknown name falls back to 温柔女声",
         "不存在",
         false,
         std::nullopt,
         SpeechUse::save_file,
         {"zh-CN-XiaoxiaoNeural", "-10%", "+5Hz"}},
        {"客服客服",
         "客服客服",
         false,
         std::nullopt,
         SpeechUse::save_file,
         {"zh-CN-YunyangNeural", "+5%", "+0Hz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CustomVoiceStyles custom;
        if (c.with_custom)
            custom.emplace_back("我的声音",
                                custom_style_record(FeatureObject::parse(R"({"pitch_mean": 120})")));
        std::optional<FeatureObject> current;
        // Without features in the row, current stays nullopt, which is what lets a built-in style
        // keep its own rate and pitch.
        if (c.current) current = FeatureObject::parse(*c.current);
        EXPECT_EQ(choose_voice(c.style, custom, current, c.use), c.expected);
    }
}

// When saving, the custom record also replaces the voice: the default voice speaks at -10%, from
// (75 - 150) / 7.5.
TEST(ChooseVoice, ACustomStyleOfABuiltInNameReplacesItOnlyForSaving) {
    CustomVoiceStyles custom;
    custom.emplace_back("新闻播音", custom_style_record(FeatureObject::parse(R"({"speech_rate": 75})")));
    EXPECT_EQ(choose_voice("新闻播音", custom, std::nullopt, SpeechUse::save_file),
              (VoiceChoice{"zh-CN-XiaoxiaoNeural", "-10%", "+0Hz"}));
    EXPECT_EQ(choose_voice("新闻播音", custom, std::nullopt, SpeechUse::read_aloud),
              (VoiceChoice{"zh-CN-YunjianNeural", "+0%", "+0Hz"}));
}

TEST(VoiceStyleNames, ListsBuiltInsThenNewCustomNamesThenTheFileEntry) {
    CustomVoiceStyles custom;
    custom.emplace_back("老师A", custom_style_record(FeatureObject::object()));
    // This name equals a built-in one, so the expected list holds it once, in its built-in place.
    custom.emplace_back("温柔女声", custom_style_record(FeatureObject::object()));
    const std::vector<std::string> expected{"温柔女声", "活力男声", "新闻播音", "故事讲述",
                                            "客服客服", "童声活泼", "老师A",    "自定义风格文件"};
    EXPECT_EQ(voice_style_names(custom), expected);
}

}  // namespace
}  // namespace tavrin::speech
