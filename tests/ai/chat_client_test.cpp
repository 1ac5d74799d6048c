// DevivAPIClient::chat against the fake provider: the exact requests it sends and how every
// kind of provider reply becomes an answer or a failure text.
#include <gtest/gtest.h>

#include "ai/deviv_api_client.h"
#include "ai/http_transfer.h"
#include "base/base64.h"
#include "provider_fixture.h"

namespace tavrin::testing {
namespace {

using ai::Attachment;
using ai::AttachmentType;
using ai::DevivAPIClient;

// Adds to the provider fixture a client made from the current settings and access to the single
// chat request a test expects.
class ChatClientTest : public ProviderTest {
  protected:
    // Builds a new client at each call, so a test that needs one client across a change of
    // settings must keep its own.
    DevivAPIClient client() const { return DevivAPIClient(current_settings().api_key); }

    RecordedRequest only_chat_request() const {
        const auto requests = provider_.requests_to("/v1/chat/completions");
        // An ASSERT cannot be used in a function that returns a value. The count is therefore only
        // expected, and an empty record is returned when there is no request, because front() on
        // an empty list is undefined.
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest{} : requests.front();
    }
};

TEST_F(ChatClientTest, SendsThePromptAsPlainContentWithoutAttachments) {
    provider_.script("/v1/chat/completions", chat_reply("好的"));
    EXPECT_EQ(client().chat("你好，\"世界\""), "好的");
    const auto request = only_chat_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Bearer text-key");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Comparing the dumps also pins the order of the members and fails on an additional one. The
    // content must be a plain string here, not a list of parts.
    EXPECT_EQ(request.json().dump(),
              nlohmann::ordered_json::parse(R"({"model":"text-model","messages":[{"role":"user",)"
                                            R"("content":"你好，\"世界\""}],"max_tokens":65536})")
                  .dump());
}

TEST_F(ChatClientTest, BuildsPartsInListOrderWithImageTypesAndDocumentHeaders) {
    // The length is given because the bytes contain a zero, at which a plain literal would end
    // after three of the eight bytes.
    const auto photo = temp_.write("PHOTO.JPG", std::string("\xff\xd8\xff\x00jpeg", 8));
    const auto scan = temp_.write("scan", "raw");
    const auto diagram = temp_.write("diagram.svg", "<svg/>");
    const auto notes = temp_.write("notes.txt", "第一行\n第二行");
    provider_.script("/v1/chat/completions", chat_reply("看到了"));
    // "scan" has no extension and would be classed as a document by attachment_for, so its type is
    // set by hand. The list mixes pictures and a document to show that parts keep the list's order
    // and are not grouped by type.
    const std::vector<Attachment> attachments{ai::attachment_for(photo),
                                              {scan, "scan", AttachmentType::image},
                                              ai::attachment_for(notes),
                                              ai::attachment_for(diagram)};
    EXPECT_EQ(client().chat("看图", attachments, std::string("explicit-model")), "看到了");

    const auto body = only_chat_request().json();
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body["model"], "vision-model");  // a picture overrides even a named model
    EXPECT_EQ(body["max_tokens"], 65536);
    const auto& parts = body["messages"][0]["content"];
    // The prompt comes first, followed by one part for each of the four attachments.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0].dump(), R"({"type":"text","text":"看图"})");
    EXPECT_EQ(parts[1]["image_url"]["url"],
              "data:image/jpeg;base64," + base64_encode(std::string("\xff\xd8\xff\x00jpeg", 8)));
    // "cmF3" is the base64 form of "raw". Without an extension to go by, the picture is sent as
    // image/jpeg.
    EXPECT_EQ(parts[2]["image_url"]["url"], "data:image/jpeg;base64,cmF3");
    EXPECT_EQ(
        parts[3].dump(),
        nlohmann::ordered_json({{"type", "text"}, {"text", "\n\n【文档附件: notes.txt】\n第一行\n第二行"}})
            .dump());
    EXPECT_EQ(parts[4]["image_url"]["url"], "data:image/svg;base64," + base64_encode("<svg/>"));
    EXPECT_EQ(parts[1]["type"], "image_url");
}

TEST_F(ChatClientTest, AMissingPictureStillSelectsTheVisionModelButSendsNoPart) {
    provider_.script("/v1/chat/completions", chat_reply("ok"));
    // The file is never written. The attachment's declared type is enough to choose the vision
    // model, and the content stays a list of parts although just the prompt is left in it.
    client().chat("看图", {{temp_.path() / "gone.png", "gone.png", AttachmentType::image}});
    const auto body = only_chat_request().json();
    EXPECT_EQ(body["model"], "vision-model");
    EXPECT_EQ(body["messages"][0]["content"].dump(), R"([{"type":"text","text":"看图"}])");
}

TEST_F(ChatClientTest, AnEmptyDocumentLeavesOnlyThePromptPartAndTheDefaultModel) {
    const auto empty = temp_.write("empty.txt", "");
    provider_.script("/v1/chat/completions", chat_reply("ok"));
    // An empty document adds no part, not even its header line, and a document does not switch to
    // the vision model.
    client().chat("总结", {ai::attachment_for(empty)});
    const auto body = only_chat_request().json();
    EXPECT_EQ(body["model"], "text-model");
    EXPECT_EQ(body["messages"][0]["content"].dump(), R"([{"type":"text","text":"总结"}])");
}

// One provider reply with the answer it must give. prefix_only is for failures whose text goes on
// with details that the test leaves open.
struct ReplyCase {
    const char* name;
    FakeReply reply;
    std::string expected;  // exact answer, or the beginning when prefix_only
    bool prefix_only = false;
};

TEST_F(ChatClientTest, MapsProviderRepliesToAnswersAndFailureTexts) {
    // 6 + 300 + 7 = 313 characters, longer than the 200 that an error text quotes: the expected
    // message ends after "<html>" and 194 of the x.
    const std::string long_page = "<html>" + std::string(300, 'x') + "</html>";
    FakeReply not_found;
    not_found.status = 404;
    not_found.body = long_page;
    not_found.content_type = "text/html";
    FakeReply broken_bytes;
    broken_bytes.status = 500;
    // The three bytes that are not valid UTF-8 are dropped from the error text, leaving "服务错误".
    broken_bytes.body = "\xff\xfe服务\x80错误";
    FakeReply garbage;
    garbage.body = "<<<not json>>>";
    FakeReply redirect;
    redirect.status = 307;
    // Points back to the same fake provider, so a client that followed the redirect would leave a
    // request there to be found.
    redirect.headers = {{"Location", provider_.origin() + "/v1/elsewhere"}};
    // Three outcomes are told apart. An empty object, null, 0, an empty array or text that is not
    // JSON is a parsing failure. An object without choices, message or content gives an empty
    // answer. A value of the wrong shape, or an empty list of choices, gives "请求失败: " with
    // details.
    const std::vector<ReplyCase> cases{
        {"answer", chat_reply("答案"), "答案"},
        {"404 page", not_found, "API错误: 404 - " + long_page.substr(0, 200)},
        {"undecodable error body", broken_bytes, "API错误: 500 - 服务错误"},
        {"empty object", json_reply(nlohmann::json::object()), "API响应解析失败"},
        {"not JSON", garbage, "API响应解析失败"},
        {"JSON null", json_reply(nullptr), "API响应解析失败"},
        {"JSON zero", json_reply(0), "API响应解析失败"},
        {"empty array", json_reply(nlohmann::json::array()), "API响应解析失败"},
        {"array", json_reply({1, 2}), "请求失败: ", true},
        {"no choices", json_reply({{"id", "x"}}), ""},
        {"empty choices", json_reply({{"choices", nlohmann::json::array()}}), "请求失败: ", true},
        {"choices not an array", json_reply({{"choices", "x"}}), "请求失败: ", true},
        {"choice without message", json_reply({{"choices", {nlohmann::json::object()}}}), ""},
        {"content null", json_reply({{"choices", {{{"message", {{"content", nullptr}}}}}}}), ""},
        {"content a number", json_reply({{"choices", {{{"message", {{"content", 5}}}}}}}),
         "请求失败: ", true},
        {"redirect is not followed", redirect, "API错误: 307 - "},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        provider_.reset();
        provider_.script("/v1/chat/completions", test.reply);
        const auto answer = client().chat("问题");
        if (test.prefix_only) {
            EXPECT_TRUE(answer.starts_with(test.expected)) << answer;
            // The failure text must also be recognised by is_chat_failure_text, which has nothing
            // but the text to judge by.
            EXPECT_TRUE(ai::is_chat_failure_text(answer));
        } else {
            EXPECT_EQ(answer, test.expected);
        }
    }
    // The redirect case has to stay last in the list: reset() runs at the start of each case, so
    // this check sees the requests made since the last one.
    EXPECT_TRUE(provider_.requests_to("/v1/elsewhere").empty());
}

TEST_F(ChatClientTest, ReportsTimeOutsRefusedConnectionsAndHugeBodies) {
    FakeReply slow = chat_reply("late");
    // Five seconds of delay against a limit of one second leaves a wide margin, so a slow test
    // machine does not change the result.
    slow.delay = std::chrono::seconds(5);
    provider_.script("/v1/chat/completions", slow);
    ai::ClientTimeouts timeouts;
    timeouts.chat = 1;
    const auto timed_out = DevivAPIClient("k", std::nullopt, timeouts).chat("问题");
    EXPECT_TRUE(timed_out.starts_with("请求失败: ")) << timed_out;

    FakeReply huge;
    // 300 MiB is far above the 64 MiB that the failure text must name as the limit.
    huge.zero_body_bytes = 300ull * 1024 * 1024;
    provider_.script("/v1/chat/completions", huge);
    const auto too_large = client().chat("问题");
    EXPECT_TRUE(too_large.starts_with("请求失败: ")) << too_large;
    EXPECT_NE(too_large.find("64 MiB"), std::string::npos) << too_large;

    // Port 1 on the local machine normally has no listener, so the connection is refused at once
    // and no time limit is involved.
    const auto refused = DevivAPIClient("k", std::string("http://127.0.0.1:1/v1")).chat("问题");
    EXPECT_TRUE(refused.starts_with("请求失败: ")) << refused;
}

TEST_F(ChatClientTest, KeepsStartUpBaseKeyAndModelButReadsTheVisionModelAtEachCall) {
    FakeProvider later_provider;
    // The client must be created before replace_settings below: the test shows which values it
    // keeps from this moment.
    const DevivAPIClient window_client(current_settings().api_key);
    auto saved = settings_for(later_provider.base_url());
    saved.text = {later_provider.base_url(), "new-text-key", "new-text-model"};
    saved.vision.model = "new-vision-model";
    // The text service's address and key are stored a second time at the top level of the
    // settings; both places are set alike so that they do not contradict each other.
    saved.base_url = saved.text.base_url;
    saved.api_key = saved.text.api_key;
    replace_settings(saved);

    provider_.script("/v1/chat/completions", chat_reply("ok"));
    const auto picture = temp_.write("a.png", "png");
    window_client.chat("纯文字");
    window_client.chat("带图", {ai::attachment_for(picture)});
    const auto requests = provider_.requests_to("/v1/chat/completions");
    // Stops the test on a wrong count, since the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(later_provider.requests().empty());
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer text-key");
    EXPECT_EQ(requests[0].json()["model"], "text-model");
    // The picture goes to the old address with the old key; of the changed settings, the vision
    // model alone takes effect.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer text-key");
    EXPECT_EQ(requests[1].json()["model"], "new-vision-model");
}

TEST_F(ChatClientTest, AFollowingClientUsesTheSettingsInForceAtEachCall) {
    const auto client = DevivAPIClient::following_settings();
    provider_.script("/v1/chat/completions", chat_reply("ok"));
    // A first call before the change shows that using the client does not fix its settings.
    client.chat("之前");
    FakeProvider later_provider;
    later_provider.script("/v1/chat/completions", chat_reply("ok"));
    auto saved = settings_for(later_provider.base_url());
    saved.text = {later_provider.base_url(), "new-text-key", "new-text-model"};
    saved.image.model = "new-image-model";
    saved.base_url = saved.text.base_url;
    saved.api_key = saved.text.api_key;
    replace_settings(saved);
    // The accessors must report the new settings as well, even before the next request is made.
    EXPECT_EQ(client.base_url(), later_provider.base_url());
    EXPECT_EQ(client.default_model(), "new-text-model");
    client.chat("之后");
    // No reply is scripted for pictures and the result is ignored; what counts is the model named
    // in the recorded request.
    client.generate_image("画");

    // Still one request at the first provider, so the second chat went to the new address.
    ASSERT_EQ(provider_.requests_to("/v1/chat/completions").size(), 1u);
    const auto later = later_provider.requests_to("/v1/chat/completions");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].header("Authorization"), "Bearer new-text-key");
    EXPECT_EQ(later[0].json()["model"], "new-text-model");
    const auto image = later_provider.requests_to("/v1/images/generations");
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].json()["model"], "new-image-model");
}

TEST_F(ChatClientTest, TellsFailuresFromAnswersWithWhatTheyMean) {
    using ai::ProviderProblem;
    // `failed` separates failures from answers, and `problem` gives the kind: 401 and 403 both
    // mean a rejected key, 429 a rate limit. A 500 and an unreadable reply with status 200 fall
    // under `other`.
    struct Case {
        const char* name;
        FakeReply reply;
        bool failed;
        ProviderProblem problem;
    };
    const Case cases[] = {
        {"answer", chat_reply("答案"), false, ProviderProblem::none},
        {"401", json_reply({{"error", "key"}}, 401), true, ProviderProblem::rejected_key},
        {"403", json_reply({{"error", "rights"}}, 403), true, ProviderProblem::rejected_key},
        {"429", json_reply({{"error", "slow"}}, 429), true, ProviderProblem::rate_limited},
        {"500", json_reply({{"error", "down"}}, 500), true, ProviderProblem::other},
        {"not JSON", FakeReply{200, "garbage", "text/plain", {}, {}, 0}, true, ProviderProblem::other},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        provider_.script("/v1/chat/completions", test.reply);
        const auto outcome = client().chat_outcome("问");
        EXPECT_EQ(outcome.failed, test.failed) << outcome.text;
        EXPECT_EQ(outcome.problem, test.problem) << outcome.text;
        // Asks a second time through chat(), which must give the same text as chat_outcome. The
        // scripted reply serves both calls.
        EXPECT_EQ(outcome.text, client().chat("问"));
    }
    const auto refused = DevivAPIClient("k", std::string("http://127.0.0.1:1/v1")).chat_outcome("问");
    EXPECT_EQ(refused.problem, ProviderProblem::unreachable);
    // The explanation comes first and the original text follows as detail. The number of seconds
    // appears in the message for a time-out, not in this one.
    EXPECT_EQ(ai::explained_provider_failure(refused.problem, 300, refused.text),
              "无法连接 AI 服务地址：地址错误、服务未运行或网络不通。请在 AI 设置中检查服务地址。\n详情: " +
                  refused.text);
    EXPECT_EQ(ai::explained_provider_failure(ProviderProblem::timed_out, 7, "x"),
              "AI 服务在 7 秒内没有应答，请稍后重试。\n详情: x");
    // A problem of kind `other` has no explanation, so the text is returned unchanged and without
    // a detail line.
    EXPECT_EQ(ai::explained_provider_failure(ProviderProblem::other, 7, "API错误: 500 - down"),
              "API错误: 500 - down");
}

TEST(AttachmentRules, ClassifiesByExtensionAndNamesImageTypes) {
    struct Case {
        const char* file;
        AttachmentType type;
        const char* mime;
    };
    // The extension is compared without regard to case. "scan" is a document by its name, yet its
    // image type is image/jpeg: that is the fallback for a caller who declares such a file a
    // picture.
    const std::vector<Case> cases{
        {"a.png", AttachmentType::image, "image/png"},   {"PHOTO.JPG", AttachmentType::image, "image/jpeg"},
        {"b.jpeg", AttachmentType::image, "image/jpeg"}, {"c.GIF", AttachmentType::image, "image/gif"},
        {"d.bmp", AttachmentType::image, "image/bmp"},   {"e.webp", AttachmentType::image, "image/webp"},
        {"f.svg", AttachmentType::image, "image/svg"},   {"scan", AttachmentType::document, "image/jpeg"},
        {"g.csv", AttachmentType::document, nullptr},    {"h.zip", AttachmentType::document, nullptr},
        {"i.pdf", AttachmentType::document, nullptr},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.file);
        EXPECT_EQ(ai::attachment_type_for(test.file), test.type);
        // A null `mime` means that the image type of this file is left unchecked.
        if (test.mime) {
            EXPECT_EQ(ai::image_mime_type(test.file), test.mime);
        }
    }
    const auto attachment = ai::attachment_for("/tmp/课件/图.PNG");
    EXPECT_EQ(attachment.name, "图.PNG");
    EXPECT_EQ(attachment.type, AttachmentType::image);
}

TEST(SafeJsonResponse, ReadsUtf8JsonAndGivesNullForAnythingElse) {
    EXPECT_EQ(ai::safe_json_response(R"({"a":"中"})")["a"], "中");
    EXPECT_TRUE(ai::safe_json_response("not json").is_null());
    // The byte 0xff cannot occur in UTF-8. The text must give null instead of an exception.
    EXPECT_TRUE(ai::safe_json_response("{\"a\":\"\xff\"}").is_null());
    EXPECT_TRUE(ai::safe_json_response("").is_null());
}

TEST(ChatRequestBody, CostsThePicturesBase64SizeOnce) {
    TempDir temp;
    // One byte more than a multiple of three makes the encoding end in padding: 3,145,729 bytes
    // become 4,194,308 characters.
    const auto picture = temp.write("big.png", std::string(3 * 1024 * 1024 + 1, 'p'));
    const auto request = ai::build_chat_request_body("看", {ai::attachment_for(picture)}, "m", "v");
    EXPECT_TRUE(request.uses_vision);
    EXPECT_EQ(request.model, "v");
    const auto parsed = nlohmann::json::parse(request.body);
    const std::string url = parsed["messages"][0]["content"][1]["image_url"]["url"];
    EXPECT_EQ(url, "data:image/png;base64," + base64_encode(std::string(3 * 1024 * 1024 + 1, 'p')));
    // Spare capacity of at most 1024 bytes shows that the body did not end up in a much larger
    // buffer, as can happen when a string of several MiB grows step by step.
    EXPECT_LE(request.body.capacity(), request.body.size() + 1024);
}

}  // namespace
}  // namespace tavrin::testing
