// The chat, picture, video and 3D routes against the fake provider: the requests they send
// and every reply of the routes.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ai/http_transfer.h"
#include "app/root_folder.h"
#include "aimedia/provider_call.h"
#include "aimedia/routes.h"
#include "app/config.h"
#include "base/base64.h"
#include "server/web_server.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::testing {
namespace {

using server::Request;
using server::Response;

// The bytes a file reply sends, read as the listener reads them: through the handle of the
// lookup when it has one, else from the path.
std::string sent_bytes(const server::FileBody& file) {
    // Without a handle the whole file is read and then cut to the range of the reply.
    if (!file.open_file) return read_file(file.path).substr(file.offset, file.length);
    std::string bytes(file.length, '\0');
    // pread reads at the given offset without moving the position of the shared descriptor. It may
    // return fewer bytes than asked for, or -1, so the buffer is trimmed to what arrived and a
    // failed read gives an empty string.
    const auto count = ::pread(file.open_file->descriptor(), bytes.data(), bytes.size(), static_cast<off_t>(file.offset));
    bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return bytes;
}

// Fixture that calls the route functions directly, without a server, except in the HTTP test. All
// services point at one fake provider but have their own key and model, so a recorded request
// shows which service's settings a route used. The settings are shared by the whole process, hence
// the save and restore around each test.
class MediaRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before replace_settings below, or TearDown would restore the test's own
        // values.
        saved_ = current_settings();
        Settings settings;
        const auto base = provider_.base_url();
        settings.text = {base, "text-key", "text-model"};
        settings.image = {base, "image-key", "image-model"};
        settings.video = {base, "video-key", "video-model"};
        settings.vision = {base, "vision-key", "vision-model"};
        settings.base_url = base;
        settings.api_key = "text-key";
        replace_settings(settings);
        context_.templates_dir = temp_.path() / "我的课件";
        context_.web_dir = temp_.path() / "web";
        // Only the courseware folder is created. The web folder is left out, so a test can tell
        // from its absence that a route stored nothing.
        std::filesystem::create_directories(context_.templates_dir);
    }
    // Without this the fake provider's address would stay in the settings after the provider is
    // gone, and later tests in the same process would use it.
    void TearDown() override { replace_settings(saved_); }

    static Request json_request(const std::string& body) {
        Request request;
        request.method = "POST";
        request.headers.emplace("Content-Type", "application/json");
        request.body = body;
        return request;
    }

    // Builds a request as it looks after multipart parsing. Each tuple holds the form field, the
    // file name the client gave, and the content.
    Request form_request(std::vector<server::FormField> fields,
                         const std::vector<std::tuple<std::string, std::string, std::string>>& files) {
        Request request;
        request.method = "POST";
        request.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
        request.is_multipart = true;
        request.form = std::move(fields);
        for (const auto& [field, name, content] : files) {
            // The content goes to a numbered file, so two uploads with the same client name cannot
            // overwrite each other. The client's name travels only in the request and never
            // becomes part of this path.
            const auto path = temp_.write("uploads-tmp/" + std::to_string(counter_++), content);
            request.files.push_back({field, name, "", path, content.size()});
        }
        return request;
    }

    // Throws when the body is not JSON, which fails the test, so callers need no check of their
    // own.
    static nlohmann::json body_of(const Response& response) { return nlohmann::json::parse(response.body); }

    FakeProvider provider_;
    TempDir temp_;
    server::RouteContext context_;
    int counter_ = 0;

  private:
    Settings saved_;
};

TEST_F(MediaRoutesTest, ChatSendsTheHistoryAndTheMessageToTheTextService) {
    provider_.script("/v1/chat/completions", chat_reply("答"));
    // The history entries cover a full pair, an answer without a question, and an empty question.
    // The second adds just an assistant message and the third adds nothing, so four messages are
    // sent in total, the new one last.
    const auto response = aimedia::api_chat_completions(json_request(
        R"({"message":"第三问","history":[{"user":"一","assistant":"甲"},{"assistant":"只有回答"},{"user":""}]})"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"reply\":\"\\u7b54\"}\n");
    const auto sent = provider_.requests_to("/v1/chat/completions").at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer text-key");
    // ordered_json keeps the keys in the order written, so dumping it checks the key order of the
    // request too. Plain nlohmann::json would sort them.
    EXPECT_EQ(
        sent.body,
        nlohmann::ordered_json::parse(
            R"({"model":"text-model","messages":[{"role":"user","content":"一"},{"role":"assistant","content":"甲"},)"
            R"({"role":"assistant","content":"只有回答"},{"role":"user","content":"第三问"}],"max_tokens":65536})")
            .dump());
}

TEST_F(MediaRoutesTest, ChatAnswersBadRequestsAndProviderFailuresInItsEnvelope) {
    FakeReply unauthorized = json_reply({{"error", "bad key"}}, 401);
    struct Case {
        const char* name;
        std::string body;
        std::optional<FakeReply> reply;
        int status;
        std::string error;
    };
    // Faults in the body or the message give 400, but a malformed history entry gives 500. An
    // error status from the provider is passed on, as with 401, while a provider reply that
    // succeeds without a usable answer becomes 500.
    const std::vector<Case> cases{
        {"no body", "", std::nullopt, 400, "无效的请求数据"},
        {"not JSON", "hello", std::nullopt, 400, "无效的请求数据"},
        {"empty object", "{}", std::nullopt, 400, "无效的请求数据"},
        {"empty message", R"({"message":""})", std::nullopt, 400, "消息内容不能为空"},
        {"message not text", R"({"message":5})", std::nullopt, 400, "消息内容必须是文本"},
        {"history entry not an object", R"({"message":"a","history":[1]})", std::nullopt, 500,
         "history中的条目必须是对象"},
        {"provider error", R"({"message":"a"})", unauthorized, 401,
         "AI 服务拒绝了 API 密钥：密钥错误，或没有使用该模型的权限。请在 AI 设置中检查密钥。\n详情: "
         R"(API错误: 401 - {"error":"bad key"})"},
        {"empty reply", R"({"message":"a"})", json_reply(nlohmann::json::object()), 500, "响应格式错误"},
        {"no choices", R"({"message":"a"})", json_reply({{"choices", nlohmann::json::array()}}), 500,
         "响应格式错误"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Cases without a reply are answered by the route itself, so there is nothing to script.
        if (test.reply) provider_.script("/v1/chat/completions", *test.reply);
        const auto response = aimedia::api_chat_completions(json_request(test.body));
        EXPECT_EQ(response.status, test.status);
        // Compares the whole object: chat errors carry the error key alone, unlike the picture
        // routes, which add success.
        EXPECT_EQ(body_of(response), nlohmann::json({{"error", test.error}}));
    }
}

TEST_F(MediaRoutesTest, ChatExplainsTheCommonProviderFailuresInPlainWords) {
    // A port where nothing listens: bound, then closed again.
    std::string refused_base;
    {
        // Lives only inside this block. The address is copied out first, and the port is closed at
        // the brace.
        FakeProvider gone;
        refused_base = gone.base_url();
    }
    struct Case {
        const char* name;
        std::optional<FakeReply> reply;  // nothing: the service cannot be reached
        int status;
        std::string explanation;
        std::string detail_start;
    };
    // The explanation and the detail are compared as prefixes, since the rest of the text may
    // vary. The slow reply waits 2500 ms, well past the timeout of one second set below.
    const Case cases[] = {
        {"wrong key", json_reply({{"error", "invalid key"}}, 401), 401, "AI 服务拒绝了 API 密钥",
         "API错误: 401 - "},
        {"no rights", json_reply({{"error", "forbidden"}}, 403), 403, "AI 服务拒绝了 API 密钥",
         "API错误: 403 - "},
        {"too many requests", json_reply({{"error", "slow down"}}, 429), 429, "请求太多", "API错误: 429 - "},
        {"no answer in time",
         FakeReply{200, "{}", "application/json", {}, std::chrono::milliseconds(2500), 0}, 500,
         "AI 服务在 1 秒内没有应答", "请求超时"},
        {"refused", std::nullopt, 500, "无法连接 AI 服务地址", ""},
    };
    aimedia::MediaRouteOptions options;
    // Keeps the timeout case short, and appears in the expected text as 1 秒.
    options.chat_timeout_seconds = 1;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto settings = current_settings();
        // Set in every round, in both directions, so the order of the cases does not matter and
        // the unreachable address cannot leak into a following case.
        settings.text.base_url = test.reply ? provider_.base_url() : refused_base;
        replace_settings(settings);
        if (test.reply) provider_.script("/v1/chat/completions", *test.reply);
        const auto response = aimedia::api_chat_completions(json_request(R"({"message":"a"})"), options);
        EXPECT_EQ(response.status, test.status);
        const std::string error = body_of(response).at("error");
        EXPECT_TRUE(error.starts_with(test.explanation)) << error;
        const auto detail = error.find("\n详情: ");
        // Must stop the test here: with npos the position computed in the next statement would be
        // meaningless.
        ASSERT_NE(detail, std::string::npos) << error;
        // Every string starts with the empty string, so for the refused connection this only asks
        // that a detail part exists, whatever its wording.
        EXPECT_TRUE(error.substr(detail + std::string("\n详情: ").size()).starts_with(test.detail_start))
            << error;
    }
}

TEST_F(MediaRoutesTest, ChatMergesTextUploadsAndSendsPicturesToTheVisionService) {
    // Scripted once for all four requests of this test. Each check therefore looks at the newest
    // recorded request with back().
    provider_.script("/v1/chat/completions", chat_reply("好"));
    auto with_text =
        form_request({{"message", "看看"}}, {{"files", "笔记.txt", "内容"}, {"files", "a.pdf", "%PDF"}});
    // Without a picture everything is merged into one string for the text model. The text file is
    // quoted in full under its name, while the PDF is only mentioned by name.
    EXPECT_EQ(aimedia::api_chat_completions(with_text).status, 200);
    auto sent = provider_.requests_to("/v1/chat/completions").back().json();
    EXPECT_EQ(sent["model"], "text-model");
    EXPECT_EQ(sent["messages"][0]["content"],
              "看看\n\n以下是上传的附件内容：\n【文本文件 笔记.txt】\n内容\n\n【PDF文件 "
              "a.pdf】已上传，请描述文档内容。");

    // One picture is enough to move the whole request to the vision service, with its own model
    // and key. The upper-case extension of P.JPG must still count as a picture.
    auto with_picture =
        form_request({{"message", "看看"}}, {{"files", "笔记.txt", "内容"}, {"files", "P.JPG", "jpg"}});
    EXPECT_EQ(aimedia::api_chat_completions(with_picture).status, 200);
    sent = provider_.requests_to("/v1/chat/completions").back().json();
    EXPECT_EQ(sent["model"], "vision-model");
    EXPECT_EQ(provider_.requests_to("/v1/chat/completions").back().header("Authorization"),
              "Bearer vision-key");
    // With a picture the content is a list of parts: the message, the text file, then the picture
    // as a data URL. The upload's three bytes "jpg" encode to anBn, and the URL says image/png
    // although the name ends in JPG.
    EXPECT_EQ(sent["messages"][0]["content"].dump(),
              nlohmann::ordered_json::parse(
                  R"([{"type":"text","text":"看看"},{"type":"text","text":"【文本文件 笔记.txt】\n内容"},)"
                  R"({"type":"image_url","image_url":{"url":"data:image/png;base64,anBn"}}])")
                  .dump());

    // Pictures without a message are a question of their own.
    auto picture_only = form_request({{"history", "not json"}}, {{"files", "x.png", "png"}});
    // The history field is not valid JSON and is ignored instead of failing the request. The
    // single part below is the picture, so no empty text part is added for the missing message.
    EXPECT_EQ(aimedia::api_chat_completions(picture_only).status, 200);
    sent = provider_.requests_to("/v1/chat/completions").back().json();
    EXPECT_EQ(sent["messages"].size(), 1u);
    EXPECT_EQ(sent["messages"][0]["content"].size(), 1u);

    // The bytes ff fe are not valid UTF-8. The upload is then reported as unreadable inside the
    // question, the request still goes out, and a standard opening line stands in for the missing
    // message.
    auto nothing = form_request({}, {{"files", "bad.txt", "\xff\xfe"}});
    EXPECT_EQ(aimedia::api_chat_completions(nothing).status, 200);
    sent = provider_.requests_to("/v1/chat/completions").back().json();
    EXPECT_EQ(sent["messages"][0]["content"], "请分析以下上传的附件：\n【文本文件 bad.txt】内容无法读取");
}

TEST_F(MediaRoutesTest, ImageEditChecksItsFormBeforeStoringAnything) {
    // Both the picture and the prompt are missing here, and the picture's error wins, so that
    // check comes first.
    auto no_image = form_request({}, {});
    auto response = aimedia::api_images_edit(no_image, context_);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(body_of(response), nlohmann::json({{"success", false}, {"error", "未上传图片文件"}}));
    auto no_prompt = form_request({}, {{"image", "a.png", "png"}});
    response = aimedia::api_images_edit(no_prompt, context_);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(body_of(response)["error"], "修改描述不能为空");
    // SetUp does not create the web folder, so this shows that a refused form left nothing on
    // disk. The next check shows that the provider was not contacted either.
    EXPECT_FALSE(std::filesystem::exists(context_.web_dir / "uploads"));
    EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(MediaRoutesTest, ImageEditSendsTheUploadAndStoresBase64Results) {
    // The reply holds both an address and Base64 data. The address wins and is returned as it is,
    // without a picture being stored.
    provider_.script("/v1/images/edits",
                     json_reply({{"data", {{{"url", "http://pictures/r.png"}, {"b64_json", "QUJD"}}}}}));
    // The client's file name contains directories. Only photo.png may survive, both in the request
    // to the provider and in the name of the stored copy.
    auto request = form_request({{"prompt", "变成夏天"}, {"size", "512x512"}},
                                {{"image", "../../dir/photo.png", "PNGDATA"}});
    auto response = aimedia::api_images_edit(request, context_);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_of(response), nlohmann::json({{"success", true}, {"url", "http://pictures/r.png"}}));
    EXPECT_FALSE(std::filesystem::exists(context_.templates_dir / "image"));
    const auto sent = provider_.requests_to("/v1/images/edits").at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer image-key");
    EXPECT_EQ(sent.form_value("prompt"), "变成夏天");
    EXPECT_EQ(sent.form_value("n"), "1");
    EXPECT_EQ(sent.form_value("size"), "512x512");
    // The edit request names no model, although the settings hold one for pictures.
    EXPECT_FALSE(sent.form_value("model"));
    ASSERT_EQ(sent.files.size(), 1u);
    EXPECT_EQ(sent.files[0].field_name, "image");
    EXPECT_EQ(sent.files[0].filename, "photo.png");
    EXPECT_EQ(sent.files[0].content_type, "image/png");
    EXPECT_EQ(sent.files[0].content, "PNGDATA");
    // The middle part of the stored name is not known to the test, so the folder is listed and
    // only the start and the end are checked. Exactly one file may be there.
    std::vector<std::string> stored;
    for (const auto& entry : std::filesystem::directory_iterator(context_.web_dir / "uploads")) {
        stored.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].starts_with("edit_src_") && stored[0].ends_with("_photo.png")) << stored[0];

    // With Base64 data alone, the route has to decode the picture, store it and answer with an
    // address of its own under /generated/.
    provider_.script("/v1/images/edits",
                     json_reply({{"data", {{{"b64_json", base64_encode("IMAGE")}}}}}));
    response = aimedia::api_images_edit(request, context_);
    ASSERT_EQ(response.status, 200);
    const std::string url = body_of(response)["url"];
    ASSERT_TRUE(url.starts_with("/generated/edit_")) << url;
    Request fetch;
    fetch.method = "GET";
    // Stands in for the router, which would fill this parameter with the part of the address after
    // /generated/. Feeding the returned address back proves that the edit route and the serving
    // route agree on the folder and the name.
    fetch.path_params["filename"] = url.substr(std::string("/generated/").size());
    const auto served = aimedia::serve_generated(fetch, context_);
    EXPECT_EQ(served.status, 200);
    // Ends the test if no file came back, because the next line dereferences it.
    ASSERT_TRUE(served.file);
    EXPECT_EQ(sent_bytes(*served.file), "IMAGE");
    EXPECT_EQ(served.header("Content-Type"), "image/png");
}

TEST_F(MediaRoutesTest, ImageEditReportsProviderFailures) {
    FakeReply failure;
    failure.status = 502;
    failure.body = std::string(400, 'x');
    // The first case has a body of 400 characters, of which the error keeps 300. The others are
    // successful replies that cannot be used: no data key, an empty list, and text that is not
    // Base64.
    const std::vector<std::pair<FakeReply, std::string>> cases{
        {failure, "API错误 502: " + std::string(300, 'x')},
        {json_reply(nlohmann::json::object()), "API响应解析失败"},
        {json_reply({{"data", nlohmann::json::array()}}), "响应中无图片数据"},
        {json_reply({{"data", {{{"b64_json", "***"}}}}}), "图片数据不是有效的Base64"},
    };
    for (const auto& [reply, error] : cases) {
        SCOPED_TRACE(error);
        provider_.script("/v1/images/edits", reply);
        const auto response =
            aimedia::api_images_edit(form_request({{"prompt", "p"}}, {{"image", "a.png", "x"}}), context_);
        // Every failure becomes 500 here, even the provider's 502, which survives only in the
        // message. The chat and video routes pass the provider's status on instead.
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(body_of(response), nlohmann::json({{"success", false}, {"error", error}}));
    }
}

TEST_F(MediaRoutesTest, ServeGeneratedRefusesMissingFilesAndPathsOutsideItsFolder) {
    temp_.write("我的课件/secret.txt", "s");
    // The names that climb out of the folder, with a slash or a backslash, get the same 404 as a
    // file that does not exist.
    for (const std::string name : {"missing.png", "..", "../secret.txt", "..\\secret.txt"}) {
        Request fetch;
        fetch.method = "GET";
        fetch.path_params["filename"] = name;
        EXPECT_EQ(aimedia::serve_generated(fetch, context_).status, 404) << name;
    }
}

TEST_F(MediaRoutesTest, VideoRoutesSendFixedFramesAndReturnTheTaskId) {
    provider_.script("/v1/videos", json_reply({{"id", "t-1"}}));
    // The duration is turned into frames at 24 per second plus one: 10 * 24 + 1 = 241, as the
    // request body below shows.
    auto response = aimedia::api_text_to_video(json_request(R"({"prompt":"海浪","duration":10})"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_of(response),
              nlohmann::json({{"id", "t-1"}, {"task_id", "t-1"}, {"status", "processing"}}));
    auto sent = provider_.requests_to("/v1/videos").back();
    EXPECT_EQ(sent.header("Authorization"), "Bearer video-key");
    // Compared as text, so the key order and the unescaped UTF-8 prompt are part of the check.
    EXPECT_EQ(
        sent.body,
        R"({"model":"video-model","prompt":"海浪","num_frames":241,"frame_rate":24,"size":"1280x720"})");

    // When a reply has both keys, task_id is taken and id is ignored. The first reply had only id,
    // which then served for both.
    provider_.script("/v1/videos", json_reply({{"task_id", "t-2"}, {"id", "other"}}));
    // An explicit num_frames is sent unchanged, so 48 stays 48 with no extra frame. The missing
    // prompt becomes an empty string, since only the picture is required on this route.
    response =
        aimedia::api_image_to_video(json_request(R"({"image":"data:image/png;base64,AAA","num_frames":48})"));
    EXPECT_EQ(body_of(response)["task_id"], "t-2");
    sent = provider_.requests_to("/v1/videos").back();
    EXPECT_EQ(
        sent.body,
        R"({"model":"video-model","prompt":"","image":"data:image/png;base64,AAA","num_frames":48,"frame_rate":24,"size":"1280x720"})");
}

TEST_F(MediaRoutesTest, VideoRoutesAnswerBadInputAndProviderFailures) {
    FakeReply garbage;
    garbage.body = "garbage";
    struct Case {
        const char* name;
        // Chooses the route under test: image to video when true, text to video when false.
        bool image;
        std::string body;
        std::optional<FakeReply> reply;
        int status;
        std::string error;
    };
    // A missing prompt and a prompt of the wrong type give the same error. The provider's 429 is
    // passed on, and its JSON string body appears in the detail with its quotes.
    const std::vector<Case> cases{
        {"no body", false, "", std::nullopt, 400, "无效的请求数据"},
        {"empty object", true, "{}", std::nullopt, 400, "无效的请求数据"},
        {"no prompt", false, R"({"num_frames":5})", std::nullopt, 400, "请输入视频描述"},
        {"prompt not text", false, R"({"prompt":7})", std::nullopt, 400, "请输入视频描述"},
        {"no picture", true, R"({"prompt":"p"})", std::nullopt, 400, "请上传图片"},
        {"no id", true, R"({"image":"x"})", json_reply({{"status", "queued"}}), 500, "未获取到任务ID"},
        {"not JSON", false, R"({"prompt":"p"})", garbage, 500, "API响应解析失败"},
        {"provider error", false, R"({"prompt":"p"})", json_reply("quota", 429), 429,
         "请求太多：AI 服务暂时拒绝了请求（次数或额度已用完），请稍后再试。\n详情: API错误: 429 - \"quota\""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.reply) provider_.script("/v1/videos", *test.reply);
        const auto request = json_request(test.body);
        const auto response =
            test.image ? aimedia::api_image_to_video(request) : aimedia::api_text_to_video(request);
        EXPECT_EQ(response.status, test.status);
        EXPECT_EQ(body_of(response), nlohmann::json({{"error", test.error}}));
    }
}

TEST_F(MediaRoutesTest, VideoStatusRepeatsTheVideoAddressAndPassesProviderErrorsOn) {
    Request request;
    request.method = "GET";
    // The space in the id is there to test the encoding. The fake provider is scripted under the
    // decoded path, while the recorded target below must contain %20.
    request.path_params["task_id"] = "t 1";
    // The reply has only output and no status. The route fills in processing and repeats the
    // address under video_url, output and url, so a caller may read any of the three.
    provider_.script("/v1/videos/t 1", json_reply({{"output", "http://v/1.mp4"}}));
    auto response = aimedia::api_video_status(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_of(response), nlohmann::json({{"id", "t 1"},
                                                 {"task_id", "t 1"},
                                                 {"status", "processing"},
                                                 {"video_url", "http://v/1.mp4"},
                                                 {"output", "http://v/1.mp4"},
                                                 {"url", "http://v/1.mp4"}}));
    EXPECT_EQ(provider_.requests().back().target, "/v1/videos/t%201");

    provider_.script("/v1/videos/t 1",
                     json_reply({{"status", "completed"}, {"url", "https://u/1.mp4"}, {"video_url", "https://v/1.mp4"}}));
    // With two different addresses in the reply, video_url wins and also replaces the provider's
    // own url.
    EXPECT_EQ(body_of(aimedia::api_video_status(request))["url"], "https://v/1.mp4");
    FakeReply missing;
    missing.status = 404;
    missing.body = std::string(150, 'n');
    provider_.script("/v1/videos/t 1", missing);
    response = aimedia::api_video_status(request);
    EXPECT_EQ(response.status, 404);
    // The provider's body has 150 characters, of which 100 are kept after the status.
    EXPECT_EQ(body_of(response)["error"], "查询失败: 404 - " + std::string(100, 'n'));
    // An empty object is valid JSON but is reported like an unreadable reply.
    provider_.script("/v1/videos/t 1", json_reply(nlohmann::json::object()));
    EXPECT_EQ(body_of(aimedia::api_video_status(request))["error"], "API响应解析失败");
}

TEST_F(MediaRoutesTest, RoutesAnswerOverHttpIncludingThe3dRoutes) {
    server::Router router;
    // The routes must be registered before the router is moved into the server below; afterwards
    // this local object is no longer usable.
    aimedia::register_routes(router, context_);
    server::WebServer web_server;
    server::WebServerOptions options;
    options.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so the real number can be read from http_port()
    // only after start.
    options.http_port = 0;
    options.start_https = false;
    // Small enough for the last request of this test to exceed it, and large enough for the short
    // ones before it.
    options.limits.body_limit = 1024;
    web_server.start(std::make_shared<server::Router>(std::move(router)), options);
    const auto origin = "http://127.0.0.1:" + std::to_string(web_server.http_port());

    for (const std::string path : {"/api/3d/image-to-3d", "/api/3d/text-to-3d"}) {
        const auto reply = http_post_json(origin + path, "{}");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(nlohmann::json::parse(reply.body),
                  nlohmann::json(
                      {{"success", false}, {"error", "3D模型生成功能当前平台暂不支持，敬请期待后续更新。"}}));
    }
    provider_.script("/v1/chat/completions", chat_reply("你好"));
    HttpCall call;
    call.method = "POST";
    call.url = origin + "/api/chat/completions";
    // Sent as a form over a real connection, with the history as JSON text in a field. This covers
    // the parsing that form_request skips in the other tests.
    call.form = {{"message", "hi"}, {"history", R"([{"user":"a"}])"}};
    const auto reply = http_call(call);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["reply"], "你好");

    // 4096 bytes against the limit of 1024. The 413 must use the chat's form of error, with an
    // error key and no success key.
    const auto too_large = http_post_json(origin + "/api/chat/completions", std::string(4096, ' '));
    EXPECT_EQ(too_large.status, 413);
    EXPECT_TRUE(nlohmann::json::parse(too_large.body).contains("error"));
    EXPECT_FALSE(nlohmann::json::parse(too_large.body).contains("success"));
    web_server.stop();
}

// A provider's link becomes a link or a source on the tools page: only web addresses (and
// pictures as data: URLs) pass, whatever the spelling of a script scheme.
TEST(ProviderLinks, OnlyWebAddressesAndDataPicturesPass) {
    struct Case {
        const char* link;
        bool picture;
        bool media;
    };
    // The two flags differ only for data pictures, which may be shown as a picture but not used as
    // media. SVG is refused even as a picture because it can carry script. The scheme is matched
    // without regard to case, a space inside the link refuses it, and an address without a scheme
    // or an empty link does not pass.
    const Case cases[] = {
        {"https://cdn.example/a.png", true, true},
        {"HTTP://cdn.example/v.mp4", true, true},
        {"data:image/png;base64,iVBORw0KGgo=", true, false},
        {"data:image/webp,xyz", true, false},
        {"javascript:alert(document.domain)", false, false},
        {"JavaScript:alert(1)", false, false},
        {" javascript:alert(1)", false, false},
        {"\tjava\nscript:alert(1)", false, false},
        {"vbscript:msgbox(1)", false, false},
        {"data:text/html,<script>alert(1)</script>", false, false},
        {"data:image/svg+xml,<svg onload=alert(1)>", false, false},
        {"https://ok.example/ x", false, false},
        {"//evil.example/a.png", false, false},
        {"", false, false},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(aimedia::is_safe_provider_link(item.link, aimedia::LinkKind::picture), item.picture) << item.link;
        EXPECT_EQ(aimedia::is_safe_provider_link(item.link, aimedia::LinkKind::media), item.media) << item.link;
    }
}

}  // namespace
}  // namespace tavrin::testing
