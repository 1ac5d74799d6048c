// The route table exactly as the executables build it, over real HTTP: every rule is reached by
// its own handler, never by the 405 reply or the catch-all's not-found reply.
#include "assembly/route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "ai/deviv_api_client.h"
#include "assembly/classroom_server.h"
#include "app/config.h"
#include "support/http_client.h"
#include "support/origins.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using testing::HttpReply;
using testing::TempDir;

enum class Body { none, json, form };

// How one rule is tried: the request path (decoded; empty: the pattern itself), the body it
// carries (JSON routes get application/json, form routes multipart/form-data) and, where the
// test's files let the handler succeed, the status it must give.
struct RouteProbe {
    std::string method;
    std::string pattern;
    std::string path = "";
    Body body = Body::none;
    int status = 0;  // 0: any reply of the route's own handler
};

// Every route the classroom server publishes. A rule that the table registers without a row
// here is still tried, with its variables filled in and an empty JSON body.
const std::vector<RouteProbe>& published_routes() {
    static const std::vector<RouteProbe> routes = {
        {"GET", "/"},
        {"GET", "/我的课件"},
        {"GET", "/我的课件/<path>", "/我的课件/teach/index.html", Body::none, 200},
        {"GET", "/api/templates/tree"},
        {"GET", "/api/templates/list"},
        {"GET", "/api/tree"},
        {"GET", "/api/templates/read"},
        {"GET", "/api/templates/download"},
        {"POST", "/api/templates/upload", "", Body::form},
        {"POST", "/api/web2local/convert", "", Body::json},
        {"POST", "/api/submit", "", Body::json},
        {"GET", "/api/submissions"},
        {"POST", "/api/submissions/delete", "", Body::json},
        {"GET", "/api/deepseek-info", "", Body::none, 200},
        {"GET", "/api/tts/styles", "", Body::none, 200},
        {"POST", "/api/tts/generate", "", Body::json},
        {"GET", "/speech/<filename>", "/speech/sample.mp3", Body::none, 200},
        {"POST", "/api/chat/completions", "", Body::json},
        {"POST", "/api/images/edit", "", Body::form},
        {"GET", "/generated/<filename>", "/generated/sample.png", Body::none, 200},
        {"POST", "/api/3d/image-to-3d", "", Body::json},
        {"POST", "/api/3d/text-to-3d", "", Body::json},
        {"POST", "/api/web/generate", "", Body::json},
        {"POST", "/api/voice/clone/extract", "", Body::form},
        {"POST", "/api/voice/clone/save-style", "", Body::json},
        {"POST", "/api/video/text-to-video", "", Body::json},
        {"POST", "/api/video/image-to-video", "", Body::json},
        {"GET", "/api/video/status/<task_id>", "/api/video/status/task-1"},
        {"GET", "/api/ai/config", "", Body::none, 200},
        {"POST", "/api/ai/config", "", Body::json, 200},
        {"GET", "/<path>", "/app.js", Body::none, 200},
        {"GET", "/pair", "", Body::none, 200},
        {"POST", "/pair", "", Body::form, 403},
        {"GET", "/api/role", "", Body::none, 200},
        {"POST", "/api/pairing/revoke", "", Body::json, 200},
        {"GET", "/api/submissions/export"},
        {"GET", "/api/submissions/export-files"},
        {"GET", "/api/submissions/events"},
        {"GET", "/api/tasks", "", Body::none, 200},
        {"GET", "/api/roster"},
        {"POST", "/api/roster", "", Body::json},
        {"POST", "/api/roster/import", "", Body::form},
    };
    return routes;
}

std::string method_name(server::Method method) { return method == server::Method::get ? "GET" : "POST"; }

// The published routes, then a probe made from the pattern of every other rule of the table.
std::vector<RouteProbe> probes_for(const server::Router& table) {
    auto probes = published_routes();
    for (const auto& rule : table.rules()) {
        const auto method = method_name(rule.method);
        const bool listed = std::any_of(probes.begin(), probes.end(), [&](const RouteProbe& probe) {
            return probe.method == method && probe.pattern == rule.pattern;
        });
        if (listed) continue;
        probes.push_back({method, rule.pattern,
                          std::regex_replace(rule.pattern, std::regex("<[a-z_]+>"), "sample"),
                          rule.method == server::Method::get ? Body::none : Body::json});
    }
    return probes;
}

// Why a reply shows that no rule of its own took the request; empty when one did.
std::string misrouted(const HttpReply& reply, const std::string& path) {
    if (!reply.error.empty()) return "no reply: " + reply.error;
    if (reply.status == 405) return "405: no rule for the method";
    if (reply.status == 404 && reply.body == "文件不存在: " + path.substr(1))
        return "the catch-all's not-found reply";
    if (reply.status == 404 && reply.body.find("<title>404 Not Found</title>") != std::string::npos &&
        reply.body.size() < 80) {
        return "no rule for the path";
    }
    return "";
}

class ProductionRouteTable : public ::testing::Test {
  protected:
    void SetUp() override {
        paths = AppPaths{RunKind::development, base.path(), base.path(), base.path()};
        // Every provider is a closed port of this machine, so nothing leaves it.
        std::string ini;
        for (const char* section : {"TEXT", "IMAGE", "VIDEO", "VISION"}) {
            ini += std::string("[") + section +
                   "]\nbase_url = http://127.0.0.1:9/v1\napi_key = sk-route-table-0000\n\n";
        }
        base.write("config.ini", ini);
        base.write("web/app.js", "console.log('served by the catch-all');\n");
        base.write("我的课件/teach/index.html", "<p>teach</p>\n");
        base.write("我的课件/speech/sample.mp3", "ID3 sample");
        base.write("我的课件/image/sample.png", "\x89PNG sample");
        set_app_paths(paths);
        ::testing::internal::CaptureStdout();
        replace_settings(derive_settings(load_config(paths)));
        ai_client = std::make_shared<ai::DevivAPIClient>(current_settings().api_key);
        server = std::make_unique<ClassroomServer>(paths, ai_client);
        ServerStartOptions options;
        options.teacher_port = 0;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.start_https = false;
        const auto report = server->start(options);
        console = ::testing::internal::GetCapturedStdout();
        ASSERT_NE(report.http_port, 0) << console;
        origin = "http://127.0.0.1:" + std::to_string(report.http_port);
        teacher_origin = "http://127.0.0.1:" + std::to_string(report.teacher_port);
    }

    // The context the executables build: with roles, so that the pairing routes are in it.
    server::RouteContext production_context() const {
        return classroom_route_context(
            paths, ai_client,
            std::make_shared<server::AccessControl>(server::AccessOptions{{}, paths.base_dir / "data"}));
    }

    void TearDown() override {
        if (server) server->stop();
        replace_settings(derive_settings(std::nullopt));
    }

    HttpReply request(const std::string& method, const std::string& path, Body body) const {
        testing::HttpCall call;
        call.method = method;
        call.url = testing::origin_for(path, origin, teacher_origin) + testing::url_encode(path);
        call.timeout_seconds = 60;
        if (body == Body::json) {
            call.headers = {"Content-Type: application/json"};
            call.body = "{}";
        } else if (body == Body::form) {
            call.form = {{"probe", "1"}};
        }
        return testing::http_call(call);
    }

    TempDir base;
    AppPaths paths;
    std::shared_ptr<ai::DevivAPIClient> ai_client;
    std::unique_ptr<ClassroomServer> server;
    std::string console;
    std::string origin;
    std::string teacher_origin;
};

TEST_F(ProductionRouteTable, RegistersEveryPublishedRoute) {
    const auto table = build_route_table(production_context());
    for (const auto& probe : published_routes()) {
        const bool registered =
            std::any_of(table.rules().begin(), table.rules().end(), [&](const auto& rule) {
                return method_name(rule.method) == probe.method && rule.pattern == probe.pattern;
            });
        EXPECT_TRUE(registered) << probe.method << " " << probe.pattern << " is not in the route table";
    }
}

TEST_F(ProductionRouteTable, EveryRouteIsAnsweredByItsOwnHandler) {
    const auto table = build_route_table(production_context());
    for (const auto& probe : probes_for(table)) {
        const auto path = probe.path.empty() ? probe.pattern : probe.path;
        SCOPED_TRACE(probe.method + " " + probe.pattern + " tried as " + path);
        const auto reply = request(probe.method, path, probe.body);
        EXPECT_EQ(misrouted(reply, path), "") << reply.status << " " << reply.body.substr(0, 300);
        if (probe.status) {
            EXPECT_EQ(reply.status, probe.status) << reply.body.substr(0, 300);
        }
        // A GET rule answers HEAD alike.
        if (probe.method == "GET") {
            const auto head = request("HEAD", path, Body::none);
            EXPECT_EQ(head.status, reply.status);
            EXPECT_EQ(head.body, "");
        }
    }
}

TEST_F(ProductionRouteTable, TheCatchAllAndTheMethodRuleAreTellable) {
    // The cases that the reply checks above rely on, on the production table.
    const auto get_post_only = request("GET", "/api/submissions/delete", Body::none);
    EXPECT_EQ(misrouted(get_post_only, "/api/submissions/delete"), "the catch-all's not-found reply");
    const auto post_get_only = request("POST", "/api/tree", Body::json);
    EXPECT_EQ(post_get_only.status, 405);
    const auto bare_prefix = request("GET", "/我的课件/", Body::none);
    EXPECT_EQ(misrouted(bare_prefix, "/我的课件/"), "the catch-all's not-found reply") << bare_prefix.body;
}

}  // namespace
}  // namespace tavrin
