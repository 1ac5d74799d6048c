// The streamed answers of "/api/chat/completions": the events a page reads, failures before and
// during the answer, and that the route's other replies stay as they were.
#include <gtest/gtest.h>

#include "aimedia/routes.h"
#include "app/config.h"
#include "server/http.h"
#include "support/fake_provider.h"
#include "support/temp_dir.h"

namespace tavrin::testing {
namespace {

using server::Request;
using server::Response;

// The JSON objects of a text/event-stream body, in order.
std::vector<nlohmann::json> events_of(const std::string& body) {
    std::vector<nlohmann::json> events;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find("\n\n", start);
        if (end == std::string::npos) end = body.size();
        std::string data;
        std::size_t line_start = start;
        while (line_start < end) {
            auto line_end = body.find('\n', line_start);
            if (line_end == std::string::npos || line_end > end) line_end = end;
            const auto line = body.substr(line_start, line_end - line_start);
            if (line.starts_with("data: ")) data += (data.empty() ? "" : "\n") + line.substr(6);
            line_start = line_end + 1;
        }
        if (!data.empty()) events.push_back(nlohmann::json::parse(data));
        start = end + 2;
    }
    return events;
}

// The "delta" pieces of the events joined.
std::string joined_pieces(const std::vector<nlohmann::json>& events) {
    std::string text;
    for (const auto& event : events) {
        if (event.contains("delta")) text += event["delta"].get<std::string>();
    }
    return text;
}

class ChatStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = current_settings();
        Settings settings;
        const auto base = provider_.base_url();
        settings.text = {base, "text-key", "text-model"};
        settings.vision = {base, "vision-key", "vision-model"};
        settings.base_url = base;
        settings.api_key = "text-key";
        replace_settings(settings);
    }
    void TearDown() override { replace_settings(saved_); }

    static Request json_request(const std::string& body) {
        Request request;
        request.method = "POST";
        request.headers.emplace("Content-Type", "application/json");
        request.body = body;
        return request;
    }

    static Request form_request(std::vector<server::FormField> fields) {
        Request request;
        request.method = "POST";
        request.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
        request.is_multipart = true;
        request.form = std::move(fields);
        return request;
    }

    static bool is_event_stream(const Response& response) {
        return response.status == 200 && response.stream &&
               response.header("Content-Type").value_or("").starts_with("text/event-stream");
    }

    FakeProvider provider_;

  private:
    Settings saved_;
};

TEST_F(ChatStreamTest, RefusalsBeforeTheProviderIsAskedStayJsonReplies) {
    struct Case {
        const char* name;
        Request request;
        int status;
        std::string error;
    };
    const std::vector<Case> cases{
        {"no message", json_request(R"({"stream":true})"), 400, "消息内容不能为空"},
        {"message not text", json_request(R"({"message":1,"stream":true})"), 400, "消息内容必须是文本"},
        {"form without message", form_request({{"stream", "true"}}), 400, "消息内容不能为空"},
        {"history not a list", json_request(R"({"message":"a","history":{},"stream":true})"), 500,
         "history必须是数组"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto response = aimedia::api_chat_completions(test.request);
        EXPECT_FALSE(response.stream);
        EXPECT_EQ(response.status, test.status);
        EXPECT_EQ(response.header("Content-Type"), "application/json");
        EXPECT_EQ(nlohmann::json::parse(response.body), nlohmann::json({{"error", test.error}}));
    }
    EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(ChatStreamTest, OnlyATrueStreamFlagStreams) {
    provider_.script("/v1/chat/completions", chat_reply("答"));
    struct Case {
        const char* name;
        Request request;
        bool streams;
    };
    const std::vector<Case> cases{
        {"JSON true", json_request(R"({"message":"a","stream":true})"), true},
        {"form true", form_request({{"message", "a"}, {"stream", "true"}}), true},
        {"JSON false", json_request(R"({"message":"a","stream":false})"), false},
        {"form false", form_request({{"message", "a"}, {"stream", "false"}}), false},
        {"absent", json_request(R"({"message":"a"})"), false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto response = aimedia::api_chat_completions(test.request);
        EXPECT_EQ(is_event_stream(response), test.streams);
        if (!test.streams) {
            EXPECT_EQ(response.body, "{\"reply\":\"\\u7b54\"}\n");
        }
    }
}

TEST_F(ChatStreamTest, AProviderThatAnswersOneJsonBodyStillEndsInTheWholeReply) {
    provider_.script("/v1/chat/completions", chat_reply("勾股定理：$a^2+b^2=c^2$"));
    const auto response = aimedia::api_chat_completions(json_request(R"({"message":"a","stream":true})"));
    ASSERT_TRUE(is_event_stream(response));
    const auto events = events_of(server::collect_body(response));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), nlohmann::json({{"done", true}, {"reply", "勾股定理：$a^2+b^2=c^2$"}}));
    EXPECT_EQ(joined_pieces(events), "勾股定理：$a^2+b^2=c^2$");
}

TEST_F(ChatStreamTest, AProviderFailureBeforeAnyPieceIsOneErrorEvent) {
    provider_.script("/v1/chat/completions", json_reply({{"error", "bad key"}}, 401));
    const auto response = aimedia::api_chat_completions(json_request(R"({"message":"a","stream":true})"));
    ASSERT_TRUE(is_event_stream(response));
    const auto events = events_of(server::collect_body(response));
    ASSERT_EQ(events.size(), 1u);
    const std::string error = events[0].at("error");
    EXPECT_TRUE(error.starts_with("AI 服务拒绝了 API 密钥")) << error;
    EXPECT_NE(error.find("API错误: 401 - "), std::string::npos) << error;
    EXPECT_FALSE(events[0].contains("partial"));
}

}  // namespace
}  // namespace tavrin::testing
