// The streamed answers of "/api/chat/completions": the events a page reads, failures before and
// during the answer, and that the route's other replies stay as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "ai/http_transfer.h"
#include "ai/provider_fixture.h"
#include "aimedia/routes.h"
#include "app/config.h"
#include "server/http.h"
#include "server/router.h"
#include "server/web_server.h"
#include "support/fake_provider.h"

namespace tavrin::testing {
namespace {

using server::Request;
using server::Response;

// The JSON objects of a text/event-stream body, in order.
std::vector<nlohmann::json> events_of(const std::string& body) {
    // Events are separated by blank lines. For "data: 1\n\ndata: 2\n\n" the first search finds 7,
    // the event is read from 0 to 7, and the next one starts at 9.
    std::vector<nlohmann::json> events;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find("\n\n", start);
        // A last event without its blank line is still read, so a body that was cut short does not
        // lose it silently.
        if (end == std::string::npos) end = body.size();
        std::string data;
        std::size_t line_start = start;
        while (line_start < end) {
            auto line_end = body.find('\n', line_start);
            if (line_end == std::string::npos || line_end > end) line_end = end;
            const auto line = body.substr(line_start, line_end - line_start);
            // Only data lines count; comments and other fields are skipped. Several data lines in
            // one event are joined by newlines, as the event stream format asks.
            if (line.starts_with("data: ")) data += (data.empty() ? "" : "\n") + line.substr(6);
            line_start = line_end + 1;
        }
        // Events without data are passed over. Data that is not JSON makes parse throw, which
        // fails the test.
        if (!data.empty()) events.push_back(nlohmann::json::parse(data));
        start = end + 2;
    }
    return events;
}

// The "delta" pieces of the events joined.
std::string joined_pieces(const std::vector<nlohmann::json>& events) {
    std::string text;
    for (const auto& event : events) {
        // The closing "done" or "error" event has no delta and adds nothing, so the result is just
        // what the page would have shown so far.
        if (event.contains("delta")) text += event["delta"].get<std::string>();
    }
    return text;
}

// Tests the route in two ways: by calling the handler and collecting the body, or over HTTP with
// start_server and post_streaming where timing or a broken connection matters. In both, the route
// asks provider_ for its answer, through the settings of the base class.
class ChatStreamTest : public ProviderTest {
  protected:
    static Request json_request(const std::string& body) {
        Request request;
        request.method = "POST";
        request.headers.emplace("Content-Type", "application/json");
        request.body = body;
        return request;
    }

    // The fields are handed over as if already parsed, so no multipart body is needed and the
    // boundary in the header is never used to split one.
    static Request form_request(std::vector<server::FormField> fields) {
        Request request;
        request.method = "POST";
        request.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
        request.is_multipart = true;
        request.form = std::move(fields);
        return request;
    }

    // The route served over real HTTP on 127.0.0.1, on the slow pool as the route table puts it.
    std::string start_server() {
        server::Router router;
        aimedia::register_routes(router, server::RouteContext{});
        router.set_policy(
            server::Method::post, "/api/chat/completions",
            {server::Access::everyone, server::BodyType::json_or_form, server::Pace::slow, true});
        server::WebServerOptions options;
        options.bind_address = "127.0.0.1";
        // Port 0 lets the system choose a free port. The real one is known only after start, so
        // the address is put together from http_port() at the end.
        options.http_port = 0;
        options.start_https = false;
        web_server_.start(std::make_shared<server::Router>(std::move(router)), options);
        return "http://127.0.0.1:" + std::to_string(web_server_.http_port()) + "/api/chat/completions";
    }

    // Posts a chat request and reads the reply as it arrives; `on_event` sees each event as soon
    // as its bytes are in and may end the request (false: the client goes away).
    struct Streamed {
        ai::HttpResult result;
        std::string content_type;
        std::vector<nlohmann::json> events;
    };
    // With no callback, the whole reply is read. If `on_event` returns false, the transfer is
    // cancelled and later events are not recorded, even when their bytes have already arrived.
    static Streamed post_streaming(const std::string& url, const std::string& body,
                                   const std::function<bool(const nlohmann::json&)>& on_event = {}) {
        Streamed streamed;
        std::string buffer;
        ai::HttpTransfer transfer;
        transfer.method = ai::HttpMethod::post;
        transfer.url = url;
        transfer.headers = {"Content-Type: application/json"};
        transfer.body = body;
        // Bounds a test whose answer never ends, so it fails instead of hanging.
        transfer.timeout_seconds = 30;
        streamed.result = ai::perform_streamed_transfer(
            transfer, [&](const ai::StreamedReply& reply, std::string_view bytes) {
                streamed.content_type = reply.content_type;
                // Network pieces may end anywhere, even inside a character. Bytes wait here until
                // a blank line completes an event, and only then are they parsed and removed. A
                // plain JSON reply has no blank line and so yields no events.
                buffer.append(bytes);
                for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
                    const auto events = events_of(buffer.substr(0, end + 2));
                    buffer.erase(0, end + 2);
                    for (const auto& event : events) {
                        streamed.events.push_back(event);
                        // An empty std::function must not be called, hence the test before it.
                        if (on_event && !on_event(event)) return false;
                    }
                }
                return true;
            });
        return streamed;
    }

    // All three signs are needed, since an error reply can share some of them. The type is
    // compared by its start, which lets a charset follow.
    static bool is_event_stream(const Response& response) {
        return response.status == 200 && response.stream &&
               response.header("Content-Type").value_or("").starts_with("text/event-stream");
    }

    server::WebServer web_server_;
};

TEST_F(ChatStreamTest, RefusalsBeforeTheProviderIsAskedStayJsonReplies) {
    struct Case {
        const char* name;
        Request request;
        int status;
        std::string error;
    };
    // These requests all ask for a stream, yet are refused while a status code can still be sent.
    // Note that a history of the wrong type gives 500, not 400.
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
    // Checked after all cases: not one of the refused requests may have cost a call to the
    // provider.
    EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(ChatStreamTest, OnlyATrueStreamFlagStreams) {
    provider_.script("/v1/chat/completions", chat_reply("答"));
    struct Case {
        const char* name;
        Request request;
        bool streams;
    };
    // A form can only carry text, so there "true" is the flag, while in JSON it is the boolean.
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
    // At least one piece and the closing event. How the answer is divided is left open here; only
    // the joined text is fixed.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), nlohmann::json({{"done", true}, {"reply", "勾股定理：$a^2+b^2=c^2$"}}));
    EXPECT_EQ(joined_pieces(events), "勾股定理：$a^2+b^2=c^2$");
}

TEST_F(ChatStreamTest, AProviderFailureBeforeAnyPieceIsOneErrorEvent) {
    provider_.script("/v1/chat/completions", json_reply({{"error", "bad key"}}, 401));
    const auto response = aimedia::api_chat_completions(json_request(R"({"message":"a","stream":true})"));
    // The provider answers 401, but the page still gets status 200 and a stream: the failure can
    // only be told inside it, as an event.
    ASSERT_TRUE(is_event_stream(response));
    const auto events = events_of(server::collect_body(response));
    ASSERT_EQ(events.size(), 1u);
    const std::string error = events[0].at("error");
    EXPECT_TRUE(error.starts_with("AI 服务拒绝了 API 密钥")) << error;
    EXPECT_NE(error.find("API错误: 401 - "), std::string::npos) << error;
    // "partial" tells the page that pieces came before the failure. Here none did, so the key must
    // be absent.
    EXPECT_FALSE(events[0].contains("partial"));
}

TEST_F(ChatStreamTest, PiecesReachThePageWhileTheProviderIsStillWriting) {
    const auto url = start_server();
    // Three pieces, 5 ms apart, with the last one held back until the test releases it.
    provider_.set_stream_plan({{"勾股", "定理：", "$a^2+b^2=c^2$"}, std::chrono::milliseconds(5), true, {}});
    // Stays at -1 until the first piece arrives, which also makes sure the release below happens
    // only once.
    int held_at_first_piece = -1;
    const auto streamed =
        post_streaming(url, R"({"message":"a","stream":true})", [&](const nlohmann::json& event) {
            if (event.contains("delta") && held_at_first_piece < 0) {
                // The last piece is held until now: this event cannot have waited for the whole answer.
                held_at_first_piece = provider_.stream_stats().held;
                // This runs inside the transfer. If the route waited for the full answer, no piece
                // would arrive, nothing would be released, and the request would run into its 30
                // second limit.
                provider_.release_held(1);
            }
            return true;
        });
    ASSERT_TRUE(streamed.result.ok()) << streamed.result.error;
    EXPECT_EQ(streamed.result.status, 200);
    EXPECT_EQ(streamed.content_type, "text/event-stream");
    // Zero is accepted too, because the first piece can be read before the provider has got as far
    // as the held one.
    EXPECT_GE(held_at_first_piece, 0) << "no piece arrived";
    ASSERT_FALSE(streamed.events.empty());
    EXPECT_EQ(streamed.events.back(), nlohmann::json({{"done", true}, {"reply", "勾股定理：$a^2+b^2=c^2$"}}));
    EXPECT_EQ(joined_pieces(streamed.events), "勾股定理：$a^2+b^2=c^2$");
    // Three pieces and the closing event: the route passes each piece on as it came, neither
    // merged nor split.
    EXPECT_EQ(streamed.events.size(), 4u);

    const auto sent = provider_.requests_to("/v1/chat/completions").at(0).json();
    EXPECT_EQ(sent["stream"], true);
    // The new message goes last in the list, whatever precedes it.
    EXPECT_EQ(sent["messages"].back()["content"], "a");
}

TEST_F(ChatStreamTest, AnAnswerThatBreaksOffKeepsItsPiecesAndEndsInAMarkedError) {
    const auto url = start_server();
    const std::vector<std::string> pieces{"第一段", "第二段", "第三段", "第四段"};
    struct Case {
        const char* name;
        StreamFault fault;
        std::string error_start;  // empty: the answer completes
    };
    const Case cases[] = {
        {"connection reset", StreamFault::reset, "回答中途与 AI 服务的连接断开"},
        {"error inside the stream", StreamFault::error_event, "API错误: "},
        {"no end marker", StreamFault::no_done, "回答未完成"},
        {"broken lines between the pieces", StreamFault::malformed, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Nothing is held here; the four pieces run freely until the fault.
        provider_.set_stream_plan({pieces, std::chrono::milliseconds(5), false, test.fault});
        const auto streamed = post_streaming(url, R"({"message":"a","stream":true})");
        // The HTTP reply to the page ends properly even when the provider's connection was reset,
        // so the page can read the last event.
        ASSERT_TRUE(streamed.result.ok()) << streamed.result.error;
        ASSERT_FALSE(streamed.events.empty());
        const auto& last = streamed.events.back();
        const auto received = joined_pieces(streamed.events);
        if (test.error_start.empty()) {
            // Lines that cannot be read between the pieces are skipped without losing any of the
            // answer.
            EXPECT_EQ(last, nlohmann::json({{"done", true}, {"reply", "第一段第二段第三段第四段"}}));
            continue;
        }
        EXPECT_FALSE(received.empty());
        // How many pieces get through before the fault is left open, but they must be the
        // beginning of the answer, in order and unchanged.
        EXPECT_TRUE(std::string("第一段第二段第三段第四段").starts_with(received)) << received;
        EXPECT_EQ(last.value("partial", false), true) << last.dump();
        const std::string error = last.value("error", "");
        EXPECT_TRUE(error.starts_with(test.error_start)) << error;
        // A page must be able to tell a broken answer from a finished one, so the two closing
        // marks exclude each other.
        EXPECT_FALSE(last.contains("done"));
    }
}

TEST_F(ChatStreamTest, APageThatGoesAwayEndsTheProviderRequest) {
    const auto url = start_server();
    provider_.set_stream_plan({{"一", "二", "三"}, std::chrono::milliseconds(5), true, {}});
    // The callback refuses the first piece, so the client closes the connection while the provider
    // still holds its last one. The provider cannot finish by itself in the meantime.
    const auto streamed =
        post_streaming(url, R"({"message":"a","stream":true})",
                       [](const nlohmann::json& event) { return !event.contains("delta"); });
    EXPECT_EQ(streamed.result.failure, ai::TransferFailure::cancelled);
    // The server notices the closed connection some time later and only then drops its own
    // request, so the test waits up to ten seconds instead of checking at once.
    EXPECT_TRUE(provider_.wait_for_cancelled(1, std::chrono::seconds(10)));
    EXPECT_EQ(provider_.stream_stats().completed, 0);
    // No held piece may remain, which shows that the provider's side has let go of the request as
    // well.
    EXPECT_EQ(provider_.stream_stats().held, 0);
}

TEST_F(ChatStreamTest, WithoutTheFlagTheRouteAnswersOneJsonReplyOverHttp) {
    const auto url = start_server();
    const auto streamed = post_streaming(url, R"({"message":"a"})");
    EXPECT_EQ(streamed.content_type, "application/json");
    // The same reader is used as for streams, so an empty list means that no event was sent.
    EXPECT_TRUE(streamed.events.empty());
    const auto sent = provider_.requests_to("/v1/chat/completions").at(0).json();
    // The key must be missing, not false, so the provider sees the same request as from a page
    // that knows nothing of streaming.
    EXPECT_FALSE(sent.contains("stream"));
}

}  // namespace
}  // namespace tavrin::testing
