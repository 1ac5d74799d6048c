// Every rule of the production route table behaves as its policy says, seen from outside over
// real HTTP: who may use it (a student is refused the teacher's routes), which body types it
// takes (text/plain, what another site's form sends without asking, never reaches a JSON or
// form route) and on which pool it runs (a full slow pool refuses the slow routes at once and
// holds up nothing else; the published files are answered while every handler thread is busy).
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "assembly/classroom_server.h"
#include "assembly/route_table.h"
#include "server/access.h"
#include "server/web_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using server::Access;
using server::BodyType;
using server::Pace;
using testing::HttpCall;
using testing::HttpReply;

constexpr const char* STUDENT = "127.0.0.2";

// The policy every route must have. A rule of the table that is not listed here must be open to
// everyone, take any body and run on the general pool.
struct ExpectedPolicy {
    std::string method;
    std::string pattern;
    Access access;
    BodyType body;
    Pace pace = Pace::quick;
};

const std::vector<ExpectedPolicy>& expected_policies() {
    static const std::vector<ExpectedPolicy> policies{
        {"GET", "/api/ai/config", Access::teacher, BodyType::any},
        {"POST", "/api/ai/config", Access::teacher, BodyType::json},
        {"POST", "/api/templates/upload", Access::teacher, BodyType::form},
        {"POST", "/api/submit", Access::everyone, BodyType::json_or_form},
        {"POST", "/api/submissions/delete", Access::teacher, BodyType::json},
        {"POST", "/api/web/generate", Access::teacher, BodyType::json_or_form, Pace::slow},
        {"POST", "/api/web2local/convert", Access::teacher, BodyType::json, Pace::slow},
        {"GET", "/api/tts/styles", Access::ai_tool, BodyType::any},
        {"POST", "/api/tts/generate", Access::ai_tool, BodyType::json, Pace::slow},
        {"POST", "/api/voice/clone/extract", Access::teacher, BodyType::form, Pace::slow},
        {"POST", "/api/voice/clone/save-style", Access::teacher, BodyType::json},
        {"POST", "/api/chat/completions", Access::ai_tool, BodyType::json_or_form, Pace::slow},
        {"POST", "/api/images/edit", Access::ai_tool, BodyType::form, Pace::slow},
        {"POST", "/api/video/text-to-video", Access::ai_tool, BodyType::json, Pace::slow},
        {"POST", "/api/video/image-to-video", Access::ai_tool, BodyType::json, Pace::slow},
        {"GET", "/api/video/status/<task_id>", Access::ai_tool, BodyType::any, Pace::slow},
        {"POST", "/api/3d/image-to-3d", Access::ai_tool, BodyType::any, Pace::slow},
        {"POST", "/api/3d/text-to-3d", Access::ai_tool, BodyType::any, Pace::slow},
        {"POST", "/pair", Access::everyone, BodyType::form},
        {"POST", "/api/pairing/revoke", Access::teacher, BodyType::any},
        {"GET", "/", Access::everyone, BodyType::any, Pace::immediate},
        {"GET", "/我的课件", Access::everyone, BodyType::any, Pace::immediate},
        {"GET", "/我的课件/<path>", Access::everyone, BodyType::any, Pace::immediate},
        {"GET", "/<path>", Access::everyone, BodyType::any, Pace::immediate},
        {"GET", "/api/submissions/export", Access::teacher, BodyType::any},
        {"GET", "/api/submissions/export-files", Access::teacher, BodyType::any, Pace::slow},
        {"GET", "/api/submissions/events", Access::teacher, BodyType::any},
        {"GET", "/api/roster", Access::teacher, BodyType::any},
        {"POST", "/api/roster", Access::teacher, BodyType::json},
        {"POST", "/api/roster/import", Access::teacher, BodyType::form},
        {"GET", "/api/tasks/settings", Access::teacher, BodyType::any},
        {"POST", "/api/tasks/settings", Access::teacher, BodyType::json},
        {"POST", "/api/quiz/key", Access::teacher, BodyType::json},
        {"GET", "/api/gradebook", Access::teacher, BodyType::any},
        {"POST", "/api/submissions/mark", Access::teacher, BodyType::json},
        {"GET", "/api/student-devices", Access::teacher, BodyType::any},
        {"POST", "/api/student-devices/release", Access::teacher, BodyType::json},
    };
    return policies;
}

// Holds the handler of one request until released, so that a pool can be kept full.
class Hold {
  public:
    void enter_and_wait() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

struct Rule {
    std::string method;
    std::string pattern;
    ExpectedPolicy policy;
};

class PolicyTable : public ::testing::Test {
  protected:
    void SetUp() override {
        paths_ = AppPaths{RunKind::development, base_.path(), base_.path(), base_.path()};
        set_app_paths(paths_);
        Settings settings = derive_settings(std::nullopt);
        settings.students_use_ai = false;
        // Every provider is a closed port of this machine, so nothing leaves it.
        settings.text.base_url = settings.image.base_url = settings.video.base_url = "http://127.0.0.1:9/v1";
        replace_settings(settings);
        base_.write("我的课件/teach/index.html", "<p>teach</p>\n");
        base_.write("web/app.js", "console.log(1);\n");

        access_ = std::make_shared<server::AccessControl>(
            server::AccessOptions{{STUDENT}, paths_.base_dir / "data"});
        auto router = std::make_shared<server::Router>(
            build_route_table(classroom_route_context(paths_, nullptr, access_)));
        for (const auto& rule : router->rules()) {
            const auto method = rule.method == server::Method::get ? std::string("GET") : std::string("POST");
            Rule entry{method, rule.pattern, {method, rule.pattern, Access::everyone, BodyType::any}};
            for (const auto& expected : expected_policies()) {
                if (expected.method == method && expected.pattern == rule.pattern) entry.policy = expected;
            }
            rules_.push_back(entry);
        }
        // Two routes of the test's own that hold a handler thread of either pool.
        router->post("/test/hold-slow", [this](const server::Request&) {
            slow_hold_.enter_and_wait();
            return server::json_response({{"held", true}});
        });
        router->get("/test/hold-quick", [this](const server::Request&) {
            quick_hold_.enter_and_wait();
            return server::json_response({{"held", true}});
        });
        server::RoutePolicy slow;
        slow.pace = Pace::slow;
        router->set_policy(server::Method::post, "/test/hold-slow", slow);

        server::WebServerOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.start_https = false;
        options.handler_threads = 1;
        options.slow_handler_threads = 1;
        options.slow_requests_limit = 1;
        ASSERT_TRUE(server_.start(router, options));
        origin_ = "http://127.0.0.1:" + std::to_string(server_.http_port());
    }

    void TearDown() override {
        slow_hold_.release();
        quick_hold_.release();
        server_.stop();
        replace_settings(derive_settings(std::nullopt));
    }

    static std::string path_of(const Rule& rule) {
        return std::regex_replace(rule.pattern, std::regex("<[a-z_]+>"), "sample");
    }

    HttpReply send(const Rule& rule, const std::string& content_type, const std::string& from = "",
                   long timeout_seconds = 30) const {
        HttpCall call;
        call.method = rule.method;
        call.url = origin_ + testing::url_encode(path_of(rule));
        call.source_address = from;
        call.timeout_seconds = timeout_seconds;
        if (rule.method == "POST") {
            call.headers = {"Content-Type: " + content_type};
            call.body = content_type == "application/json" ? "{}" : "probe=1";
        }
        return testing::http_call(call);
    }

    // The body type a page of this server would send to the rule.
    static std::string accepted_type(const Rule& rule) {
        return rule.policy.body == BodyType::form ? "application/x-www-form-urlencoded" : "application/json";
    }

    HttpReply hold(const std::string& method, const std::string& path, Hold& hold_gate,
                   std::future<HttpReply>& pending) const {
        HttpCall call;
        call.method = method;
        call.url = origin_ + path;
        if (method == "POST") {
            call.headers = {"Content-Type: application/json"};
            call.body = "{}";
        }
        pending = std::async(std::launch::async, [call] { return testing::http_call(call); });
        EXPECT_TRUE(hold_gate.wait_entered()) << path << " never reached its handler";
        return {};
    }

    testing::TempDir base_;
    AppPaths paths_;
    std::shared_ptr<server::AccessControl> access_;
    server::WebServer server_;
    std::string origin_;
    std::vector<Rule> rules_;
    Hold slow_hold_;
    Hold quick_hold_;
};

bool teacher_only_reply(const HttpReply& reply) {
    // "仅教师可用", JSON-escaped or as text.
    return reply.status == 403 && (reply.body.find("\\u4ec5\\u6559\\u5e08\\u53ef\\u7528") != std::string::npos ||
                                   reply.body.find("仅教师可用") != std::string::npos);
}

TEST_F(PolicyTable, EveryListedPolicyIsARuleOfTheTable) {
    for (const auto& expected : expected_policies()) {
        const bool found = std::any_of(rules_.begin(), rules_.end(), [&](const Rule& rule) {
            return rule.method == expected.method && rule.pattern == expected.pattern;
        });
        EXPECT_TRUE(found) << expected.method << " " << expected.pattern;
    }
}

TEST_F(PolicyTable, AStudentIsRefusedExactlyTheTeachersRoutes) {
    for (const auto& rule : rules_) {
        SCOPED_TRACE(rule.method + " " + rule.pattern);
        const auto reply = send(rule, accepted_type(rule), STUDENT);
        ASSERT_TRUE(reply.error.empty()) << reply.error;
        EXPECT_EQ(teacher_only_reply(reply), rule.policy.access != Access::everyone)
            << reply.status << " " << reply.body.substr(0, 200);
    }
}

TEST_F(PolicyTable, RoutesTakeOnlyTheirBodyTypes) {
    for (const auto& rule : rules_) {
        if (rule.method != "POST") continue;
        SCOPED_TRACE(rule.pattern);
        const auto body = rule.policy.body;
        // What a cross-site form may send without asking first.
        const auto plain = send(rule, "text/plain");
        EXPECT_EQ(plain.status == 403, body != BodyType::any) << plain.status << " " << plain.body.substr(0, 200);
        if (body == BodyType::json) {
            EXPECT_EQ(send(rule, "application/x-www-form-urlencoded").status, 403) << "a form on a JSON route";
        }
        if (body == BodyType::form) {
            EXPECT_EQ(send(rule, "application/json").status, 403) << "JSON on a form route";
        }
    }
}

TEST_F(PolicyTable, AFullSlowPoolRefusesTheSlowRoutesAndHoldsUpNothingElse) {
    std::future<HttpReply> held;
    hold("POST", "/test/hold-slow", slow_hold_, held);
    for (const auto& rule : rules_) {
        if (rule.policy.pace != Pace::slow) continue;
        SCOPED_TRACE(rule.method + " " + rule.pattern);
        const auto reply = send(rule, accepted_type(rule));
        EXPECT_EQ(reply.status, 503) << "a slow route must wait on the slow pool: " << reply.body.substr(0, 200);
    }
    // A quick route is served meanwhile.
    HttpCall tree;
    tree.url = origin_ + "/api/tree";
    tree.timeout_seconds = 10;
    EXPECT_EQ(testing::http_call(tree).status, 200);
    slow_hold_.release();
    EXPECT_EQ(held.get().status, 200);
}

TEST_F(PolicyTable, PublishedFilesAreServedWhileEveryHandlerThreadIsBusy) {
    std::future<HttpReply> held;
    hold("GET", "/test/hold-quick", quick_hold_, held);
    for (const auto& rule : rules_) {
        if (rule.policy.pace != Pace::immediate) continue;
        SCOPED_TRACE(rule.pattern);
        const auto reply = send(rule, "", "", 5);
        EXPECT_TRUE(reply.error.empty()) << "not answered while the handler threads are busy: " << reply.error;
        EXPECT_NE(reply.status, 0);
    }
    quick_hold_.release();
    EXPECT_EQ(held.get().status, 200);
}

}  // namespace
}  // namespace tavrin
