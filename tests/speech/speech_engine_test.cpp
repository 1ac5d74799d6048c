/*
 * Checks how text becomes MP3 by two routes, a local synthesizer and an HTTP service played by a
 * fake, and how the bytes then get a file name of their own. Configuration decides between the
 * engines and falls back to the local one, with a warning, when the neural settings are unusable.
 * Local speech is judged by its decoded length, while the neural tests compare the exact request
 * and look for the key in error messages. The storage tests reuse one timestamp on purpose, so
 * that the names collide.
 */
#include "speech/speech_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "fake_speech_service.h"
#include "speech/audio_file.h"
#include "speech/local_speech_engine.h"
#include "speech/mp3_encoder.h"
#include "speech/neural_speech_engine.h"
#include "speech/speech_output.h"
#include "support/temp_dir.h"

namespace tavrin::speech {
namespace {

// EXPECT_TRUE records a failure but doesn't stop the test, so a null pointer can come back;
// callers assert on it before use.
std::shared_ptr<SpeechEngine> local_engine() {
    auto engine = make_local_speech_engine();
    EXPECT_TRUE(engine) << engine.error;
    return engine ? *engine.value : nullptr;
}

// Undecodable audio is recorded as a failure and counted as 0 seconds, so a comparison that
// happens to accept 0 still can't make the test pass.
double spoken_seconds(const std::string& mp3) {
    const auto audio = decode_audio(mp3);
    EXPECT_TRUE(audio) << audio.error;
    return audio ? audio.value->seconds() : 0;
}

TEST(LocalSpeechEngine, SpeaksChineseAsMp3OfPlausibleLength) {
    auto engine = local_engine();
    ASSERT_TRUE(engine);
    const std::string text =
        "今天天气真是太好了！阳光明媚，微风轻拂，鸟儿在枝头欢快地歌唱。";  // 27 syllables
    const auto normal = engine->synthesize({text, "zh-CN-XiaoxiaoNeural", "+0%", "+0Hz"});
    ASSERT_TRUE(normal) << normal.error;
    const double seconds = spoken_seconds(*normal.value);
    // Mandarin runs at three to six syllables a second.
    EXPECT_GT(seconds, 27 / 8.0);
    EXPECT_LT(seconds, 27 / 2.0);

    const auto fast = engine->synthesize({text, "zh-CN-XiaoxiaoNeural", "+50%", "+0Hz"});
    const auto slow = engine->synthesize({text, "zh-CN-XiaoxiaoNeural", "-30%", "+0Hz"});
    ASSERT_TRUE(fast && slow);
    // Exact scaling would give about 0.67 of the length at +50% and 1.43 at -30%. The looser
    // factors only require a clear change in the right direction.
    EXPECT_LT(spoken_seconds(*fast.value), seconds * 0.85);
    EXPECT_GT(spoken_seconds(*slow.value), seconds * 1.15);
}

TEST(LocalSpeechEngine, SurvivesMarkupEmojiAndControlCharacters) {
    auto engine = local_engine();
    ASSERT_TRUE(engine);
    // Markup in the input is text to be spoken, not instructions. The last string starts with
    // bytes that are not valid UTF-8, and the space after \x7f ends the escape, which would
    // otherwise take in the b as another hex digit.
    const char* texts[] = {"<speak>&amp; \"引号\" 'x' </prosody>", "你好😊🚀世界", "a\x01\x02\x7f b",
                           "\xff\xfe 你好"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto mp3 = engine->synthesize({text, "zh-CN-YunxiNeural", "+0%", "+0Hz"});
        ASSERT_TRUE(mp3) << mp3.error;
        EXPECT_GT(spoken_seconds(*mp3.value), 0.2);
    }
    // Blank text has nothing to speak and must fail instead of yielding an empty MP3.
    EXPECT_FALSE(engine->synthesize({"  \n ", "zh-CN-YunxiNeural", "+0%", "+0Hz"}));
}

TEST(LocalSpeechEngine, RunsSeveralSynthesesAtOnce) {
    auto engine = local_engine();
    ASSERT_TRUE(engine);
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i) {
        // All threads share one engine object, so this covers concurrent calls on the same
        // instance. Capturing by reference works because the threads are joined before the locals
        // go away.
        threads.emplace_back([&] {
            if (engine->synthesize({"多个线程同时合成语音", "zh-CN-YunjianNeural", "+0%", "+0Hz"}))
                ++succeeded;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), 4);
}

TEST(EspeakVoiceFor, MapsVoicesRatesAndPitches) {
    struct Case {
        const char* voice;
        const char* rate;
        const char* pitch;
        const char* name;
        int speed;
        int pitch_setting;
    };
    // Speed is 175 scaled by the percentage, rounded and kept within 80 to 450: +10% gives 192.5,
    // so 193; -15% gives 148.75, so 149; -100% would give 0 and stops at 80; +500% would give 1050
    // and stops at 450. Pitch starts at 50 for most voices here and stays within 0 to 100. The two
    // voices that share +f5 end up higher than 50 plus the hertz. Unknown voices and unreadable
    // values fall back to the defaults.
    const Case cases[] = {
        {"zh-CN-XiaoxiaoNeural", "+0%", "+0Hz", "cmn-latn-pinyin+f2", 175, 50},
        {"zh-CN-XiaoyiNeural", "+0%", "+0Hz", "cmn-latn-pinyin+f4", 175, 50},
        {"zh-CN-YunxiNeural", "+10%", "-5Hz", "cmn-latn-pinyin+m3", 193, 45},
        {"zh-CN-YunjianNeural", "-100%", "+0Hz", "cmn-latn-pinyin+m1", 80, 50},
        {"zh-CN-YunyangNeural", "+500%", "+0Hz", "cmn-latn-pinyin+m2", 450, 50},
        {"zh-CN-YunxiaNeural", "-15%", "+10Hz", "cmn-latn-pinyin+f5", 149, 72},
        {"zh-CN-YunyiNeural", "+20%", "+20Hz", "cmn-latn-pinyin+f5", 210, 76},
        {"en-US-Unknown", "fast", "high", "cmn-latn-pinyin+f2", 175, 50},
        {"zh-CN-XiaoxiaoNeural", "+0%", "+142Hz", "cmn-latn-pinyin+f2", 175, 100},
        {"zh-CN-XiaoxiaoNeural", "+0%", "-500Hz", "cmn-latn-pinyin+f2", 175, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.voice) + " " + c.rate + " " + c.pitch);
        const auto voice = espeak_voice_for(c.voice, c.rate, c.pitch);
        EXPECT_EQ(voice.name, c.name);
        EXPECT_EQ(voice.rate, c.speed);
        EXPECT_EQ(voice.pitch, c.pitch_setting);
    }
}

TEST(SpeechEngineSettings, ChoosesTheEngineFromTheSpeechSection) {
    struct Case {
        const char* ini;
        SpeechEngineKind kind;
        bool warned;
    };
    // Neural needs a key and either a usable region or an http endpoint. When one is missing or
    // malformed the engine is local and a warning says so, while a configuration that never asks
    // for neural stays silent. The region becomes part of a host name, so one containing a dot or
    // slash is refused.
    const Case cases[] = {
        {"", SpeechEngineKind::local, false},
        {"[TEXT]\napi_key = x\n", SpeechEngineKind::local, false},
        {"[SPEECH]\nengine = local\n", SpeechEngineKind::local, false},
        {"[SPEECH]\nengine = Neural\napi_key = k\nregion = eastasia\n", SpeechEngineKind::neural, false},
        {"[SPEECH]\nengine = neural\napi_key = k\nendpoint = http://127.0.0.1:9/tts\n",
         SpeechEngineKind::neural, false},
        {"[SPEECH]\nengine = neural\nregion = eastasia\n", SpeechEngineKind::local, true},
        {"[SPEECH]\nengine = neural\napi_key = k\n", SpeechEngineKind::local, true},
        {"[SPEECH]\nengine = neural\napi_key = k\nregion = evil.example/x\n", SpeechEngineKind::local, true},
        {"[SPEECH]\nengine = neural\napi_key = k\nendpoint = file:///etc/passwd\n", SpeechEngineKind::local,
         true},
        {"[SPEECH]\nengine = robot\n", SpeechEngineKind::local, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        std::optional<IniDocument> document;
        // An empty string stands for having no configuration at all: the document stays unset
        // instead of being parsed as an empty file.
        if (*c.ini) document = parse_ini(c.ini, "config.ini").document;
        std::vector<std::string> warnings;
        const auto settings = speech_engine_settings(document, &warnings);
        EXPECT_EQ(settings.kind, c.kind);
        EXPECT_EQ(!warnings.empty(), c.warned);
        for (const auto& warning : warnings) EXPECT_EQ(warning.find("k\n"), std::string::npos);
    }
    const auto settings = speech_engine_settings(
        parse_ini("[SPEECH]\nengine = neural\napi_key = k\nregion = EastAsia\ntimeout = 5\n", "c").document);
    // The region was written as EastAsia; it is lowercased when it is placed in the host name.
    EXPECT_EQ(neural_endpoint(settings), "https://eastasia.tts.speech.microsoft.com/cognitiveservices/v1");
    EXPECT_EQ(settings.timeout_seconds, 5);
}

class NeuralSpeechEngineTest : public ::testing::Test {
  protected:
    // Each call builds a new engine aimed at the same fake service, so the answer can be scripted
    // in advance and the recorded requests read afterwards.
    std::shared_ptr<SpeechEngine> engine(long timeout_seconds = 10) {
        SpeechEngineSettings settings;
        settings.kind = SpeechEngineKind::neural;
        settings.api_key = "secret-key-1234";
        settings.endpoint = service.endpoint();
        settings.timeout_seconds = timeout_seconds;
        return make_neural_speech_engine(settings);
    }
    static std::string some_mp3() { return *encode_mp3(std::vector<std::int16_t>(22050, 1000), 22050).value; }
    testing::FakeSpeechService service;
};

TEST_F(NeuralSpeechEngineTest, PostsSsmlWithTheVoiceAndProsodyAndReturnsTheMp3) {
    const auto mp3 = some_mp3();
    service.answer_mp3(mp3);
    const auto result =
        engine()->synthesize({"A & B <c> \"d\" 'e' 😊 你好", "zh-CN-YunxiNeural", "+10%", "-5Hz"});
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(*result.value, mp3);

    const auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    const auto& request = received.front();
    EXPECT_EQ(request.headers.at("Ocp-Apim-Subscription-Key"), "secret-key-1234");
    EXPECT_EQ(request.headers.at("Content-Type"), "application/ssml+xml");
    EXPECT_EQ(request.headers.at("X-Microsoft-OutputFormat"), "audio-24khz-48kbitrate-mono-mp3");
    EXPECT_TRUE(request.headers.contains("User-Agent"));
    // The body is compared in full. All five XML special characters are escaped, while the emoji
    // and Chinese characters travel as plain UTF-8.
    EXPECT_EQ(request.body,
              "<speak version=\"1.0\" xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"zh-CN\">"
              "<voice name=\"zh-CN-YunxiNeural\"><prosody rate=\"+10%\" pitch=\"-5Hz\">"
              "A &amp; B &lt;c&gt; &quot;d&quot; &apos;e&apos; 😊 你好</prosody></voice></speak>");
}

TEST_F(NeuralSpeechEngineTest, ReportsServiceFailuresWithoutTheKey) {
    struct Case {
        const char* label;
        std::function<void(testing::FakeSpeechService&)> script;
        const char* expected_part;
    };
    const Case cases[] = {
        {"401", [](auto& s) { s.answer_status(401, "Unauthorized"); }, "HTTP 401"},
        {"429", [](auto& s) { s.answer_status(429); }, "HTTP 429"},
        {"500", [](auto& s) { s.answer_status(500, "secret-key-1234"); }, "HTTP 500"},
        {"garbage", [](auto& s) { s.answer_garbage(); }, "不是 MP3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.script(service);
        const auto result = engine()->synthesize({"你好", "zh-CN-XiaoxiaoNeural", "+0%", "+0Hz"});
        ASSERT_FALSE(result);
        EXPECT_NE(result.error.find(c.expected_part), std::string::npos) << result.error;
        EXPECT_EQ(result.error.find("secret-key-1234"), std::string::npos);
    }
}

TEST_F(NeuralSpeechEngineTest, GivesUpOnAServiceThatNeverAnswers) {
    service.never_answer();
    // One second instead of the helper's default of ten, because the test has to wait for the
    // timeout to run out.
    const auto result = engine(1)->synthesize({"你好", "zh-CN-XiaoxiaoNeural", "+0%", "+0Hz"});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error.find("没有应答"), std::string::npos) << result.error;
}

TEST_F(NeuralSpeechEngineTest, AFailedSynthesisLeavesNothingInTheSpeechFolder) {
    tavrin::testing::TempDir dir;
    service.answer_status(429);
    const auto saved = save_speech_file(*engine(), {"你好", "zh-CN-XiaoxiaoNeural", "+0%", "+0Hz"},
                                        dir.path() / "speech", "tts", "20250101_120000");
    EXPECT_FALSE(saved);
    std::error_code error;
    // Either no folder or an empty one is acceptable. The exists() test must come first, since
    // is_empty() throws for a path that isn't there.
    EXPECT_TRUE(!std::filesystem::exists(dir.path() / "speech", error) ||
                std::filesystem::is_empty(dir.path() / "speech"));
}

TEST(SaveSpeechFile, FilesOfTheSameSecondNeverOverwriteEachOther) {
    tavrin::testing::TempDir dir;
    const auto folder = dir.path() / "deep" / "speech";
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 3; ++i) {
        // Neither "deep" nor "speech" exists on the first pass, so storing has to create the whole
        // chain of folders.
        const auto saved =
            store_speech_bytes("ID3 file " + std::to_string(i), folder, "tts", "20250321_143000");
        ASSERT_TRUE(saved) << saved.error;
        paths.push_back(*saved.value);
    }
    // The first file keeps the plain name; later ones count up from _1. The contents checked below
    // show that a new file didn't replace an earlier one.
    EXPECT_EQ(paths[0].filename(), "tts_20250321_143000.mp3");
    EXPECT_EQ(paths[1].filename(), "tts_20250321_143000_1.mp3");
    EXPECT_EQ(paths[2].filename(), "tts_20250321_143000_2.mp3");
    EXPECT_EQ(tavrin::testing::read_file(paths[0]), "ID3 file 0");
    EXPECT_EQ(tavrin::testing::read_file(paths[2]), "ID3 file 2");
    // Nothing else (no temporary files) remains.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 3);
}

TEST(SaveSpeechFile, ConcurrentSavesGetDistinctFiles) {
    tavrin::testing::TempDir dir;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::set<std::filesystem::path> names;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const auto saved =
                store_speech_bytes("ID3" + std::to_string(i), dir.path(), "voice", "20250321_143000");
            std::lock_guard lock(mutex);
            if (saved) names.insert(*saved.value);
        });
    }
    for (auto& thread : threads) thread.join();
    // A failed save adds no name and a shared name is stored once, so eight entries prove both
    // that each save succeeded and that no two got the same file.
    EXPECT_EQ(names.size(), 8u);
}

TEST(FileTimestamp, UsesLocalTimeInTheFileNameForm) {
    const auto text = name_timestamp(std::chrono::system_clock::now());
    // Eight date digits, an underscore and six time digits make 15 characters, as in
    // 20250321_143000, with the underscore at index 8.
    ASSERT_EQ(text.size(), 15u);
    EXPECT_EQ(text[8], '_');
}

}  // namespace
}  // namespace tavrin::speech
