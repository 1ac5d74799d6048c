/*
 * Exercises the speech routes over real HTTP, from request to reply and to the files left on disk.
 * The fixture starts a server with the local engine and a temporary folder for each test; a test
 * that needs another engine, limit or access rule stops that server first and starts its own. A
 * fixed clock makes the generated file names predictable and puts two requests in the same second.
 * Several tests check the disk as well as the reply, because a refused request must leave nothing
 * behind.
 */
#include "speech/routes.h"

#include <gtest/gtest.h>

#include "audio_fixtures.h"
#include "fake_speech_service.h"
#include "server/access.h"
#include "server/web_server.h"
#include "speech/audio_file.h"
#include "speech/mp3_encoder.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::speech {
namespace {

using tavrin::testing::http_call;
using tavrin::testing::http_get;
using tavrin::testing::http_post_json;
using tavrin::testing::HttpCall;

// Holds time still, so a test can compute the same name_timestamp as the route and look for that
// exact file.
class FixedClock final : public Clock {
  public:
    std::chrono::system_clock::time_point moment = std::chrono::system_clock::from_time_t(1742567400);
    std::chrono::system_clock::time_point now() const override { return moment; }
};

// The speech routes on a real listener, bound to 127.0.0.1 on a port the system picks.
class SpeechRoutesTest : public ::testing::Test {
  protected:
    // Builds a fresh router and listener around the given engine, which may be null. The fixture's
    // server must be stopped when this is called again within a test. ASSERT_TRUE leaves only this
    // helper, not the calling test.
    void start(std::shared_ptr<SpeechEngine> engine, server::ListenerLimits limits = {}) {
        server::RouteContext context;
        context.paths.base_dir = dir.path();
        context.templates_dir = dir.path() / "我的课件";
        context.web_dir = dir.path() / "web";
        auto router = std::make_shared<server::Router>();
        register_routes(*router, context, {std::move(engine), clock});
        server::WebServerOptions options;
        options.bind_address = "127.0.0.1";
        // Port 0 lets the system choose a free port, so parallel runs don't collide. url() asks
        // the server for the real number after it has started.
        options.http_port = 0;
        options.start_https = false;
        options.limits = limits;
        ASSERT_TRUE(server.start(router, options));
    }
    void SetUp() override {
        auto local = make_local_speech_engine();
        ASSERT_TRUE(local) << local.error;
        start(*local.value);
    }
    void TearDown() override { server.stop(); }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server.http_port()) + tavrin::testing::url_encode(path);
    }
    // parse() throws on a body that isn't JSON, which ends the test with a failure instead of
    // comparing against an empty value.
    static nlohmann::json json_of(const tavrin::testing::HttpReply& reply) {
        return nlohmann::json::parse(reply.body);
    }
    std::filesystem::path speech_folder() const { return dir.path() / "我的课件" / "speech"; }

    // Members are destroyed in reverse order, so the server goes before the clock and the folder
    // its routes use.
    tavrin::testing::TempDir dir;
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
    server::WebServer server;
};

TEST_F(SpeechRoutesTest, StylesListsTheBuiltInsThenReadableCustomStyles) {
    // Of the three custom folders only this one may be listed. The second has no features.json,
    // and the third gives pitch_mean as a string; both are skipped without failing the whole
    // request.
    dir.write("我的课件/speech/styles/老师A/features.json",
              R"({"pitch_mean": 120, "voice": "zh-CN-YunxiNeural"})");
    dir.write("我的课件/speech/styles/没有特征/style_info.json", "{}");
    dir.write("我的课件/speech/styles/坏的/features.json", R"({"pitch_mean": "high"})");
    const auto reply = http_get(url("/api/tts/styles"));
    ASSERT_EQ(reply.status, 200);
    const auto body = json_of(reply);
    EXPECT_EQ(body["success"], true);
    const auto& styles = body["styles"];
    // Six built-in styles plus the one readable custom style, which comes last at index 6.
    ASSERT_EQ(styles.size(), 7u);
    EXPECT_EQ(styles[0], (nlohmann::json{{"name", "温柔女声"},
                                         {"label", "温柔女声"},
                                         {"voice", "zh-CN-XiaoxiaoNeural"},
                                         {"rate", "-10%"},
                                         {"pitch", "+5Hz"},
                                         {"is_custom", false}}));
    EXPECT_EQ(styles[4]["name"], "客服客服");
    // The voice is taken from the features file. With no speech_rate stored the rate stays at +0%,
    // while a pitch_mean of 120 becomes -10Hz.
    EXPECT_EQ(styles[6], (nlohmann::json{{"name", "老师A"},
                                         {"label", "⭐ 老师A (自定义)"},
                                         {"voice", "zh-CN-YunxiNeural"},
                                         {"rate", "+0%"},
                                         {"pitch", "-10Hz"},
                                         {"is_custom", true}}));
    // The reply escapes every non-ASCII character.
    EXPECT_NE(reply.body.find("\\u6e29\\u67d4"), std::string::npos);
}

TEST_F(SpeechRoutesTest, GenerateAnswersWithAnMp3OfTheChineseText) {
    const auto reply =
        http_post_json(url("/api/tts/generate"), R"({"text": "同学们好，今天我们学习古诗。"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "audio/mpeg");
    EXPECT_TRUE(reply.header("content-disposition").starts_with("inline"));
    const auto audio = decode_audio(reply.body);
    ASSERT_TRUE(audio) << audio.error;
    // The text has 12 syllables, so these wide bounds accept from about 1.5 to 12 syllables a
    // second and still catch empty or runaway audio.
    EXPECT_GT(audio.value->seconds(), 1.0);
    EXPECT_LT(audio.value->seconds(), 8.0);

    const auto name = "tts_" + name_timestamp(clock->moment) + ".mp3";
    // The reply, the stored file and the later download must be the same bytes; the name is worked
    // out from the fixed clock.
    EXPECT_EQ(tavrin::testing::read_file(speech_folder() / name), reply.body);
    const auto again = http_get(url("/speech/" + name));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.header("content-type"), "audio/mpeg");
    EXPECT_EQ(again.body, reply.body);

    // A second request of the same second keeps the first file.
    const auto second = http_post_json(url("/api/tts/generate"), R"({"text": "第二段", "rate": "+20%"})");
    ASSERT_EQ(second.status, 200);
    // The clock hasn't moved, so the plain name is already taken and the new file gets the suffix
    // _1.
    EXPECT_TRUE(
        std::filesystem::exists(speech_folder() / ("tts_" + name_timestamp(clock->moment) + "_1.mp3")));
    EXPECT_EQ(tavrin::testing::read_file(speech_folder() / name), reply.body);
}

TEST_F(SpeechRoutesTest, GenerateRefusesBadRequests) {
    struct Case {
        const char* body;
        long status;
        const char* error;
    };
    // Two refusals are told apart. A body that is not a JSON object, an empty object or a text
    // that isn't a string is invalid data; an object with other fields but a missing, empty or
    // blank text gets the empty-text message.
    const Case cases[] = {
        {"", 400, "无效的请求数据"},
        {"not json", 400, "无效的请求数据"},
        {"{}", 400, "无效的请求数据"},
        {"[1]", 400, "无效的请求数据"},
        {R"({"text": 5})", 400, "无效的请求数据"},
        {R"({"voice": "x"})", 400, "文本内容不能为空"},
        {R"({"text": ""})", 400, "文本内容不能为空"},
        {R"({"text": "  \n "})", 400, "文本内容不能为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = http_post_json(url("/api/tts/generate"), c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(json_of(reply), (nlohmann::json{{"success", false}, {"error", c.error}}));
    }
    std::error_code error;
    // Even the folder must be absent, so the checks come before anything is created. The
    // error_code overload keeps exists() from throwing.
    EXPECT_FALSE(std::filesystem::exists(speech_folder(), error));
}

TEST_F(SpeechRoutesTest, WithoutAnEngineGenerateSaysSo) {
    server.stop();
    // A null engine is a supported setup: the server starts and the route answers with a JSON
    // error.
    start(nullptr);
    const auto reply = http_post_json(url("/api/tts/generate"), R"({"text": "你好"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(json_of(reply), (nlohmann::json{{"success", false}, {"error", "TTS服务未安装"}}));
}

TEST_F(SpeechRoutesTest, ATooLargeBodyAnswersInTheSpeechEnvelope) {
    server.stop();
    server::ListenerLimits limits;
    // The request below is 10 + 4096 + 2 = 4108 bytes, well over this limit.
    limits.body_limit = 1024;
    start(nullptr, limits);
    const auto reply =
        http_post_json(url("/api/tts/generate"), R"({"text": ")" + std::string(4096, 'a') + "\"}");
    // There is no engine here either, so a body that reached the generate handler would be
    // answered with 500. Getting 413 shows that the size limit is applied first, yet in the same
    // JSON shape as the other speech errors.
    EXPECT_EQ(reply.status, 413);
    const auto body = json_of(reply);
    EXPECT_EQ(body["success"], false);
    EXPECT_TRUE(body.contains("error"));
}

TEST_F(SpeechRoutesTest, GenerateWithTheNeuralEngineSendsTheDefaultVoiceAndReportsServiceFailures) {
    testing::FakeSpeechService service;
    SpeechEngineSettings settings;
    settings.kind = SpeechEngineKind::neural;
    settings.api_key = "route-key";
    settings.endpoint = service.endpoint();
    // The fixture already has a server running on the local engine; it must stop before the same
    // object is started with the neural one.
    server.stop();
    start(make_neural_speech_engine(settings));

    // One second of a constant sample value is enough, as the test compares bytes and doesn't
    // listen to the content.
    const auto mp3 = *encode_mp3(std::vector<std::int16_t>(22050, 500), 22050).value;
    service.answer_mp3(mp3);
    const auto reply = http_post_json(url("/api/tts/generate"), R"({"text": "你好 & <再见>"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, mp3);
    const auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    // The request named no voice, rate or pitch, so these are the route's defaults. The markup
    // characters in the text must arrive escaped, or they would break the SSML around them.
    EXPECT_NE(
        received[0].body.find("<voice name=\"zh-CN-XiaoxiaoNeural\"><prosody rate=\"+0%\" pitch=\"+0Hz\">"
                              "你好 &amp; &lt;再见&gt;</prosody>"),
        std::string::npos)
        << received[0].body;

    service.answer_status(401);
    const auto refused = http_post_json(url("/api/tts/generate"), R"({"text": "你好"})");
    // The service's 401 is not passed on as the status: the client sees a 500, and the code
    // appears only in the message. The API key must not show up anywhere in the body.
    EXPECT_EQ(refused.status, 500);
    const auto body = json_of(refused);
    EXPECT_EQ(body["success"], false);
    EXPECT_NE(body["error"].get<std::string>().find("HTTP 401"), std::string::npos);
    EXPECT_EQ(refused.body.find("route-key"), std::string::npos);
    // Only the first, complete file is in the speech folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(speech_folder()),
                            std::filesystem::directory_iterator()),
              1);
}

// One text holds the speech engine while it is read: a student's is kept to what a class reads
// aloud, the teacher's to what a lesson needs, and a megabyte of text is refused before any
// synthesis starts.
TEST_F(SpeechRoutesTest, TextsAreKeptToALengthWithAClearRefusal) {
    testing::FakeSpeechService service;
    SpeechEngineSettings settings;
    settings.kind = SpeechEngineKind::neural;
    settings.api_key = "route-key";
    settings.endpoint = service.endpoint();
    service.answer_mp3(*encode_mp3(std::vector<std::int16_t>(2205, 500), 22050).value);
    server.stop();
    // Set up by hand because start() offers neither access control nor a teacher port.
    server::RouteContext context;
    context.templates_dir = dir.path() / "我的课件";
    // 127.0.0.2 plays a student's phone.
    context.access = std::make_shared<server::AccessControl>(
        server::AccessOptions{{"127.0.0.2"}, dir.path() / "data"});
    auto router = std::make_shared<server::Router>();
    register_routes(*router, context, {make_neural_speech_engine(settings), clock});
    server::WebServerOptions options;
    options.bind_address = "127.0.0.1";
    options.http_port = 0;
    options.teacher_port = 0;
    options.start_https = false;
    ASSERT_TRUE(server.start(router, options));
    // The teacher speaks on the teacher's origin; a student has the classroom's.
    const auto teacher_url = "http://127.0.0.1:" + std::to_string(server.teacher_port()) + "/api/tts/generate";

    // Each of these characters takes three bytes in UTF-8, so a limit counted in bytes would
    // already refuse 2000 of them (6000 bytes).
    const auto text_of = [](std::size_t characters) {
        std::string text;
        for (std::size_t i = 0; i < characters; ++i) text += "读";
        return text;
    };
    struct Case {
        const char* who;
        std::size_t characters;
        long status;
        const char* error;
    };
    // The pairs sit on both sides of each limit, and 2001 characters is refused for one caller and
    // accepted for the other. The last case is about 3 MB of JSON and must still reach the length
    // check, giving 400 and not 413.
    const Case cases[] = {
        {"127.0.0.2", 2000, 200, ""},
        {"127.0.0.2", 2001, 400, "朗读文本过长（最多 2000 字）"},
        {"127.0.0.1", 2001, 200, ""},
        {"127.0.0.1", 20000, 200, ""},
        {"127.0.0.1", 20001, 400, "朗读文本过长（最多 20000 字）"},
        {"127.0.0.1", 1000000, 400, "朗读文本过长（最多 20000 字）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " " + std::to_string(c.characters));
        // Accepted cases add to the service's log, so a refusal is judged by the count not growing
        // from here.
        const auto before = service.received().size();
        HttpCall call;
        call.method = "POST";
        call.url = std::string(c.who) == "127.0.0.1" ? teacher_url : url("/api/tts/generate");
        call.headers = {"Content-Type: application/json"};
        call.body = nlohmann::json{{"text", text_of(c.characters)}}.dump();
        // The request is sent from this loopback address, which is how one machine can play both
        // callers.
        call.source_address = c.who;
        const auto reply = http_call(call);
        EXPECT_EQ(reply.status, c.status);
        // A successful reply carries MP3 bytes, which the JSON check below couldn't parse.
        if (c.status == 200) continue;
        EXPECT_EQ(json_of(reply), (nlohmann::json{{"success", false}, {"error", c.error}}));
        EXPECT_EQ(service.received().size(), before) << "nothing was read aloud";
    }
}

TEST_F(SpeechRoutesTest, SpeechFilesAreServedOnlyFromTheSpeechFolder) {
    dir.write("我的课件/speech/a.mp3", "ID3 bytes");
    dir.write("我的课件/secret.txt", "secret");
    dir.write("我的课件/speech/styles/x/features.json", "{}");
    // The link itself lies inside the speech folder and only its target is outside, so a check on
    // the requested name alone would let it through. The folder exists by now because a.mp3 was
    // written first.
    std::filesystem::create_symlink(dir.path() / "我的课件" / "secret.txt", speech_folder() / "link.txt");
    EXPECT_EQ(http_get(url("/speech/a.mp3")).body, "ID3 bytes");
    const char* missing[] = {"/speech/b.mp3", "/speech/..", "/speech/styles", "/speech/link.txt",
                             "/speech/..%2Fsecret.txt"};
    for (const char* path : missing) {
        SCOPED_TRACE(path);
        HttpCall call;
        // Built without url(), whose encoding could alter the %2F; the server has to receive the
        // escaped slash as written here.
        call.url = "http://127.0.0.1:" + std::to_string(server.http_port()) + path;
        const auto reply = http_call(call);
        EXPECT_EQ(reply.status, 404);
        // One of the paths contains this word too, so a 404 body that echoed the path would fail
        // as well as one that leaked the file.
        EXPECT_EQ(reply.body.find("secret"), std::string::npos);
    }
}

TEST_F(SpeechRoutesTest, ExtractMeasuresAnUploadAndKeepsIt) {
    testing::Signal signal;
    // Three tones of 180 Hz with gaps between them give the measurement both a steady pitch and
    // pauses.
    signal.tone(180, 0.5).silence(0.3).tone(180, 0.5).silence(0.3).tone(180, 0.5);
    const auto audio = dir.path() / "voice.wav";
    testing::write_wav16(audio, signal);
    HttpCall call;
    call.method = "POST";
    call.url = url("/api/voice/clone/extract");
    // The entries are the form field, the file on disk and the name sent to the server. The sent
    // name tries to climb out of the upload folder.
    call.form_files.emplace_back("audio", audio.string(), "../../录音.wav");
    const auto reply = http_call(call);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = json_of(reply);
    EXPECT_EQ(body["success"], true);
    const auto& features = body["features"];
    EXPECT_NEAR(features["pitch_mean"].get<double>(), 180.0, 1.0);
    EXPECT_EQ(features["voice"], "zh-CN-XiaoxiaoNeural");
    // Derived from the measured mean: 180 Hz becomes +10Hz, the same step that a saved style with
    // pitch_mean 180 gets.
    EXPECT_EQ(features["pitch"], "+10Hz");
    for (const char* key :
         {"pitch_std", "speech_rate", "pause_frequency", "energy_mean", "energy_std", "rate"}) {
        EXPECT_TRUE(features.contains(key)) << key;
    }
    // Only the last part of the sent name survives, behind a prefix and timestamp, and the stored
    // bytes equal the upload.
    const auto kept =
        dir.path() / "web" / "uploads" / ("clone_" + name_timestamp(clock->moment) + "_录音.wav");
    EXPECT_EQ(tavrin::testing::read_file(kept), tavrin::testing::read_file(audio));
}

TEST_F(SpeechRoutesTest, ExtractRefusesMissingOrUnusableAudio) {
    const auto not_audio = dir.write("notes.txt", "just text");
    struct Case {
        const char* label;
        std::vector<std::tuple<std::string, std::string, std::string>> files;
        long status;
        const char* error;
    };
    // The first three are the caller's mistakes and answer 400: no file, the wrong field, or a
    // name with nothing usable in it. A file that arrives properly but can't be measured answers
    // 500.
    const Case cases[] = {
        {"no file", {}, 400, "未上传音频文件"},
        {"other field", {{"file", not_audio.string(), "a.wav"}}, 400, "未上传音频文件"},
        {"dot-dot name", {{"audio", not_audio.string(), ".."}}, 400, "音频文件无效"},
        {"not audio", {{"audio", not_audio.string(), "a.wav"}}, 500, "特征提取失败，请确保音频文件有效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HttpCall call;
        call.method = "POST";
        call.url = url("/api/voice/clone/extract");
        // An ordinary field goes along with each request, so the case without files still sends a
        // form.
        call.form.emplace_back("note", "x");
        call.form_files = c.files;
        const auto reply = http_call(call);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(json_of(reply), (nlohmann::json{{"success", false}, {"error", c.error}}));
    }
}

TEST_F(SpeechRoutesTest, SaveStyleWritesFeaturesUnderASafeName) {
    const auto reply =
        http_post_json(url("/api/voice/clone/save-style"),
                       R"({"name": " ../老师B ", "features": {"speech_rate": 75, "pitch_mean": 180}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The sent name has spaces around it and a leading "../"; both are dropped, which keeps the
    // style inside the styles folder.
    const auto folder = speech_folder() / "styles" / "老师B";
    EXPECT_EQ(json_of(reply),
              (nlohmann::json{
                  {"success", true}, {"message", "声音风格「老师B」已保存"}, {"path", folder.string()}}));
    // The keys keep the order in which they were sent. A plain nlohmann::json object sorts its
    // keys and would put pitch_mean first, so the route must not store the features through one.
    EXPECT_EQ(tavrin::testing::read_file(folder / "features.json"),
              "{\n  \"speech_rate\": 75,\n  \"pitch_mean\": 180\n}");
    EXPECT_FALSE(std::filesystem::exists(folder / "style_info.json"));

    // The new style is listed at once, without a restart. Its speech_rate of 75 becomes -10% and
    // its pitch_mean of 180 becomes +10Hz.
    const auto styles = json_of(http_get(url("/api/tts/styles")))["styles"];
    ASSERT_EQ(styles.size(), 7u);
    EXPECT_EQ(styles[6]["rate"], "-10%");
    EXPECT_EQ(styles[6]["pitch"], "+10Hz");
}

TEST_F(SpeechRoutesTest, SaveStyleRefusesBadRequests) {
    struct Case {
        const char* body;
        const char* error;
    };
    // The message names the part that is unusable: the whole body, then the name, then the
    // features. A name that is a number, blank or just ".." counts as no name, and null or empty
    // features count as none.
    const Case cases[] = {
        {"", "无效的请求数据"},
        {"{}", "无效的请求数据"},
        {"oops", "无效的请求数据"},
        {R"({"features": {"pitch_mean": 1}})", "风格名称不能为空"},
        {R"({"name": "  ", "features": {"pitch_mean": 1}})", "风格名称不能为空"},
        {R"({"name": "..", "features": {"pitch_mean": 1}})", "风格名称不能为空"},
        {R"({"name": 7, "features": {"pitch_mean": 1}})", "风格名称不能为空"},
        {R"({"name": "a"})", "声音特征不能为空"},
        {R"({"name": "a", "features": {}})", "声音特征不能为空"},
        {R"({"name": "a", "features": null})", "声音特征不能为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = http_post_json(url("/api/voice/clone/save-style"), c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json_of(reply), (nlohmann::json{{"success", false}, {"error", c.error}}));
    }
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(speech_folder() / "styles", error));
}

}  // namespace
}  // namespace tavrin::speech
