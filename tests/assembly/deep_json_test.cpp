// JSON nested deeper than the limit is refused wherever it enters the server: every route that
// reads a JSON body or a JSON form field, and a provider's reply. The deep part sits beside
// valid members, so that only the depth limit can refuse it: without the limit the route would
// go on and act.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "assembly/classroom_server.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/origins.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using testing::HttpCall;
using testing::HttpReply;

// Nested a little beyond the limit: far too shallow to hurt anything, deep enough to be refused.
const std::string DEEP = std::string(MAX_JSON_DEPTH + 8, '[') + std::string(MAX_JSON_DEPTH + 8, ']');

// Runs a real server on loopback whose text and video settings point to a fake provider. Tests
// send it requests with a deep part and then look at the reply and at what was left behind:
// provider calls, files and settings. The settings are shared by the whole process, so each test
// sets them up and puts them back.
class DeepJson : public ::testing::Test {
  protected:
    void SetUp() override {
        paths_.kind = RunKind::development;
        paths_.base_dir = paths_.resource_dir = paths_.executable_dir = base_.path();
        const auto url = provider_.base_url();
        // Both sections get an address, a key and a model, so that chat and video requests have
        // all they need to reach the provider. Otherwise a refusal could come from missing
        // settings instead of the depth.
        base_.write("config.ini", "[TEXT]\nbase_url = " + url + "\napi_key = text-key\nmodel = m\n\n[VIDEO]\nbase_url = " +
                                      url + "\napi_key = video-key\nmodel = v\n");
        set_app_paths(paths_);
        // Needs the config.ini written above, and comes before the server is created so that it
        // starts with these settings.
        replace_settings(derive_settings(load_config(paths_)));
        // Gives the teacher "teach" an activity "quiz", which the submission and deletion requests
        // name.
        base_.write("我的课件/teach/quiz/index.html", "<title>quiz</title>");
        server_ = std::make_unique<ClassroomServer>(paths_, nullptr);
        ServerStartOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.teacher_port = 0;
        options.start_https = false;
        server_->start(options);
        // The ports were requested as 0, so the origins can be built only after start() has bound
        // them.
        origin_ = "http://127.0.0.1:" + std::to_string(server_->http_port());
        teacher_origin_ = "http://127.0.0.1:" + std::to_string(server_->teacher_port());
    }
    // The server stops before the settings it reads are replaced. Deriving them from no
    // configuration keeps the fake provider's address out of later tests.
    void TearDown() override {
        server_->stop();
        replace_settings(derive_settings(std::nullopt));
    }

    // Only builds the request; http_call sends it. The body goes out exactly as given, so callers
    // must pass complete JSON text.
    HttpCall json_call(const std::string& path, const std::string& body) const {
        HttpCall call;
        call.method = "POST";
        // The server listens on two ports, and origin_for picks the one to use from the path.
        call.url = testing::origin_for(path, origin_, teacher_origin_) + path;
        call.headers = {"Content-Type: application/json"};
        call.body = body;
        call.timeout_seconds = 60;
        return call;
    }
    HttpCall form_call(const std::string& path, std::vector<std::pair<std::string, std::string>> form) const {
        HttpCall call;
        call.method = "POST";
        call.url = testing::origin_for(path, origin_, teacher_origin_) + path;
        call.form = std::move(form);
        call.timeout_seconds = 60;
        return call;
    }
    // A submission with a file goes the way of forms with files, whose answers are in "data".
    HttpCall form_with_file_call(const std::string& path, std::vector<std::pair<std::string, std::string>> form) {
        auto call = form_call(path, std::move(form));
        base_.write("answer.txt", "答案");
        // The values are the form field, the file on disk and the file name sent with it.
        call.form_files = {{"files", (base_.path() / "answer.txt").string(), "answer.txt"}};
        return call;
    }

    // Declared first and so destroyed last: the provider outlives the server that calls it.
    testing::FakeProvider provider_;
    testing::TempDir base_;
    AppPaths paths_;
    std::unique_ptr<ClassroomServer> server_;
    std::string origin_;
    std::string teacher_origin_;
};

TEST_F(DeepJson, EveryEntryRefusesNestingBeyondTheLimit) {
    // Completes an object left open by the caller: {"message":"a" becomes
    // {"message":"a","deep":[[...]]}. The object itself adds one level, so with a limit of 100 the
    // text would nest 109 deep: 108 arrays and the object.
    const std::string deep_member = R"(,"deep":)" + DEEP + "}";
    struct Case {
        const char* name;
        HttpCall call;
        int status;  // the refusal
    };
    // Each body carries plausible values for its route before the deep member. Refusals are 400
    // except for the page to localize, which answers 500.
    const std::vector<Case> cases{
        {"a record", json_call("/api/submit", R"({"teacher":"teach","activity_id":"quiz","student_id":"s")" + deep_member),
         400},
        {"a form's data field",
         form_with_file_call("/api/submit", {{"teacher", "teach"}, {"activity_id", "quiz"}, {"student_id", "s"},
                                             {"data", R"({"answer":"A")" + deep_member}}),
         400},
        {"a deletion", json_call("/api/submissions/delete",
                                 R"({"teacher":"teach","activity_id":"quiz","filenames":["all"])" + deep_member),
         400},
        {"a roster", json_call("/api/roster", R"({"teacher":"teach","roster":[{"student_id":"s1"}])" + deep_member),
         400},
        {"a chat", json_call("/api/chat/completions", R"({"message":"a")" + deep_member), 400},
        {"a video", json_call("/api/video/text-to-video", R"({"prompt":"p")" + deep_member), 400},
        {"a page to generate", json_call("/api/web/generate", R"({"prompt":"p")" + deep_member), 400},
        {"a page to localize", json_call("/api/web2local/convert", R"({"url":"http://127.0.0.1:9/")" + deep_member),
         500},
        {"speech", json_call("/api/tts/generate", R"({"text":"你好")" + deep_member), 400},
        {"a voice style", json_call("/api/voice/clone/save-style", R"({"name":"深","features":{"pitch_mean":1})" +
                                                                        deep_member),
         400},
    };
    for (const auto& entry : cases) {
        // Names the route in a failure message. The check in the loop does not abort, so one route
        // that accepts the body does not hide the others.
        SCOPED_TRACE(entry.name);
        const auto reply = testing::http_call(entry.call);
        EXPECT_EQ(reply.status, entry.status) << reply.body.substr(0, 300);
    }
    // A refusal status alone would not show that nothing happened first, so the traces of all the
    // cases are checked together here: provider calls, stored submissions, the roster and the
    // voice style.
    EXPECT_TRUE(provider_.requests().empty()) << "a deep body reached the provider";
    EXPECT_FALSE(std::filesystem::exists(base_.path() / "我的课件/teach/data/quiz"));
    EXPECT_FALSE(std::filesystem::exists(base_.path() / "我的课件/teach/roster.csv"));
    EXPECT_FALSE(std::filesystem::exists(base_.path() / "我的课件/speech/styles/深"));
}

// Judged by the effect and not by the status: the model must stay "m" both in the live settings
// and in config.ini, since either could change without the other.
TEST_F(DeepJson, SettingsWithADeepMemberAreNotSaved) {
    const auto reply = testing::http_call(
        json_call("/api/ai/config", R"({"config":{"text_model":{"model":"deep-model"}},"deep":)" + DEEP + "}"));
    EXPECT_EQ(current_settings().text.model, "m") << reply.body;
    EXPECT_EQ(testing::read_file(base_.path() / "config.ini").find("deep-model"), std::string::npos);
}

// Here the depth does not refuse the request. The history is a form field with JSON text of its
// own, and it is dropped while the message still goes to the provider.
TEST_F(DeepJson, AChatFormsDeepHistoryIsLeftOut) {
    const auto reply = testing::http_call(
        form_call("/api/chat/completions", {{"message", "a"}, {"history", "[{\"user\":\"u\",\"deep\":" + DEEP + "}]"}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Must hold before the first request is indexed below.
    ASSERT_EQ(provider_.requests_to("/v1/chat/completions").size(), 1u);
    // The one message is the "a" just sent. Had the history been kept, the turn "u" would have
    // made it at least two.
    EXPECT_EQ(provider_.requests_to("/v1/chat/completions")[0].json()["messages"].size(), 1u);
}

TEST_F(DeepJson, AProvidersDeepReplyIsAFailure) {
    testing::FakeReply deep_reply;
    // The answer is well formed and sits where a chat reply carries it, so a server that ignored
    // the depth would find it and succeed.
    deep_reply.body = R"({"choices":[{"message":{"content":"答"}}],"deep":)" + DEEP + "}";
    provider_.script("/v1/chat/completions", deep_reply);
    // This request is shallow and valid, so the 500 can come only from the provider's reply.
    const auto reply = testing::http_call(json_call("/api/chat/completions", R"({"message":"a"})"));
    EXPECT_EQ(reply.status, 500) << reply.body;
    // Looks for the answer 答 in its escaped JSON form, a backslash followed by u7b54, to make sure
    // that no part of the refused reply is passed on.
    EXPECT_EQ(reply.body.find("\\u7b54"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace tavrin
