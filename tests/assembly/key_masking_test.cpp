// A provider's error text is passed on to the page (and the window) so that the teacher can see
// what went wrong, but providers often repeat the key they were sent. Every relay of such a
// text, through every route of the production server and every call of the window's client,
// must hide the teacher's keys.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/deviv_api_client.h"
#include "app/config.h"
#include "app/paths.h"
#include "assembly/classroom_server.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/origins.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using testing::FakeReply;
using testing::HttpCall;

// Puts a fake provider, whose refusals repeat four made-up keys, behind a real server and a real
// client whose settings hold those same keys. One test goes through the HTTP routes and the other
// calls the client directly. Both check two things about what comes back: no key appears in it,
// and the provider's sentence is still there, so that dropping the whole message would not pass.
// The settings are process-wide and are reset once the server has stopped.
const std::vector<std::string>& keys() {
    static const std::vector<std::string> all{"text-secret-0123456789", "image-secret-0123456789",
                                              "video-secret-0123456789", "vision-secret-0123456789"};
    return all;
}

// A provider error that repeats every key, as some providers do with the one they were sent.
std::string error_text() {
    // All four keys go into one message, so hiding only the key of the service that was called is
    // not enough to pass.
    std::string text = "Incorrect API key provided:";
    for (const auto& key : keys()) text += " " + key;
    return text;
}

// The keys that `text` shows; empty when it shows none.
std::string shown_keys(const std::string& text) {
    // Returns the keys rather than a bool, so a failed expectation says which ones leaked. Only a
    // complete key counts: a text showing just "text-secret" gives an empty result.
    std::string shown;
    for (const auto& key : keys()) {
        if (text.find(key) != std::string::npos) shown += key + " ";
    }
    return shown;
}

class KeyMasking : public ::testing::Test {
  protected:
    void SetUp() override {
        paths_.kind = RunKind::development;
        paths_.base_dir = paths_.resource_dir = paths_.executable_dir = base_.path();
        set_app_paths(paths_);
        Settings settings = derive_settings(std::nullopt);
        const auto url = provider_.base_url();
        // The four services share one address but have different keys, so a leaked key can be told
        // apart by name.
        settings.text = {url, keys()[0], "text-model"};
        settings.image = {url, keys()[1], "image-model"};
        settings.video = {url, keys()[2], "video-model"};
        settings.vision = {url, keys()[3], "vision-model"};
        settings.base_url = url;
        settings.api_key = keys()[0];
        replace_settings(settings);
        const auto refusal = testing::json_reply({{"error", {{"message", error_text()}}}}, 401);
        // Scripted by path before the server starts, so every provider call the cases make is
        // refused with the 401. The last path belongs to the status request for "task-1".
        for (const char* path : {"/v1/chat/completions", "/v1/images/edits", "/v1/images/generations", "/v1/videos",
                                 "/v1/videos/task-1"}) {
            provider_.script(path, refusal);
        }
        picture_ = base_.write("staged/a.png", "\x89PNG\r\n");
        server_ = std::make_unique<ClassroomServer>(paths_, nullptr);
        ServerStartOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.teacher_port = 0;
        options.start_https = false;
        server_->start(options);
        origin_ = "http://127.0.0.1:" + std::to_string(server_->http_port());
        teacher_origin_ = "http://127.0.0.1:" + std::to_string(server_->teacher_port());
    }
    void TearDown() override {
        server_->stop();
        replace_settings(derive_settings(std::nullopt));
    }

    HttpCall json_call(const std::string& path, const std::string& body) const {
        HttpCall call;
        call.method = "POST";
        // The chat, video and page routes are not all on one origin, so the origin is chosen from
        // the path.
        call.url = testing::origin_for(path, origin_, teacher_origin_) + path;
        call.headers = {"Content-Type: application/json"};
        call.body = body;
        call.timeout_seconds = 60;
        return call;
    }

    // Declared before server_ and so destroyed after it: the provider is still there for as long
    // as the server may call it.
    testing::FakeProvider provider_;
    testing::TempDir base_;
    AppPaths paths_;
    std::filesystem::path picture_;
    std::unique_ptr<ClassroomServer> server_;
    std::string origin_;
    std::string teacher_origin_;
};

TEST_F(KeyMasking, EveryRouteHidesTheKeysInARelayedProviderError) {
    HttpCall image_edit;
    image_edit.method = "POST";
    image_edit.url = teacher_origin_ + "/api/images/edit";
    image_edit.form = {{"prompt", "p"}};
    image_edit.form_files = {{"image", picture_.string(), "a.png"}};
    HttpCall video_status;
    video_status.url = teacher_origin_ + "/api/video/status/task-1";
    // Here the error arrives as an event inside a stream instead of as a refusal, so the keys must
    // be hidden in streamed data too. The blank line ends the event, and the message has no quotes
    // or backslashes, so it can be put into the JSON unescaped.
    FakeReply error_event;
    error_event.content_type = "text/event-stream";
    error_event.body = "data: {\"error\":{\"message\":\"" + error_text() + "\"}}\n\n";

    struct Case {
        const char* name;
        HttpCall call;
        // Empty for the routes that keep the refusal from SetUp; the loop tests it before calling,
        // since calling an empty std::function throws.
        std::function<void()> script = {};
    };
    const std::vector<Case> cases{
        {"chat", json_call("/api/chat/completions", R"({"message":"a"})")},
        {"streamed chat refused", json_call("/api/chat/completions", R"({"message":"a","stream":true})")},
        {"picture edit", image_edit},
        {"video from text", json_call("/api/video/text-to-video", R"({"prompt":"p"})")},
        {"video from a picture", json_call("/api/video/image-to-video", R"({"image":"data:image/png;base64,AAA"})")},
        {"video status", video_status},
        {"page generation", json_call("/api/web/generate", R"({"prompt":"p"})")},
        // Last: the chat's provider answers with the event from here on.
        {"streamed chat with an error event", json_call("/api/chat/completions", R"({"message":"a","stream":true})"),
         [&] { provider_.script("/v1/chat/completions", error_event); }},
    };
    for (const auto& route : cases) {
        SCOPED_TRACE(route.name);
        if (route.script) route.script();
        const auto reply = testing::http_call(route.call);
        // A request that got no answer stops the test here, because its empty body would pass the
        // search for keys without proving anything.
        ASSERT_TRUE(reply.error.empty()) << reply.error;
        EXPECT_EQ(shown_keys(reply.body), "") << reply.body;
        // The error itself is relayed, with the keys hidden.
        EXPECT_NE(reply.body.find("Incorrect API key provided"), std::string::npos) << reply.body;
    }
}

TEST_F(KeyMasking, TheWindowsCallsHideTheKeysInAProviderError) {
    const auto client = ai::DevivAPIClient::following_settings();
    // The callback returns true to keep the stream going. The error may end up in the text or in
    // the failure, so both are joined before the checks.
    const auto streamed = client.chat_stream("a", {}, std::nullopt, [](std::string_view) { return true; });
    EXPECT_EQ(shown_keys(streamed.text + streamed.failure), "") << streamed.text;
    EXPECT_NE((streamed.text + streamed.failure).find("Incorrect API key provided"), std::string::npos);

    const auto picture = client.generate_image("p");
    // An assertion rather than an expectation, because the next lines dereference the optional.
    ASSERT_TRUE(picture.error.has_value());
    EXPECT_EQ(shown_keys(*picture.error), "") << *picture.error;
    EXPECT_NE(picture.error->find("Incorrect API key provided"), std::string::npos);

    // The video call reports its failure on the console only.
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(client.create_video_task("p").has_value());
    // The capture ends before the checks below, so their own failure messages reach the real
    // console.
    const auto console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown_keys(console), "") << console;
    EXPECT_NE(console.find("Incorrect API key provided"), std::string::npos) << console;
}

}  // namespace
}  // namespace tavrin
