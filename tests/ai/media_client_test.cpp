// The picture and video calls of DevivAPIClient and save_image_from_url against the fake
// provider.
#include <gtest/gtest.h>

#include "ai/deviv_api_client.h"
#include "ai/generated_files.h"
#include "ai/http_transfer.h"
#include "base/base64.h"
#include "provider_fixture.h"

namespace tavrin::testing {
namespace {

using ai::DevivAPIClient;

// Each test runs with the settings pointing at provider_, so the client under test talks to the
// fake over local HTTP. The tests script a reply first, then call, then look at what was
// requested.
class MediaClientTest : public ProviderTest {
  protected:
    // Builds a new client from the settings in force at that moment. A test that changes the
    // settings must therefore choose whether to call this before or after replace_settings.
    DevivAPIClient client(ai::ClientTimeouts timeouts = {}) const {
        return DevivAPIClient(current_settings().api_key, std::nullopt, timeouts);
    }
};

TEST_F(MediaClientTest, GenerateImageSendsTheImageServiceRequest) {
    // In nlohmann braces the inner pair becomes an object and the list around it an array, so this
    // is {"data": [{"url": ...}]}.
    provider_.script("/v1/images/generations", json_reply({{"data", {{{"url", "http://pictures/a.png"}}}}}));
    const auto result = client().generate_image("一只猫", "512x512");
    EXPECT_EQ(result.image, "http://pictures/a.png");
    EXPECT_FALSE(result.error);
    const auto requests = provider_.requests_to("/v1/images/generations");
    ASSERT_EQ(requests.size(), 1u);
    // The client was built with the text service's key, so seeing image-key here shows that the
    // picture call takes the key of its own service.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer image-key");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"model":"image-model","prompt":"一只猫","n":1,"size":"512x512"})");
}

TEST_F(MediaClientTest, GenerateImageMapsRepliesToAPictureOrAnError) {
    FakeReply server_error;
    server_error.status = 503;
    // Longer than the 300 characters that the error message is expected to quote.
    server_error.body = std::string(400, 'e');
    FakeReply garbage;
    garbage.body = "garbage";
    struct Case {
        const char* name;
        FakeReply reply;
        std::optional<std::string> image;
        // Empty stands for "no error", because the comparison below uses value_or("").
        std::string error;
    };
    const std::string long_prompt(300, 'p');
    // An empty url falls back to b64_json, and the result carries the Base64 text in the same
    // field as a link. A missing or unusable data list is quoted in the message, with a space
    // after the colon, while an empty object is reported like a body that is not JSON.
    const std::vector<Case> cases{
        {"base64 when url is empty", json_reply({{"data", {{{"url", ""}, {"b64_json", "QUJD"}}}}}), "QUJD",
         ""},
        {"empty data", json_reply({{"data", nlohmann::json::array()}}), std::nullopt,
         R"(响应中无图片数据: {"data": []})"},
        {"data not an array", json_reply({{"data", "x"}}), std::nullopt,
         R"(响应中无图片数据: {"data": "x"})"},
        {"first item empty", json_reply({{"data", {nlohmann::json::object()}}}), std::nullopt,
         "响应中图片URL为空"},
        {"empty object", json_reply(nlohmann::json::object()), std::nullopt, "API响应解析失败"},
        {"not JSON", garbage, std::nullopt, "API响应解析失败"},
        {"provider error", server_error, std::nullopt, "API错误 503: " + std::string(300, 'e')},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        provider_.script("/v1/images/generations", test.reply);
        const auto result = client().generate_image("画");
        EXPECT_EQ(result.image, test.image);
        EXPECT_EQ(result.error.value_or(""), test.error);
    }
}

TEST_F(MediaClientTest, GenerateImageQuotesAtMost200CharactersOfAReplyWithoutData) {
    FakeReply reply;
    // A null data counts as no data, so this valid JSON reply ends in the message that quotes the
    // body.
    reply.body = R"({"message": ")" + std::string(500, 'm') + R"(", "data": null})";
    provider_.script("/v1/images/generations", reply);
    const auto result = client().generate_image("画");
    ASSERT_TRUE(result.error);
    const std::string prefix = "响应中无图片数据: ";
    ASSERT_TRUE(result.error->starts_with(prefix));
    // The quote is cut at 200 characters, not counting the prefix. The opening {"message": " takes
    // 13 of them, which leaves 187 of the 500 m.
    EXPECT_EQ(result.error->substr(prefix.size()), R"({"message": ")" + std::string(200 - 13, 'm'));
}

TEST_F(MediaClientTest, GenerateImageNamesTheTimeOutItUsedAndRecognisesRefusedConnections) {
    FakeReply slow = json_reply({{"data", {{{"url", "http://x"}}}}});
    // The reply comes four seconds after the client's limit of one second, so the time out is
    // certain, and the message must give the configured number.
    slow.delay = std::chrono::seconds(5);
    provider_.script("/v1/images/generations", slow);
    ai::ClientTimeouts timeouts;
    timeouts.image = 1;
    EXPECT_EQ(client(timeouts).generate_image("画").error, "请求超时（1秒），请稍后重试");

    auto settings = current_settings();
    // Nothing normally listens on port 1 of the loopback address, so the connection is refused at
    // once. That must give a different message from a time out.
    settings.image.base_url = "http://127.0.0.1:1/v1";
    replace_settings(settings);
    EXPECT_EQ(client().generate_image("画").error, "网络连接失败，请检查网络");
}

TEST_F(MediaClientTest, ImageAndVideoCallsReadTheirSettingsAtEachCallButKeepStartUpModels) {
    // Must be built before the settings change: it keeps the models of this moment, while address
    // and key are expected to be read at each call.
    const auto window_client = client();
    FakeProvider later_provider;
    auto settings = current_settings();
    settings.image = {later_provider.base_url(), "new-image-key", "new-image-model"};
    settings.video = {later_provider.base_url(), "new-video-key", "new-video-model"};
    replace_settings(settings);

    // The results are ignored because later_provider has no scripted replies; only the requests it
    // receives matter.
    window_client.generate_image("画");
    window_client.create_video_task("海浪");
    const auto image_requests = later_provider.requests_to("/v1/images/generations");
    ASSERT_EQ(image_requests.size(), 1u);
    EXPECT_EQ(image_requests[0].header("Authorization"), "Bearer new-image-key");
    EXPECT_EQ(image_requests[0].json()["model"], "image-model");
    const auto video_requests = later_provider.requests_to("/v1/videos");
    ASSERT_EQ(video_requests.size(), 1u);
    EXPECT_EQ(video_requests[0].header("Authorization"), "Bearer new-video-key");
    EXPECT_EQ(video_requests[0].json()["model"], "video-model");
    // The first provider heard nothing, so neither call used an address remembered from
    // construction.
    EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(MediaClientTest, CreateVideoTaskSendsSecondsAsTextAndReturnsTheId) {
    provider_.script("/v1/videos", json_reply({{"id", "task-1"}, {"status", "queued"}}));
    EXPECT_EQ(client().create_video_task("海浪", "20", "1920x1080"), "task-1");
    const auto requests = provider_.requests_to("/v1/videos");
    ASSERT_EQ(requests.size(), 1u);
    // The duration stays a JSON string, "20" and not 20, and the size comes before it.
    EXPECT_EQ(requests[0].body,
              R"({"model":"video-model","prompt":"海浪","size":"1920x1080","seconds":"20"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer video-key");

    FakeReply garbage;
    garbage.body = "<html>";
    FakeReply failure = json_reply({{"error", "quota"}}, 429);
    // Four ways to get no id: a reply without one, an empty object, a body that is not JSON and an
    // error status. The caller gets the same empty result for each, with no reason attached.
    for (const auto& reply :
         {json_reply({{"status", "queued"}}), json_reply(nlohmann::json::object()), garbage, failure}) {
        provider_.script("/v1/videos", reply);
        EXPECT_FALSE(client().create_video_task("海浪")) << reply.body;
    }
}

TEST_F(MediaClientTest, PollVideoTaskReturnsTheTaskObjectOrNothing) {
    // The script is registered under the decoded path, whereas the target checked below is the one
    // sent. The slash in the id has to travel as %2F, or it would start a new path segment.
    provider_.script("/v1/videos/a/b", json_reply({{"status", "completed"}, {"video_url", "http://v"}}));
    const auto task = client().poll_video_task("a/b");
    ASSERT_TRUE(task);
    EXPECT_EQ((*task)["status"], "completed");
    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/videos/a%2Fb");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer video-key");

    // The body is valid JSON, but the error status alone must be enough to return nothing.
    provider_.script("/v1/videos/t", json_reply({{"error", "gone"}}, 404));
    EXPECT_FALSE(client().poll_video_task("t"));
    FakeReply garbage;
    garbage.body = "oops";
    provider_.script("/v1/videos/t", garbage);
    EXPECT_FALSE(client().poll_video_task("t"));
}

TEST_F(MediaClientTest, SaveImageFromUrlDownloadsOrDecodes) {
    const auto downloaded = temp_.path() / "downloaded.png";
    EXPECT_TRUE(client().save_image_from_url(provider_.origin() + "/files/fake.png", downloaded));
    EXPECT_EQ(read_file(downloaded), fake_png_bytes());
    // Pictures may lie on any host, so the download must not carry the provider's key.
    EXPECT_TRUE(provider_.requests_to("/files/fake.png")[0].header("Authorization").empty());

    provider_.script("/files/missing.png", json_reply({{"error", "no"}}, 404));
    const auto missing = temp_.path() / "missing.png";
    EXPECT_FALSE(client().save_image_from_url(provider_.origin() + "/files/missing.png", missing));
    // The 404 came with a body, which must not end up on disk as a picture.
    EXPECT_FALSE(std::filesystem::exists(missing));

    const auto decoded = temp_.path() / "decoded.png";
    // What is not a link is taken as Base64, so the image field of generate_image can be passed on
    // in either form.
    EXPECT_TRUE(client().save_image_from_url(base64_encode(fake_png_bytes()), decoded));
    EXPECT_EQ(read_file(decoded), fake_png_bytes());

    const auto broken = temp_.path() / "broken.png";
    // An asterisk is not in the Base64 alphabet. Decoding has to fail before a file is created, as
    // the next check shows.
    EXPECT_FALSE(client().save_image_from_url("not*base64", broken));
    EXPECT_FALSE(std::filesystem::exists(broken));
}

TEST(Utf8Prefix, DropsUndecodableBytesAndCountsCharacters) {
    // The literal is split because a hex escape takes in every hex digit that follows: \x80abc
    // would be read as one escape. Dropped bytes do not count towards the limit, so three
    // characters are 中, 文 and a.
    EXPECT_EQ(ai::utf8_prefix("\xff"
                              "中文\x80"
                              "abc",
                              3),
              "中文a");
    EXPECT_EQ(ai::utf8_prefix("ab", 10), "ab");
    // The first two bytes of a three-byte character: a cut-off sequence is dropped, not passed on.
    EXPECT_EQ(ai::utf8_prefix("\xe4\xb8", 10), "");
}

TEST(ClaimNewFile, NeverReusesAName) {
    TempDir temp;
    // Two levels that do not exist yet, so the claim has to create the folders as well.
    const auto folder = temp.path() / "a" / "b";
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // The test writes no file between the rounds. The second and third names can differ only
        // if a claim takes up its name by itself.
        const auto claimed = ai::claim_new_file(folder, "image_20250321_143000", ".png");
        ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(claimed));
        names.push_back(std::get<std::filesystem::path>(claimed).filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"image_20250321_143000.png", "image_20250321_143000_1.png",
                                               "image_20250321_143000_2.png"}));
    // Eight digits for the date, an underscore and six for the time, as in 20250321_143000.
    EXPECT_EQ(name_timestamp(std::chrono::system_clock::now()).size(), 15u);
}

}  // namespace
}  // namespace tavrin::testing
