/*
 * Checks how custom voice styles are named, saved, listed and loaded, using real files in a
 * temporary folder. The save test reads back what was written byte for byte or as parsed JSON,
 * while the listing and loading tests write their input by hand so that broken files can sit
 * beside good ones. Expected names, statuses and messages are literals, so a change of wording or
 * layout shows up here. The last test pins the shape of the fixed reading text.
 */
#include "speech/custom_styles.h"

#include <gtest/gtest.h>

#include "speech/reading_text.h"
#include "support/temp_dir.h"

namespace tavrin::speech {
namespace {

// Only the last component decides, with no fallback to an earlier one: "x/.." gives nothing rather
// than "x", and "/etc/" gives nothing because its last component is empty. Both kinds of slash
// separate, and trimming covers the ideographic space U+3000 as well as the ASCII one.
TEST(SafeStyleName, TrimsAndKeepsOnlyTheLastComponent) {
    struct Case {
        const char* raw;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"  老师A  ", "老师A"},   {"\u3000声音\u3000", "声音"}, {"../x", "x"},          {"a/b/c", "c"},
        {"..\\..\\evil", "evil"}, {"/etc/", std::nullopt},      {"..", std::nullopt},   {" . ", std::nullopt},
        {"", std::nullopt},       {"   ", std::nullopt},        {"x/..", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(safe_style_name(c.raw), c.expected);
    }
}

TEST(SaveVoiceStyle, WritesTheThreeFilesAndOverwritesFileByFile) {
    tavrin::testing::TempDir dir;
    // None of these three levels exists yet, so the save has to create the parents as well as the
    // style's own folder, non-ASCII names included.
    const auto styles = dir.path() / "我的课件" / "speech" / "styles";
    const auto sample = dir.write("temp_recording.wav", "RIFF sample bytes");
    const auto features =
        FeatureObject::parse(R"({"pitch_mean": 180.0, "speech_rate": 225, "备注": "老师"})");
    // Whole seconds plus 123456 microseconds give a fraction of exactly six digits. Only that
    // ending is checked below, so the test does not depend on how the whole seconds are rendered.
    const auto moment =
        std::chrono::system_clock::from_time_t(1742567400) + std::chrono::microseconds(123456);

    const auto saved = save_voice_style(styles, "老师A", features, sample, moment);
    ASSERT_TRUE(saved) << saved.error;
    EXPECT_EQ(saved.value->folder, styles / "老师A");
    EXPECT_TRUE(saved.value->sample_copied);
    // The exact text pins a two-space indent, unescaped Chinese, no final line break, and 180.0
    // staying a float while 225 stays an integer.
    EXPECT_EQ(tavrin::testing::read_file(styles / "老师A" / "features.json"),
              "{\n  \"pitch_mean\": 180.0,\n  \"speech_rate\": 225,\n  \"备注\": \"老师\"\n}");
    EXPECT_EQ(tavrin::testing::read_file(styles / "老师A" / "sample.wav"), "RIFF sample bytes");
    // The copy must carry over the source's modification time, which a plain
    // std::filesystem::copy_file does not promise.
    EXPECT_EQ(std::filesystem::last_write_time(styles / "老师A" / "sample.wav"),
              std::filesystem::last_write_time(sample));
    const auto info = FeatureObject::parse(tavrin::testing::read_file(styles / "老师A" / "style_info.json"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    // This order is not alphabetical, so it holds only if both the writer and FeatureObject keep
    // keys in insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "features", "created_at", "sample_audio"}));
    EXPECT_EQ(info["name"], "老师A");
    EXPECT_EQ(info["features"], features);
    EXPECT_TRUE(info["created_at"].get<std::string>().ends_with(".123456"));
    EXPECT_EQ(info["sample_audio"], "sample.wav");

    // A second save without audio keeps the earlier sample and says it copied none.
    const auto again = save_voice_style(styles, "老师A", FeatureObject::parse(R"({"pitch_mean": 120})"),
                                        std::nullopt, std::chrono::system_clock::from_time_t(1742567400));
    ASSERT_TRUE(again) << again.error;
    EXPECT_FALSE(again.value->sample_copied);
    EXPECT_TRUE(std::filesystem::exists(styles / "老师A" / "sample.wav"));
    const auto second_info =
        FeatureObject::parse(tavrin::testing::read_file(styles / "老师A" / "style_info.json"));
    // The field describes this save and not the folder: it is null although sample.wav from the
    // first save is still there.
    EXPECT_TRUE(second_info["sample_audio"].is_null());
    // 19 characters are a date of 10, one separator and a time of 8.
    EXPECT_EQ(second_info["created_at"].get<std::string>().size(), 19u) << "no fraction when it is zero";
}

// Of the five entries only one is listed. A folder without features, one with broken JSON, one
// whose features are an array, and a loose file are skipped without spoiling the rest.
TEST(LoadCustomVoiceStyles, ListsFoldersWithReadableFeaturesOnly) {
    tavrin::testing::TempDir dir;
    const auto styles = dir.path() / "styles";
    dir.write("styles/好/features.json", R"({"pitch_mean": 120})");
    dir.write("styles/没有特征/style_info.json", "{}");
    dir.write("styles/坏的/features.json", "{not json");
    dir.write("styles/数组/features.json", "[1, 2]");
    dir.write("styles/file.json", "{}");
    const auto loaded = load_custom_voice_styles(styles);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].first, "好");
    EXPECT_EQ(loaded[0].second.voice, "zh-CN-XiaoxiaoNeural");
    EXPECT_EQ(loaded[0].second.rate, "+0%");
    EXPECT_EQ(loaded[0].second.pitch, "+0Hz");
    // The listed entry has a neutral +0Hz, yet choosing it by name gives -10Hz: the shift from
    // pitch_mean 120 is made when the voice is chosen and is not stored in the entry's pitch.
    EXPECT_EQ(choose_voice("好", loaded, std::nullopt, SpeechUse::save_file).pitch, "-10Hz");
    EXPECT_TRUE(load_custom_voice_styles(dir.path() / "missing").empty());
}

TEST(LoadStyleFile, UnderstandsItsThreeShapes) {
    tavrin::testing::TempDir dir;
    struct Case {
        const char* file;
        const char* content;
        StyleFile::Status status;
        const char* name;
        const char* pitch_mean;  // expected features' pitch_mean as JSON text
    };
    // A flat object needs pitch_mean to count as features, so plain.json has none. Under a key, a
    // non-empty object counts and is then validated, which is why neither.json is invalid while
    // empty.json merely has no features. In style_info.json the key "features" becomes the name,
    // not the "name" value "x". A list yields its first entry with both a name and features. The
    // limits 50 and 600 are themselves allowed.
    const Case cases[] = {
        {"features.json", R"({"pitch_mean": 180, "speech_rate": 225})", StyleFile::Status::loaded, "features",
         "180"},
        {"t.json", R"({"老师A": {"pitch_mean": 180}})", StyleFile::Status::loaded, "老师A", "180"},
        {"style_info.json", R"({"name": "x", "features": {"pitch_mean": 130}, "created_at": "t"})",
         StyleFile::Status::loaded, "features", "130"},
        {"list.json", R"([1, {"name": "a"}, {"name": "乙", "features": {"pitch_mean": 160}}])",
         StyleFile::Status::loaded, "乙", "160"},
        {"list2.json", R"([{"name": "a"}, {"features": {}}])", StyleFile::Status::no_features, "", ""},
        {"plain.json", R"({"speech_rate": 100})", StyleFile::Status::no_features, "", ""},
        {"empty.json", R"({"x": {}})", StyleFile::Status::no_features, "", ""},
        {"number.json", "42", StyleFile::Status::no_features, "", ""},
        {"broken.json", "{\"pitch_mean\": ", StyleFile::Status::invalid_json, "", ""},
        // Features that no voice can speak with are refused, whatever the file's shape.
        {"word.json", R"({"pitch_mean": "high", "speech_rate": 150})", StyleFile::Status::invalid_features,
         "", ""},
        {"range.json", R"({"a": {"pitch_mean": 5000}})", StyleFile::Status::invalid_features, "", ""},
        {"rate.json", R"({"a": {"pitch_mean": 150, "speech_rate": 0}})", StyleFile::Status::invalid_features,
         "", ""},
        {"flag.json", R"({"a": {"speech_rate": true}})", StyleFile::Status::invalid_features, "", ""},
        {"other.json", R"({"a": {"energy_std": -1, "pitch_mean": 150}})", StyleFile::Status::invalid_features,
         "", ""},
        {"neither.json", R"({"a": {"pitch_std": 3}})", StyleFile::Status::invalid_features, "", ""},
        {"edges.json", R"({"a": {"pitch_mean": 50, "speech_rate": 600, "voice": "x"}})",
         StyleFile::Status::loaded, "a", "50"},
        {"latin1.json", "{\"n\xe9\": 1}", StyleFile::Status::invalid_json, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto loaded = load_style_file(dir.write(c.file, c.content));
        EXPECT_EQ(loaded.status, c.status);
        // The name and pitch_mean columns are blank for refused rows, so only the status can be
        // compared.
        if (c.status != StyleFile::Status::loaded) continue;
        EXPECT_EQ(loaded.name, c.name);
        // Comparing the dumped text also checks the number's type: 180.0 would dump differently
        // from 180.
        EXPECT_EQ(loaded.features["pitch_mean"].dump(), c.pitch_mean);
    }
    // A file that cannot be read has its own status, apart from one that is read but does not
    // parse.
    EXPECT_EQ(load_style_file(dir.path() / "missing.json").status, StyleFile::Status::failed);
}

// The offending value is quoted as JSON, so a string keeps its quotation marks in the message. An
// empty result means the features are acceptable.
TEST(StyleFeatures, TheRefusalNamesTheFieldAndWhatWasFound) {
    const auto problem = style_features_problem(FeatureObject::parse(R"({"pitch_mean": "high"})"));
    EXPECT_EQ(problem, "pitch_mean（平均音高（Hz））应为 50 到 600 之间的数字，文件中是 \"high\"");
    EXPECT_EQ(style_features_problem(FeatureObject::parse(R"({"pitch_mean": 180, "speech_rate": 225})")), "");
}

TEST(ReferenceReadingText, HasSixteenLinesAndNoFinalLineBreak) {
    const auto text = REFERENCE_READING_TEXT();
    // 15 breaks separate 16 lines; a final line break would make it 16.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
    EXPECT_TRUE(text.starts_with("😊 欢快地：\n「今天天气真是太好了！"));
    EXPECT_TRUE(text.ends_with("您也可以朗读自己准备的内容，只要包含多种语调和语速变化即可。"));
}

}  // namespace
}  // namespace tavrin::speech
