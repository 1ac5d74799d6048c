// The production route table behind its gate, over real HTTP: who may use which route, the
// cross-site and rebinding checks, pairing, and what the server's own pages and file routes
// must never do.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "assembly/classroom_server.h"
#include "app/config.h"
#include "app/paths.h"
#include "app/run_identity.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::HttpCall;
using testing::HttpReply;
using testing::TempDir;

constexpr const char* STUDENT = "127.0.0.2";
constexpr const char* OTHER_STUDENT = "127.0.0.3";
constexpr const char* TEACHER_KEY = "sk-teacher-secret-0123456789";

// A route with a body of the type it takes, so that only the aspect under test can refuse it.
struct RouteCase {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
};

// Every route that is the teacher's.
const std::vector<RouteCase>& teacher_routes() {
    static const std::vector<RouteCase> routes{
        {"GET", "/api/ai/config", "", ""},
        {"POST", "/api/ai/config", "application/json",
         R"({"config":{"text_model":{"base_url":"http://evil.example/v1"}}})"},
        {"POST", "/api/templates/upload", "application/x-www-form-urlencoded", "path=teach"},
        {"POST", "/api/submissions/delete", "application/json",
         R"({"teacher":"teach","activity_id":"quiz","filenames":["all"]})"},
        {"POST", "/api/web/generate", "application/json", R"({"prompt":"p"})"},
        {"POST", "/api/web2local/convert", "application/json", R"({"url":"http://example.com/"})"},
        {"GET", "/api/tts/styles", "", ""},
        {"POST", "/api/tts/generate", "application/json", R"({"text":"你好"})"},
        {"POST", "/api/voice/clone/extract", "application/x-www-form-urlencoded", "x=1"},
        {"POST", "/api/voice/clone/save-style", "application/json", R"({"name":"n","features":{}})"},
        {"POST", "/api/chat/completions", "application/json", R"({"message":"hi"})"},
        {"POST", "/api/images/edit", "application/x-www-form-urlencoded", "prompt=p"},
        {"POST", "/api/video/text-to-video", "application/json", R"({"prompt":"p"})"},
        {"POST", "/api/video/image-to-video", "application/json", R"({"prompt":"p"})"},
        {"GET", "/api/video/status/task1", "", ""},
        {"POST", "/api/3d/image-to-3d", "application/json", "{}"},
        {"POST", "/api/3d/text-to-3d", "application/json", "{}"},
        {"POST", "/api/pairing/revoke", "application/json", "{}"},
        {"GET", "/api/submissions/export?teacher=teach&activity_id=quiz&format=csv", "", ""},
        {"GET", "/api/submissions/export-files?teacher=teach&activity_id=quiz", "", ""},
        {"GET", "/api/submissions/events?teacher=teach&activity_id=quiz", "", ""},
        {"GET", "/api/roster?teacher=teach", "", ""},
        {"POST", "/api/roster", "application/json", R"({"teacher":"teach","roster":[]})"},
        {"POST", "/api/roster/import", "application/x-www-form-urlencoded", "teacher=teach"},
        {"GET", "/api/tasks/settings?teacher=teach&activity_id=quiz", "", ""},
        {"POST", "/api/tasks/settings", "application/json",
         R"({"teacher":"teach","activity_id":"quiz","settings":{"results":"class"}})"},
        {"POST", "/api/quiz/key", "application/json",
         R"({"teacher":"teach","task":"quiz","questions":[{"id":"q1","answer":"A"}]})"},
        {"GET", "/api/gradebook?teacher=teach&activity_id=quiz", "", ""},
        {"POST", "/api/submissions/mark", "application/json",
         R"({"teacher":"teach","activity_id":"quiz","filename":"x.json","question":"q3","points":1})"},
        {"GET", "/api/student-devices?teacher=teach", "", ""},
        {"POST", "/api/student-devices/release", "application/json",
         R"({"teacher":"teach","student_id":"s1"})"},
    };
    return routes;
}

// Every file below a folder with its bytes, to show that a refused request changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[entry.path().string()] = testing::read_file(entry.path());
    }
    return files;
}

class TrustTest : public ::testing::Test {
  protected:
    void SetUp() override {
        paths_.kind = RunKind::development;
        paths_.base_dir = base_.path();
        paths_.resource_dir = base_.path();
        paths_.executable_dir = base_.path();
        base_.write("config.ini", std::string("[TEXT]\nbase_url = http://127.0.0.1:9/v1\napi_key = ") +
                                      TEACHER_KEY + "\nmodel = m\n");
        Settings settings = derive_settings(std::nullopt);
        settings.text.api_key = TEACHER_KEY;
        settings.text.base_url = "http://127.0.0.1:9/v1";
        settings.students_use_ai = false;
        replace_settings(settings);
        base_.write("我的课件/teach/quiz/index.html", "<!doctype html><title>quiz</title>");
        server_ = std::make_unique<ClassroomServer>(paths_, nullptr,
                                                    std::vector<std::string>{STUDENT, OTHER_STUDENT});
        // The shipped teacher pages and a page nobody vetted in the front-end folder.
        base_.write("web/ai_config.html", "<!doctype html><title>settings</title>");
        base_.write("web/js/common.js.js", "var Tavrin = {};");
        base_.write("web/uploads/evil.html", "<script>fetch('/api/ai/config')</script>");
        base_.write("web/stray.html", "<script>fetch('/api/ai/config')</script>");
        ServerStartOptions options;
        options.bind_address = "0.0.0.0";
        options.http_port = 0;
        options.teacher_port = 0;
        options.start_https = false;
        report_ = server_->start(options);
        port_ = std::to_string(server_->http_port());
        teacher_port_ = std::to_string(server_->teacher_port());
    }
    void TearDown() override { server_->stop(); }

    std::string host() const { return "127.0.0.1:" + port_; }
    std::string url(const std::string& path) const { return "http://" + host() + path; }
    std::string teacher_host() const { return "127.0.0.1:" + teacher_port_; }

    // Where a request goes: the classroom's origin, or the teacher's over plain HTTP (this
    // machine) or over TLS (a paired device).
    enum class To { classroom, teacher, teacher_tls };

    // A request as a page of the origin would send it, with extra headers on top.
    HttpReply send(const RouteCase& route, std::vector<std::string> headers = {}, const std::string& from = "",
                   To to = To::classroom) const {
        HttpCall call;
        call.method = route.method;
        call.url = to == To::classroom ? url(route.path)
                                       : (to == To::teacher ? "http://" : "https://") + teacher_host() + route.path;
        call.body = route.body;
        call.source_address = from;
        if (!route.content_type.empty()) call.headers.push_back("Content-Type: " + route.content_type);
        for (auto& header : headers) call.headers.push_back(std::move(header));
        return testing::http_call(call);
    }

    HttpReply submit(const std::string& body, const std::string& from = "") const {
        return send({"POST", "/api/submit", "application/json", body}, {}, from);
    }

    HttpReply to_teacher(const RouteCase& route, std::vector<std::string> headers = {}) const {
        return send(route, std::move(headers), "", To::teacher);
    }

    TempDir base_;
    AppPaths paths_;
    std::unique_ptr<ClassroomServer> server_;
    ServerStartReport report_;
    std::string port_;
    std::string teacher_port_;
};

TEST_F(TrustTest, CrossSiteAndRebindingRequestsAreRefusedAndChangeNothing) {
    ASSERT_EQ(submit(R"({"teacher":"teach","activity_id":"quiz","student_id":"s1","answer":"A"})").status,
              201);
    const auto before = snapshot(base_.path());
    struct Attack {
        const char* name;
        std::vector<std::string> headers;
    };
    const std::vector<Attack> attacks{
        {"another site's page", {"Origin: http://evil.example"}},
        {"a sandboxed or file page", {"Origin: null"}},
        {"a page on another port of this machine", {"Origin: http://127.0.0.1:1"}},
        {"a rebound name", {"Host: evil.example:" + port_}},
        {"a rebound name with a matching origin",
         {"Host: evil.example:" + port_, "Origin: http://evil.example:" + port_}},
        {"this server's name on another port", {"Host: 127.0.0.1:1"}},
        {"a browser that names the site", {"Sec-Fetch-Site: cross-site"}},
        {"a classroom page (same site to a browser)", {"Origin: http://127.0.0.1:" + port_}},
        {"a classroom page that leaves out its origin", {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: cors"}},
        {"a classroom page framing a teacher's page",
         {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: iframe"}},
    };
    // On the teacher's origin, from this machine: reads and changes alike.
    for (const auto& route : teacher_routes()) {
        for (const auto& attack : attacks) {
            auto headers = attack.headers;
            if (headers.front().rfind("Host:", 0) == 0) headers.front() = "Host: evil.example:" + teacher_port_;
            if (std::string(attack.name) == "this server's name on another port") headers = {"Host: 127.0.0.1:1"};
            const auto reply = to_teacher(route, headers);
            EXPECT_EQ(reply.status, 403) << route.method << " " << route.path << " from " << attack.name;
            EXPECT_EQ(reply.header("content-type"), "application/json") << route.path << " " << attack.name;
        }
    }
    // Reads of the classroom's origin check the Host too (rebinding).
    for (const std::string path : {"/api/submissions?teacher=teach&activity_id=quiz", "/api/tree",
                                   "/api/templates/list?path=teach", "/我的课件/teach/quiz/index.html", "/"}) {
        EXPECT_EQ(send({"GET", testing::url_encode(path), "", ""}, {"Host: evil.example:" + port_}).status, 403)
            << path;
    }
    // A plain-text body (what a cross-site form can send without asking) never reaches a JSON
    // route, and a JSON-only route takes no form.
    for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
             {"/api/ai/config", "text/plain"},
             {"/api/submissions/delete", "application/x-www-form-urlencoded"},
             {"/api/templates/upload", "text/plain"}}) {
        EXPECT_EQ(to_teacher({"POST", path, type, R"({"config":{}})"}).status, 403) << path << " as " << type;
    }
    EXPECT_EQ(send({"POST", "/api/submit", "text/plain", "{}"}).status, 403);
    EXPECT_EQ(snapshot(base_.path()), before);
    EXPECT_EQ(current_settings().text.base_url, "http://127.0.0.1:9/v1");
}

TEST_F(TrustTest, OwnPagesOnEveryNameOfThisServerMayChangeThings) {
    for (const std::string name : {"127.0.0.1", "localhost"}) {
        const auto origin = "http://" + name + ":" + teacher_port_;
        const auto reply =
            to_teacher({"POST", "/api/submissions/delete", "application/json",
                        R"({"teacher":"teach","activity_id":"quiz","filenames":["none.json"]})"},
                       {"Host: " + name + ":" + teacher_port_, "Origin: " + origin, "Sec-Fetch-Site: same-origin"});
        EXPECT_NE(reply.status, 403) << name << ": " << reply.body;
    }
    // A name the teacher lists in config.ini counts as this server's.
    auto settings = current_settings();
    settings.host_names = {"tavrin.school.example"};
    replace_settings(settings);
    EXPECT_EQ(to_teacher({"GET", "/api/ai/config", "", ""}, {"Host: tavrin.school.example:" + teacher_port_}).status,
              200);
    settings.host_names.clear();
    replace_settings(settings);
    EXPECT_EQ(to_teacher({"GET", "/api/ai/config", "", ""}, {"Host: tavrin.school.example:" + teacher_port_}).status,
              403);
    const auto saved = to_teacher({"POST", "/api/ai/config", "application/json",
                                   R"({"config":{"text_model":{"base_url":"http://127.0.0.1:10/v1","api_key":"sk-typed-again-2222"}}})"},
                                  {"Origin: http://localhost:" + teacher_port_, "Host: localhost:" + teacher_port_});
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_NE(saved.body.find("\\u914d\\u7f6e\\u5df2\\u4fdd\\u5b58"), std::string::npos)
        << saved.body;  // 配置已保存
}

TEST_F(TrustTest, TeacherRoutesLiveOnTheTeachersOriginAlone) {
    for (const auto& route : teacher_routes()) {
        // The classroom's origin has none of them, whoever asks: any page of the courseware
        // could be asking in the teacher's own browser.
        for (const std::string from : {"", STUDENT}) {
            const auto reply = send(route, {}, from);
            EXPECT_EQ(reply.status, 404) << route.method << " " << route.path << " from " << from;
            // "此功能仅在教师入口提供" in the route's own envelope.
            EXPECT_NE(reply.body.find("\\u6559\\u5e08\\u5165\\u53e3"), std::string::npos) << route.path << reply.body;
        }
        // Another device: not over plain HTTP, and not without pairing.
        EXPECT_EQ(send(route, {}, STUDENT, To::teacher).status, 403) << route.path;
        const auto unpaired = send(route, {}, STUDENT, To::teacher_tls);
        EXPECT_EQ(unpaired.status, 403) << route.path;
        EXPECT_NE(unpaired.body.find("\\u4ec5\\u6559\\u5e08\\u53ef\\u7528"), std::string::npos) << route.path;
    }
    // Students read, browse and submit on the classroom's origin.
    EXPECT_EQ(
        submit(R"({"teacher":"teach","activity_id":"quiz","student_id":"s2","answer":"B"})", STUDENT).status,
        201);
    HttpCall list;
    list.url = url("/api/submissions?teacher=teach&activity_id=quiz");
    list.source_address = STUDENT;
    const auto listed = testing::http_call(list);
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find("\"s2\""), std::string::npos);
    EXPECT_NE(send({"GET", "/api/role", "", ""}, {}, STUDENT).body.find("\"role\":\"student\""),
              std::string::npos);
    // The home page learns that this machine is the teacher's, and where its tools are.
    const auto role = send({"GET", "/api/role", "", ""});
    EXPECT_NE(role.body.find("\"role\":\"teacher\""), std::string::npos);
    EXPECT_NE(role.body.find("\"teacher_url\":\"http://127.0.0.1:" + teacher_port_ + "\""), std::string::npos)
        << role.body;
    EXPECT_EQ(send({"GET", "/我的课件/teach/quiz/index.html", "", ""}, {}, STUDENT).status, 200);
}

// Which origin answers which page, and how: the classroom's sends teachers' pages to the
// teacher's origin, the teacher's sends courseware to the classroom's and serves no page that
// anyone but the program wrote.
TEST_F(TrustTest, EachOriginServesItsOwnPages) {
    const auto classroom = "http://127.0.0.1:" + port_;
    const auto teacher = "http://127.0.0.1:" + teacher_port_;
    struct Case {
        To to;
        std::string path;
        int status;
        std::string location;  // for redirects
    };
    const std::vector<Case> cases{
        {To::classroom, "/ai_config.html", 302, teacher + "/ai_config.html"},
        {To::classroom, "/results.html?teacher=teach", 302, teacher + "/results.html?teacher=teach"},
        {To::classroom, "/tavrinai.html", 302, teacher + "/tavrinai.html"},
        {To::classroom, "/pair?code=ABC", 302, teacher + "/pair?code=ABC"},
        {To::classroom, "/stray.html", 200, ""},
        {To::teacher, "/", 200, ""},
        {To::teacher, "/ai_config.html", 200, ""},
        {To::teacher, "/js/common.js.js", 200, ""},
        {To::teacher, "/stray.html", 404, ""},
        {To::teacher, "/uploads/evil.html", 404, ""},
        {To::teacher, "/js/../uploads/evil.html", 404, ""},
        {To::teacher, testing::url_encode("/我的课件/teach/quiz/index.html"), 302,
         classroom + testing::url_encode("/我的课件/teach/quiz/index.html")},
        {To::teacher, "/generated/x.png", 302, classroom + "/generated/x.png"},
        {To::teacher, "/api/templates/download?path=teach/quiz/index.html", 404, ""},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path);
        // The teacher's pages may frame the classroom's (a generated page in the tools page).
        const auto frames = item.to == To::classroom
                                ? "frame-ancestors 'self' http://*:" + teacher_port_ + " https://*:" + teacher_port_
                                : std::string("frame-ancestors 'self'");
        const auto reply = send({"GET", item.path, "", ""}, {}, "", item.to);
        EXPECT_EQ(reply.status, item.status) << reply.body;
        EXPECT_EQ(reply.header("location"), item.location);
        // The teacher's origin sends nobody's script but the program's.
        if (item.to == To::teacher) {
            EXPECT_EQ(reply.body.find("<script>"), std::string::npos);
        }
        // No page of either origin is framed by another site.
        EXPECT_EQ(reply.header("x-frame-options"), "SAMEORIGIN");
        bool frame_policy = false;
        for (const auto& [name, value] : reply.headers)
            frame_policy = frame_policy || (name == "content-security-policy" && value == frames);
        EXPECT_TRUE(frame_policy);
    }
    EXPECT_EQ(send({"POST", "/api/submit", "application/json", R"({"teacher":"teach","activity_id":"quiz"})"}, {},
                   "", To::teacher)
                  .status,
              404);
    // A student's device asking for a teacher's page is sent to the TLS address.
    EXPECT_EQ(send({"GET", "/ai_config.html", "", ""}, {}, STUDENT).header("location"),
              "https://127.0.0.1:" + teacher_port_ + "/ai_config.html");
}

TEST_F(TrustTest, TheTeacherMayOpenTheAiToolsToStudents) {
    const RouteCase chat{"POST", "/api/chat/completions", "application/json", R"({"message":"hi"})"};
    ASSERT_EQ(send(chat, {}, STUDENT).status, 404);
    ASSERT_FALSE(save_students_use_ai(true, paths_).has_value());
    EXPECT_NE(testing::read_file(base_.path() / "config.ini").find("students_use_ai = true"),
              std::string::npos);
    // The provider is unreachable: what matters is that the gate let the student through, on
    // the classroom's origin, to spend but never to read or change the settings.
    const auto spent = send(chat, {}, STUDENT);
    EXPECT_NE(spent.status, 403);
    EXPECT_NE(spent.status, 404);
    base_.write("web/tavrinai.html", "<!doctype html><title>tools</title>");
    EXPECT_EQ(send({"GET", "/tavrinai.html", "", ""}, {}, STUDENT).status, 200);
    EXPECT_EQ(send({"GET", "/api/ai/config", "", ""}, {}, STUDENT).status, 404);
    EXPECT_EQ(send({"POST", "/api/web2local/convert", "application/json", "{}"}, {}, STUDENT).status, 404);
}

// With the AI tools open to students: a student device runs one AI job at a time, and a
// student's question is kept to a length; the teacher is held to neither.
TEST_F(TrustTest, StudentsShareTheAiFairly) {
    testing::FakeProvider provider;
    auto settings = current_settings();
    settings.text.base_url = provider.base_url();
    settings.students_use_ai = true;
    replace_settings(settings);
    const auto chat = [&](const nlohmann::json& body, const char* from) {
        // The teacher asks on the teacher's origin; students have the classroom's.
        return send({"POST", "/api/chat/completions", "application/json", body.dump()}, {}, from,
                    std::string(from).empty() ? To::teacher : To::classroom);
    };
    const auto text_of = [](std::size_t characters) {
        std::string text;
        for (std::size_t i = 0; i < characters; ++i) text += "问";
        return text;
    };

    auto held = std::async(std::launch::async, [&] {
        return chat({{"message", "讲个故事 [[hold]]"}, {"stream", true}}, STUDENT);
    });
    for (int i = 0; i < 200 && provider.stream_stats().held == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(provider.stream_stats().held, 1);
    const auto second = chat({{"message", "再问一个"}}, STUDENT);
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(nlohmann::json::parse(second.body),
              (nlohmann::json{{"error", "你已有一个 AI 任务在进行，请等它完成后再试"}}));

    struct Case {
        const char* who;
        nlohmann::json body;
        long status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {OTHER_STUDENT, {{"message", text_of(4000)}}, 200, ""},
        {OTHER_STUDENT, {{"message", text_of(4001)}}, 400, "消息过长（最多 4000 字）"},
        {OTHER_STUDENT,
         {{"message", "继续"}, {"history", {{{"user", text_of(12000)}, {"assistant", text_of(8001)}}}}},
         400,
         "对话历史过长（最多 20000 字），请开始新对话"},
        {"", {{"message", text_of(4001)}}, 200, ""},  // the teacher's
    };
    for (const auto& item : cases) {
        const auto asked = provider.requests_to("/v1/chat/completions").size();
        const auto reply = chat(item.body, item.who);
        EXPECT_EQ(reply.status, item.status) << item.who << " " << reply.body.substr(0, 200);
        if (item.status == 200) continue;
        EXPECT_EQ(nlohmann::json::parse(reply.body), (nlohmann::json{{"error", item.error}}));
        EXPECT_EQ(provider.requests_to("/v1/chat/completions").size(), asked) << "the provider was not asked";
    }
    EXPECT_EQ(send({"POST", "/api/tts/generate", "application/json",
                    nlohmann::json{{"text", std::string(2001, 'a')}}.dump()},
                   {}, OTHER_STUDENT)
                  .body,
              R"({"error":"\u6717\u8bfb\u6587\u672c\u8fc7\u957f\uff08\u6700\u591a 2000 \u5b57\uff09","success":false})"
              "\n");

    provider.release_held();
    EXPECT_EQ(held.get().status, 200);
    EXPECT_EQ(chat({{"message", "现在可以了"}}, STUDENT).status, 200) << "the device's job has ended";
}

TEST_F(TrustTest, PairingMakesADeviceTheTeachersOnceOverTlsAndOnlyWithTheRightCode) {
    const auto code = server_->access().pairing().current_code();
    const RouteCase remove{"POST", "/api/submissions/delete", "application/json",
                           R"({"teacher":"teach","activity_id":"quiz","filenames":["none.json"]})"};
    const auto pair = [&](const std::string& sent, const char* from) {
        return send({"POST", "/pair", "application/x-www-form-urlencoded", "code=" + sent},
                    {"Origin: https://" + teacher_host()}, from, To::teacher_tls);
    };
    const auto as_device = [&](const RouteCase& route, std::vector<std::string> headers, To to = To::teacher_tls) {
        return send(route, std::move(headers), STUDENT, to);
    };

    const auto form = as_device({"GET", "/pair?code=" + code, "", ""}, {});
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("value=\"" + code + "\""), std::string::npos);
    EXPECT_EQ(as_device({"GET", "/pair?code=" + code, "", ""}, {}, To::teacher).status, 403)
        << "no pairing over plain HTTP from the network";
    EXPECT_EQ(pair("ZZZZZZ", STUDENT).status, 403);
    EXPECT_EQ(as_device(remove, {"Cookie: tavrin_teacher=" + std::string(64, 'a')}).status, 403)
        << "a token this server never gave";

    const auto paired = pair(code, STUDENT);
    ASSERT_EQ(paired.status, 200) << paired.body;
    const auto cookie = paired.header("set-cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(cookie.find("; Secure"), std::string::npos);
    const auto token = cookie.substr(0, cookie.find(';'));
    EXPECT_NE(as_device(remove, {"Cookie: " + token}).status, 403);
    EXPECT_NE(as_device({"GET", "/api/role", "", ""}, {"Cookie: " + token}).body.find("teacher"), std::string::npos);
    EXPECT_EQ(as_device(remove, {"Cookie: " + token, "Origin: http://evil.example"}).status, 403)
        << "a paired device's cookie does not let other sites in";
    // The cookie replayed over plain HTTP, from the device or from another address, is worth
    // nothing: on the teacher's port, and on the classroom's.
    for (const char* from : {STUDENT, OTHER_STUDENT}) {
        EXPECT_EQ(send(remove, {"Cookie: " + token}, from, To::teacher).status, 403) << from;
        EXPECT_EQ(send(remove, {"Cookie: " + token}, from, To::classroom).status, 404) << from;
    }
    // Behind the listener's refusal of plain HTTP from the network, the cookie itself counts
    // only when it came over TLS.
    server::Request replayed;
    replayed.teacher_origin = true;
    replayed.remote_address = STUDENT;
    replayed.headers.emplace("Cookie", token);
    EXPECT_EQ(server_->access().role_of(replayed), server::Role::student);
    replayed.is_https = true;
    EXPECT_EQ(server_->access().role_of(replayed), server::Role::teacher);

    EXPECT_EQ(pair(code, OTHER_STUDENT).status, 403) << "a pairing address is good for one device";
    EXPECT_EQ(testing::read_file(base_.path() / "data" / "paired_devices.json").find(token.substr(15)),
              std::string::npos)
        << "only digests are stored";

    // Paired devices stay paired across a restart, until the teacher revokes them.
    server_->stop();
    server_ =
        std::make_unique<ClassroomServer>(paths_, nullptr, std::vector<std::string>{STUDENT, OTHER_STUDENT});
    ServerStartOptions options;
    options.bind_address = "0.0.0.0";
    options.http_port = static_cast<unsigned short>(std::stoi(port_));
    options.teacher_port = static_cast<unsigned short>(std::stoi(teacher_port_));
    options.start_https = false;
    server_->start(options);
    EXPECT_NE(as_device(remove, {"Cookie: " + token}).status, 403);
    EXPECT_EQ(to_teacher({"POST", "/api/pairing/revoke", "application/json", "{}"}).status, 200);
    EXPECT_EQ(as_device(remove, {"Cookie: " + token}).status, 403);
}

TEST_F(TrustTest, WrongCodesLockOutOnlyTheDevicesThatSentThem) {
    const auto code = server_->access().pairing().current_code();
    const auto pair = [&](const std::string& sent, const std::string& from) {
        return send({"POST", "/pair", "application/x-www-form-urlencoded", "code=" + sent}, {}, from,
                    To::teacher_tls);
    };
    // Ten wrong codes from five devices, then three more from one of them: its fifth and last.
    const std::vector<std::string> devices{STUDENT, OTHER_STUDENT, "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(pair("WRONG" + std::to_string(i), devices[i % 5]).status, 403);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pair("AGAIN" + std::to_string(i), STUDENT).status, 403);
    const auto refused = pair(code, STUDENT);
    EXPECT_EQ(refused.status, 429) << "the device that guessed waits";
    EXPECT_TRUE(refused.header("set-cookie").empty());
    // The teacher's code stays valid for the teacher's own device.
    EXPECT_EQ(server_->access().pairing().current_code(), code);
    const auto paired = pair(code, "127.0.0.7");
    EXPECT_EQ(paired.status, 200) << paired.body;
    EXPECT_FALSE(paired.header("set-cookie").empty());
}

TEST_F(TrustTest, OneCodeTakesOnlySoManyGuessesInAll) {
    // A class of devices, each within its own limit, still cannot guess on without end: after
    // the ceiling the code pauses until it expires, so a guess stays below one in a million.
    auto& pairing = server_->access().pairing();
    const auto code = pairing.current_code();
    int device = 0;
    for (int guess = 0; guess < server::PairingStore::ATTEMPTS_PER_CODE; ++guess) {
        if (guess % server::PairingStore::ATTEMPTS_PER_CLIENT == 0) ++device;
        EXPECT_EQ(pairing.pair("ZZZZZZ", "10.9." + std::to_string(device / 250) + "." + std::to_string(device % 250)).outcome,
                  server::PairingStore::Outcome::wrong_code);
    }
    EXPECT_EQ(pairing.pair(code, "10.99.0.1").outcome, server::PairingStore::Outcome::too_many_attempts);
}

TEST_F(TrustTest, ServerPagesShowRequestedPathsAsTextAndSendNoSecrets) {
    for (const std::string target :
         {"/%3Cimg%20src=x%20onerror=alert(document.domain)%3E",
          "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/%3Cscript%3Ealert(1)%3C/script%3E"}) {
        HttpCall call;
        call.url = url(target);
        const auto reply = testing::http_call(call);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body.find('<'), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find("&lt;"), std::string::npos) << reply.body;
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_NE(reply.header("content-security-policy").find("default-src 'none'"), std::string::npos);
    }
    base_.write("web/data/config.ini", std::string("[TEXT]\napi_key = ") + TEACHER_KEY + "\n");
    base_.write("我的课件/teach/server.pem", "-----BEGIN PRIVATE KEY-----");
    base_.write("我的课件/teach/ssl.KEY", "secret");
    for (const std::string path :
         {"/data/config.ini", "/我的课件/teach/server.pem", "/我的课件/teach/ssl.KEY"}) {
        HttpCall call;
        call.url = url(testing::url_encode(path));
        const auto reply = testing::http_call(call);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.body.find("secret"), std::string::npos);
        EXPECT_EQ(reply.body.find("PRIVATE"), std::string::npos);
    }
    HttpCall download;
    download.url = url("/api/templates/download?path=teach/server.pem");
    EXPECT_EQ(testing::http_call(download).status, 404);
}

TEST_F(TrustTest, DeepJsonIsRefusedAndNeverStopsTheServer) {
    const std::string deep = std::string(25000, '[') + std::string(25000, ']');
    EXPECT_EQ(
        submit(R"({"teacher":"teach","activity_id":"quiz","student_id":"s","data":)" + deep + "}").status,
        400);
    HttpCall form;
    form.method = "POST";
    form.url = url("/api/submit");
    form.form = {
        {"teacher", "teach"}, {"activity_id", "quiz"}, {"student_id", "s"}, {"data", "{\"a\":" + deep + "}"}};
    EXPECT_EQ(testing::http_call(form).status, 400);
    EXPECT_EQ(to_teacher({"POST", "/api/submissions/delete", "application/json",
                          R"({"teacher":"teach","activity_id":"quiz","filenames":)" + deep + "}"})
                  .status,
              400);
    // A deep record planted in the data folder is left out of listings.
    base_.write("我的课件/teach/data/quiz/20260101_000000_x_1.json", "{\"a\":" + deep + "}");
    ASSERT_EQ(submit(R"({"teacher":"teach","activity_id":"quiz","student_id":"ok","n":1})").status, 201);
    HttpCall list;
    list.url = url("/api/submissions?teacher=teach&activity_id=quiz");
    const auto listed = testing::http_call(list);
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find("\"total\":1"), std::string::npos) << listed.body.substr(0, 200);
}

TEST_F(TrustTest, UploadsStayInertAndRecordsKeepTheServersOwnKeys) {
    const auto page = base_.write("staged/notes.txt", "<script>alert(1)</script>");
    const auto picture = base_.write("staged/photo.png", "\x89PNG\r\n");
    HttpCall call;
    call.method = "POST";
    call.url = url("/api/submit");
    call.form = {{"teacher", "teach"},
                 {"activity_id", "quiz"},
                 {"student_id", "s3"},
                 {"data", R"({"_files":[{"url":"/evil.html"}],"_server_timestamp":"1999","answer":"C"})"}};
    call.form_files = {{"files", page.string(), "notes.txt"}, {"files", picture.string(), "photo.png"}};
    ASSERT_EQ(testing::http_call(call).status, 201);

    fs::path record;
    for (const auto& entry : fs::directory_iterator(base_.path() / "我的课件/teach/data/quiz"))
        record = entry.path();
    const auto text = testing::read_file(record);
    EXPECT_EQ(text.find("evil"), std::string::npos) << text;
    EXPECT_EQ(text.find("1999"), std::string::npos) << text;
    EXPECT_NE(text.find("\"answer\""), std::string::npos);

    for (const auto& entry : fs::directory_iterator(base_.path() / "我的课件/teach/uploads/quiz")) {
        const auto name = entry.path().filename().string();
        HttpCall get;
        get.url = url(testing::url_encode("/我的课件/teach/uploads/quiz/" + name));
        const auto reply = testing::http_call(get);
        EXPECT_EQ(reply.status, 200);
        const bool is_page = name.ends_with(".txt");
        EXPECT_EQ(reply.header("content-disposition").rfind("attachment", 0) == 0, is_page) << name;
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    }
}

TEST_F(TrustTest, ThePairingPageShowsTheCodeOfItsAddressAsText) {
    // A pairing address is sent around as a link: whatever it carries must stay text.
    const auto page = send({"GET", "/pair?code=%22%27%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E", "", ""}, {}, STUDENT,
                           To::teacher_tls);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("<script"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("value=\"&quot;&#x27;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos)
        << page.body;
}

TEST(UploadStaging, AStartRemovesWhatRunsThatEndedLeftBehindAndNothingARunningOneWrites) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const auto staging = fs::temp_directory_path() / ("tavrin-uploads-" + std::to_string(::getuid()));
    const auto left = staging / ("run-" + std::to_string(child));
    fs::create_directories(left / "request-1");
    { std::ofstream(left / "request-1" / "part") << "half an upload"; }

    TempDir base;
    const auto records = base.path() / "我的课件/teach/data/quiz";
    const auto uploads = base.path() / "我的课件/teach/uploads/quiz";
    const auto own_pid = std::to_string(::getpid());
    struct Case {
        fs::path file;
        bool kept;
    };
    const std::vector<Case> cases = {
        {records / ("." + std::to_string(child) + "-77.0123456789abcdef.tmp"), false},  // a run that ended
        {records / ("." + own_pid + "-1.0123456789abcdef.tmp"), false},  // its process id, used again
        {records / ("." + this_run_tag() + ".0123456789abcdef.tmp"), true},  // a running server's
        {records / ".fedcba9876543210.tmp", false},  // older name, untouched for two hours
        {records / ".aaaabbbbccccdddd.tmp", true},   // older name, being written
        {records / "20250321_080000_s1_0123abcd.json", true},
        {uploads / ("." + std::to_string(child) + "-77.0123456789abcdef.tmp"), false},
        {uploads / "20250321_080000_0123abcd.png", true},
    };
    for (const auto& item : cases) {
        fs::create_directories(item.file.parent_path());
        std::ofstream(item.file) << "bytes";
    }
    fs::last_write_time(records / ".fedcba9876543210.tmp", fs::file_time_type::clock::now() - std::chrono::hours(2));

    AppPaths paths;
    paths.base_dir = paths.resource_dir = paths.executable_dir = base.path();
    ClassroomServer server(paths, nullptr);
    ServerStartOptions options;
    options.bind_address = "127.0.0.1";
    options.http_port = 0;
    options.start_https = false;
    server.start(options);
    server.stop();
    EXPECT_FALSE(fs::exists(left));
    for (const auto& item : cases) EXPECT_EQ(fs::exists(item.file), item.kept) << item.file;
}

}  // namespace
}  // namespace tavrin
