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
#include <nlohmann/json.hpp>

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
using server::Served;
using testing::HttpCall;
using testing::HttpReply;

constexpr const char* STUDENT = "127.0.0.2";

// The policy every route must have. A rule of the table that is not listed here must be open to
// everyone, take any body, run on the general pool and be served on the classroom's origin.
struct ExpectedPolicy {
    std::string method;
    std::string pattern;
    Access access;
    BodyType body;
    Pace pace = Pace::quick;
    Served served = Served::classroom;
};

const std::vector<ExpectedPolicy>& expected_policies() {
    constexpr auto teacher = Served::teacher;
    constexpr auto both = Served::both;
    static const std::vector<ExpectedPolicy> policies{
        {"GET", "/api/ai/config", Access::teacher, BodyType::any, Pace::quick, teacher},
        {"POST", "/api/ai/config", Access::teacher, BodyType::json, Pace::quick, teacher},
        {"POST", "/api/templates/upload", Access::teacher, BodyType::form, Pace::quick, teacher},
        {"POST", "/api/submit", Access::everyone, BodyType::json_or_form},
        {"POST", "/api/submissions/delete", Access::teacher, BodyType::json, Pace::quick, teacher},
        {"POST", "/api/web/generate", Access::teacher, BodyType::json_or_form, Pace::slow, teacher},
        {"POST", "/api/web2local/convert", Access::teacher, BodyType::json, Pace::slow, teacher},
        {"GET", "/api/tts/styles", Access::ai_tool, BodyType::any, Pace::quick, both},
        {"POST", "/api/tts/generate", Access::ai_tool, BodyType::json, Pace::slow, both},
        {"POST", "/api/voice/clone/extract", Access::teacher, BodyType::form, Pace::slow, teacher},
        {"POST", "/api/voice/clone/save-style", Access::teacher, BodyType::json, Pace::quick, teacher},
        {"POST", "/api/chat/completions", Access::ai_tool, BodyType::json_or_form, Pace::slow, both},
        {"POST", "/api/images/edit", Access::ai_tool, BodyType::form, Pace::slow, both},
        {"POST", "/api/video/text-to-video", Access::ai_tool, BodyType::json, Pace::slow, both},
        {"POST", "/api/video/image-to-video", Access::ai_tool, BodyType::json, Pace::slow, both},
        {"GET", "/api/video/status/<task_id>", Access::ai_tool, BodyType::any, Pace::slow, both},
        {"POST", "/api/3d/image-to-3d", Access::ai_tool, BodyType::any, Pace::slow, both},
        {"POST", "/api/3d/text-to-3d", Access::ai_tool, BodyType::any, Pace::slow, both},
        {"GET", "/pair", Access::pairing, BodyType::any, Pace::quick, teacher},
        {"POST", "/pair", Access::pairing, BodyType::form, Pace::quick, teacher},
        {"POST", "/api/pairing/revoke", Access::teacher, BodyType::any, Pace::quick, teacher},
        {"GET", "/", Access::everyone, BodyType::any, Pace::immediate, both},
        {"GET", "/<path>", Access::everyone, BodyType::any, Pace::immediate, both},
        {"GET", "/我的课件", Access::everyone, BodyType::any, Pace::immediate},
        {"GET", "/我的课件/<path>", Access::everyone, BodyType::any, Pace::immediate},
        {"GET", "/api/tree", Access::everyone, BodyType::any, Pace::quick, both},
        {"GET", "/api/templates/read", Access::everyone, BodyType::any, Pace::quick, both},
        {"GET", "/api/templates/tree", Access::everyone, BodyType::any, Pace::quick, both},
        {"GET", "/api/templates/list", Access::everyone, BodyType::any, Pace::quick, both},
        {"GET", "/api/submissions", Access::everyone, BodyType::any, Pace::quick, both},
        {"GET", "/api/tasks", Access::everyone, BodyType::any, Pace::quick, both},
        {"GET", "/api/role", Access::everyone, BodyType::any, Pace::quick, both},
        {"GET", "/api/deepseek-info", Access::everyone, BodyType::any, Pace::quick, both},
        {"GET", "/api/submissions/export", Access::teacher, BodyType::any, Pace::quick, teacher},
        {"GET", "/api/submissions/export-files", Access::teacher, BodyType::any, Pace::slow, teacher},
        {"GET", "/api/submissions/events", Access::teacher, BodyType::any, Pace::quick, teacher},
        {"GET", "/api/roster", Access::teacher, BodyType::any, Pace::quick, teacher},
        {"POST", "/api/roster", Access::teacher, BodyType::json, Pace::quick, teacher},
        {"POST", "/api/roster/import", Access::teacher, BodyType::form, Pace::quick, teacher},
        {"GET", "/api/tasks/settings", Access::teacher, BodyType::any, Pace::quick, teacher},
        {"POST", "/api/tasks/settings", Access::teacher, BodyType::json, Pace::quick, teacher},
        {"POST", "/api/quiz/key", Access::teacher, BodyType::json, Pace::quick, teacher},
        {"GET", "/api/gradebook", Access::teacher, BodyType::any, Pace::quick, teacher},
        {"POST", "/api/submissions/mark", Access::teacher, BodyType::json, Pace::quick, teacher},
        {"POST", "/api/reading/start", Access::teacher, BodyType::json, Pace::slow, teacher},
        {"GET", "/api/reading/progress", Access::teacher, BodyType::any, Pace::quick, teacher},
        {"POST", "/api/reading/cancel", Access::teacher, BodyType::json, Pace::quick, teacher},
        {"POST", "/api/reading/accept", Access::teacher, BodyType::json, Pace::quick, teacher},
        {"GET", "/api/student-devices", Access::teacher, BodyType::any, Pace::quick, teacher},
        {"POST", "/api/student-devices/release", Access::teacher, BodyType::json, Pace::quick, teacher},
        {"GET", "/api/student/roster", Access::everyone, BodyType::any},
        {"POST", "/api/student/join", Access::everyone, BodyType::json},
        {"GET", "/j/<filename>", Access::everyone, BodyType::any},
        {"POST", "/api/join-links", Access::teacher, BodyType::json, Pace::quick, teacher},
        {"POST", "/api/submissions/samples/delete", Access::teacher, BodyType::json, Pace::quick, teacher},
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
        options.teacher_port = 0;
        options.start_https = false;
        options.handler_threads = 1;
        options.slow_handler_threads = 1;
        options.slow_requests_limit = 1;
        ASSERT_TRUE(server_.start(router, options));
        origin_ = "http://127.0.0.1:" + std::to_string(server_.http_port());
        teacher_origin_ = "http://127.0.0.1:" + std::to_string(server_.teacher_port());
        access_->set_ports(server_.http_port(), 0, server_.teacher_port());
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

    // The origin that serves a rule: the teacher's for the teacher's routes and those of both.
    std::string serving_origin(const Rule& rule) const {
        return rule.policy.served == Served::classroom ? origin_ : teacher_origin_;
    }

    // A request to the rule on `origin` (by default the one that serves it).
    HttpReply send(const Rule& rule, const std::string& content_type, const std::string& from = "",
                   long timeout_seconds = 30, std::string origin = {}) const {
        HttpCall call;
        call.method = rule.method;
        call.url = (origin.empty() ? serving_origin(rule) : origin) + testing::url_encode(path_of(rule));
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
    std::string teacher_origin_;
    std::vector<Rule> rules_;
    Hold slow_hold_;
    Hold quick_hold_;
};

// Sent to the other origin: a page redirects there (over HTTPS for another device), anything
// else answers 404 with the text.
bool sent_elsewhere(const HttpReply& reply, std::string_view text, const std::string& other_origin) {
    const auto host = other_origin.substr(other_origin.find("://") + 3);
    if (reply.status == 302) return reply.header("location").find("://" + host + "/") != std::string::npos;
    return reply.status == 404 && reply.body.find(text) != std::string::npos;
}

std::string json_escaped(std::string_view text) { return nlohmann::json(std::string(text)).dump(-1, ' ', true); }

TEST_F(PolicyTable, EveryListedPolicyIsARuleOfTheTable) {
    for (const auto& expected : expected_policies()) {
        const bool found = std::any_of(rules_.begin(), rules_.end(), [&](const Rule& rule) {
            return rule.method == expected.method && rule.pattern == expected.pattern;
        });
        EXPECT_TRUE(found) << expected.method << " " << expected.pattern;
    }
}

// On the classroom's origin every request has a student's rights: the teacher's routes (and the
// AI tools while students may not use them) are found only on the teacher's origin.
TEST_F(PolicyTable, AStudentIsRefusedExactlyTheTeachersRoutesOnTheClassroomOrigin) {
    const auto text = json_escaped(server::TEACHER_ORIGIN_ONLY_TEXT);
    for (const auto& rule : rules_) {
        SCOPED_TRACE(rule.method + " " + rule.pattern);
        for (const std::string from : {STUDENT, ""}) {
            const auto reply = send(rule, accepted_type(rule), from, 30, origin_);
            ASSERT_TRUE(reply.error.empty()) << reply.error;
            const bool refused = sent_elsewhere(reply, text.substr(1, text.size() - 2), teacher_origin_) ||
                                 sent_elsewhere(reply, server::TEACHER_ORIGIN_ONLY_TEXT, teacher_origin_);
            EXPECT_EQ(refused, rule.policy.access != Access::everyone || rule.policy.served == Served::teacher)
                << (from.empty() ? "this machine " : "a student ") << reply.status << " " << reply.body.substr(0, 200);
        }
    }
}

// The teacher's origin serves the teacher's routes and the reads both need, and sends the
// courseware and the students' routes back to the classroom's origin.
TEST_F(PolicyTable, TheTeachersOriginSendsTheClassroomsRoutesBack) {
    const auto text = json_escaped(server::CLASSROOM_ONLY_TEXT);
    for (const auto& rule : rules_) {
        SCOPED_TRACE(rule.method + " " + rule.pattern);
        const auto reply = send(rule, accepted_type(rule), "", 30, teacher_origin_);
        ASSERT_TRUE(reply.error.empty()) << reply.error;
        const bool sent_back = sent_elsewhere(reply, text.substr(1, text.size() - 2), origin_) ||
                               sent_elsewhere(reply, server::CLASSROOM_ONLY_TEXT, origin_);
        EXPECT_EQ(sent_back, rule.policy.served == Served::classroom) << reply.status << " " << reply.body.substr(0, 200);
    }
}

// A refusal of the body's type, told apart from a route's own 403 (such as a wrong pairing code).
bool refused_for_its_type(const HttpReply& reply) {
    const std::string text = "请求格式错误";
    const auto escaped = json_escaped(text);
    return reply.status == 403 && (reply.body.find(text) != std::string::npos ||
                                   reply.body.find(escaped.substr(1, escaped.size() - 2)) != std::string::npos);
}

TEST_F(PolicyTable, RoutesTakeOnlyTheirBodyTypes) {
    for (const auto& rule : rules_) {
        if (rule.method != "POST") continue;
        SCOPED_TRACE(rule.pattern);
        const auto body = rule.policy.body;
        // What a cross-site form may send without asking first.
        const auto plain = send(rule, "text/plain");
        EXPECT_EQ(refused_for_its_type(plain), body != BodyType::any) << plain.status << " " << plain.body.substr(0, 200);
        if (body == BodyType::json) {
            EXPECT_TRUE(refused_for_its_type(send(rule, "application/x-www-form-urlencoded"))) << "a form on a JSON route";
        }
        if (body == BodyType::form) {
            EXPECT_TRUE(refused_for_its_type(send(rule, "application/json"))) << "JSON on a form route";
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
        // The pool's own refusal, not a route's 503 for a service that is not set up.
        EXPECT_EQ(reply.status, 503) << "a slow route must wait on the slow pool: " << reply.body.substr(0, 200);
        EXPECT_EQ(reply.header("retry-after"), "5") << reply.body.substr(0, 200);
        EXPECT_NE(reply.body.find(json_escaped("服务繁忙，请稍后再试")), std::string::npos) << reply.body.substr(0, 200);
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
