/*
 * Checks how a Router chooses a handler and how replies and query strings are encoded. The routing
 * tests go through a running server and the HTTP client, so that percent-decoding, status codes
 * and HEAD handling are covered as well; the later tests call the router and its helper functions
 * directly. Handlers made by named() put their own name and path variables into the body, which
 * lets a table row tell which rule answered.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include "server/web_server.h"
#include "support/http_client.h"

namespace tavrin::server {
namespace {

using testing::http_call;
using testing::HttpCall;

// Each handler answers its own name and the path variables it received.
Handler named(std::string name) {
    // The name is captured by value because the handler is stored in the router and runs long
    // after named() has returned.
    return [name](const Request& request) {
        std::string text = name;
        // A rule with one variable gives, for example, "speech filename=x.mp3"; a rule without
        // variables gives just its name.
        for (const auto& [key, value] : request.path_params) text += " " + key + "=" + value;
        return text_response(text, 200);
    };
}

// SetUp runs before each test, so every test in this fixture has its own router, server and port.
class RoutingOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        auto router = std::make_shared<Router>();
        // Registered with the catch-all first: precedence must not depend on order.
        router->get("/<path>", named("catch_all"));
        router->get("/", named("index"));
        router->get("/我的课件/<path>", named("templates"));
        router->get("/我的课件", named("templates_root"));
        router->get("/api/tree", named("tree"));
        router->post("/api/submit", named("submit"));
        router->get("/api/video/status/<task_id>", named("video_status"));
        router->get("/speech/<filename>", named("speech"));
        // The return type must be spelled out: a body that only throws would otherwise give a
        // lambda returning void, which does not fit a Handler.
        router->get("/boom", [](const Request&) -> Response { throw std::runtime_error("boom"); });
        WebServerOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.start_https = false;
        ::testing::internal::CaptureStdout();
        server.start(router, options);
        ::testing::internal::GetCapturedStdout();
        // Built after the start, when the port chosen by the system is known.
        base = "http://127.0.0.1:" + std::to_string(server.http_port());
    }

    WebServer server;
    std::string base;
};

struct RouteCase {
    const char* method;
    const char* target;
    long status;
    const char* body;  // nullptr: not checked
};

TEST_F(RoutingOverHttp, ChoosesTheMostSpecificRule) {
    // The method takes part in the choice: GET /api/submit falls through to the catch-all, while
    // POST /nowhere gives 405 because its path matches only a GET rule. <task_id> takes one
    // segment, so a/b goes to the catch-all, whereas <path> may contain slashes. A variable does
    // not match nothing, so the folder path with a final slash also goes to the catch-all. Invalid
    // UTF-8, a null byte and a broken escape are refused with 400.
    const RouteCase cases[] = {
        {"GET", "/", 200, "index"},
        {"GET", "/api/tree", 200, "tree"},
        {"POST", "/api/tree", 405, nullptr},
        {"PUT", "/api/tree", 405, nullptr},
        {"GET", "/api/submit", 200, "catch_all path=api/submit"},
        {"POST", "/api/submit", 200, "submit"},
        {"POST", "/nowhere", 405, nullptr},
        {"GET", "/我的课件", 200, "templates_root"},
        {"GET", "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/teach/a%20b.html", 200, "templates path=teach/a b.html"},
        {"GET", "/我的课件/", 200, "catch_all path=我的课件/"},
        {"GET", "/api/video/status/t-1", 200, "video_status task_id=t-1"},
        {"GET", "/api/video/status/a/b", 200, "catch_all path=api/video/status/a/b"},
        {"GET", "/speech/x.mp3?download=1", 200, "speech filename=x.mp3"},
        {"GET", "/css/", 200, "catch_all path=css/"},
        {"GET", "/%FF%FE", 400, nullptr},
        {"GET", "/a%00b", 400, nullptr},
        {"GET", "/bad%zz", 400, nullptr},
        {"GET", "/boom", 500, nullptr},
    };
    for (const auto& c : cases) {
        HttpCall call;
        call.method = c.method;
        call.url = base + c.target;
        const auto reply = http_call(call);
        // The checks do not stop the loop, so one run lists all failing rows; the method and
        // target in the message identify them.
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        if (c.body) {
            EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
        }
    }
}

TEST_F(RoutingOverHttp, HeadAnswersLikeGetWithoutBody) {
    HttpCall call;
    call.method = "HEAD";
    call.url = base + "/api/tree";
    const auto reply = http_call(call);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    // 4 is the length of "tree", the body that GET would have sent: HEAD must report it without
    // sending it.
    EXPECT_EQ(reply.header("content-length"), "4");
}

TEST(JsonReplies, AreCompactSortedAsciiWithFinalLineBreak) {
    const nlohmann::json value = {{"success", true}, {"message", "中文😀"}, {"a", {{"z", 1}, {"b", nullptr}}}};
    EXPECT_EQ(json_reply_text(value),
              "{\"a\":{\"b\":null,\"z\":1},\"message\":\"\\u4e2d\\u6587\\ud83d\\ude00\",\"success\":true}\n");
    const auto response = json_response(value, 201);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    // Invalid UTF-8 in a value is replaced rather than failing the reply.
    EXPECT_EQ(json_reply_text(nlohmann::json{{"m", "a\xFF"}}), "{\"m\":\"a\\ufffd\"}\n");
}

TEST(Rejections, UseTheEnvelopeOfTheRouteThatWouldAnswer) {
    // No server is needed: rejection looks up the route by the request's method and path and uses
    // only its envelope, so the handler's name does not appear in the body.
    Router router;
    // Registered without an envelope, so this route shows the default form with message and
    // success.
    router.post("/api/submit", named("submit"));
    router.post("/api/chat/completions", named("chat"), Envelope::error_only);
    router.post("/api/tts/generate", named("tts"), Envelope::success_error);
    Request request;
    request.method = "POST";
    request.path = "/api/submit";
    EXPECT_EQ(router.rejection(request, 413, "too big").body, "{\"message\":\"too big\",\"success\":false}\n");
    request.path = "/api/chat/completions";
    EXPECT_EQ(router.rejection(request, 413, "too big").body, "{\"error\":\"too big\"}\n");
    request.path = "/api/tts/generate";
    EXPECT_EQ(router.rejection(request, 413, "too big").body, "{\"error\":\"too big\",\"success\":false}\n");
}

TEST(QueryStrings, DecodeFormEncoding) {
    // Covers a plus sign for a space, a name without an equals sign, a byte that is not valid
    // UTF-8 and an empty name. The count of 5 shows that the last pair, with its empty name, is
    // kept.
    const auto pairs = parse_query("teacher=%E5%BC%A0+%E4%B8%89&limit=5&flag&bad=%FF&=x");
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"teacher", "张 三"}));
    EXPECT_EQ(pairs[1].second, "5");
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
    // These three bytes are U+FFFD in UTF-8, the replacement for the invalid byte FF.
    EXPECT_EQ(pairs[3].second, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavrin::server
