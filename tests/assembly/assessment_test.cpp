// Assessment through the production route table over real HTTP, with the teacher on this
// machine and students on other loopback addresses, each phone known by its device cookie:
// identities from the roster, quizzes scored by the server, private results.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assembly/classroom_server.h"
#include "app/config.h"
#include "app/paths.h"
#include "support/http_client.h"
#include "support/origins.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpCall;
using testing::HttpReply;

constexpr const char* STUDENT = "127.0.0.2";

// One phone: its cookie jar holds the device cookie the server gave it.
struct Device {
    std::string cookie;  // "tavrin_device=…", empty before the first reply
};

class AssessmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        paths_.kind = RunKind::development;
        paths_.base_dir = base_.path();
        paths_.resource_dir = base_.path();
        paths_.executable_dir = base_.path();
        replace_settings(derive_settings(std::nullopt));
        base_.write("我的课件/teach/roster.csv", "\xEF\xBB\xBF学号,姓名\r\n0301,李四\r\n0302,王五\r\nS01,张三\r\n");
        base_.write("我的课件/teach/quiz/.task.json", R"({"title": "小测", "assessment": {"attempts": 2}})");
        base_.write("我的课件/teach/quiz/answer_key.json", R"({"questions": [
            {"id": "q1", "type": "single", "answer": "B", "points": 20},
            {"id": "q2", "type": "multiple", "answer": "A,C", "points": 30},
            {"id": "q3", "type": "text", "points": 50}]})");
        base_.write("我的课件/teach/board/.task.json", R"({"title": "留言", "results": "class"})");
        server_ = std::make_unique<ClassroomServer>(paths_, nullptr, std::vector<std::string>{STUDENT});
        ServerStartOptions options;
        options.bind_address = "0.0.0.0";
        options.http_port = 0;
        options.teacher_port = 0;
        options.start_https = false;
        server_->start(options);
        origin_ = "http://127.0.0.1:" + std::to_string(server_->http_port());
        teacher_origin_ = "http://127.0.0.1:" + std::to_string(server_->teacher_port());
    }
    void TearDown() override { server_->stop(); }

    HttpReply call(const std::string& method, const std::string& path, const std::string& body, Device* device,
                   const std::string& from) {
        HttpCall request;
        request.method = method;
        // The teacher's calls go to the teacher's origin; a student has only the classroom's.
        request.url = (from.empty() ? testing::origin_for(path, origin_, teacher_origin_) : origin_) + path;
        request.body = body;
        request.source_address = from;
        if (!body.empty()) request.headers.push_back("Content-Type: application/json");
        if (device && !device->cookie.empty()) request.headers.push_back("Cookie: " + device->cookie);
        auto reply = testing::http_call(request);
        const auto set = reply.header("set-cookie");
        if (device && !set.empty()) device->cookie = set.substr(0, set.find(';'));
        return reply;
    }
    HttpReply submit(Device& device, const json& body) {
        return call("POST", "/api/submit", body.dump(), &device, STUDENT);
    }
    HttpReply as_teacher(const std::string& method, const std::string& path, const std::string& body = "") {
        return call(method, path, body, nullptr, "");
    }
    std::vector<json> stored(const std::string& task) const {
        std::vector<json> records;
        const auto folder = base_.path() / path_from_utf8("我的课件/teach/data/" + task);
        if (!fs::exists(folder)) return records;
        for (const auto& entry : fs::directory_iterator(folder))
            records.push_back(json::parse(testing::read_file(entry.path())));
        return records;
    }

    testing::TempDir base_;
    AppPaths paths_;
    std::unique_ptr<ClassroomServer> server_;
    std::string origin_;
    std::string teacher_origin_;
};

json quiz_submission(const std::string& student_id, const json& extra = json::object()) {
    json body = {{"teacher", "teach"}, {"activity_id", "quiz"}, {"student_id", student_id}};
    body.update(extra);
    return body;
}

TEST_F(AssessmentTest, BadIdentitiesAreRefusedBeforeAnythingIsStored) {
    struct Case {
        std::string student_id;
        std::string message;
    };
    const std::vector<Case> cases{
        {"03\n01", "学号不能包含控制字符或换行"},
        {"0301\x07", "学号不能包含控制字符或换行"},
        {std::string(300, '9'), "学号不能超过 64 个字符"},
        {"   ", "学号不能为空"},
        {"9999", "名单中没有学号 9999，请检查后重新输入"},
    };
    for (const auto& c : cases) {
        Device phone;
        const auto reply = submit(phone, quiz_submission(c.student_id, {{"answers", {{"q1", "B"}}}}));
        EXPECT_EQ(reply.status, 400) << c.student_id;
        EXPECT_EQ(json::parse(reply.body)["message"], c.message) << c.student_id;
    }
    EXPECT_TRUE(stored("quiz").empty());
}

TEST_F(AssessmentTest, ADeviceIsBoundToOneRosterStudentUntilTheTeacherReleasesIt) {
    Device first;
    // Full-width digits from a Chinese input method are the roster's 0301; the name is the
    // roster's, not what the page sent.
    auto reply = submit(first, quiz_submission("０３０１", {{"student_name", "假名字"}}));
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["student"], (json{{"student_id", "0301"}, {"student_name", "李四"}}));
    EXPECT_NE(first.cookie.find("tavrin_device="), std::string::npos);

    // The same phone typing a classmate's number still submits as itself.
    ASSERT_EQ(submit(first, quiz_submission("0302")).status, 201);
    for (const auto& record : stored("quiz")) {
        EXPECT_EQ(record["student_id"], "0301");
        EXPECT_EQ(record["student_name"], "李四");
    }
    // Another phone cannot take 0301, nor can a forged cookie.
    Device second;
    reply = submit(second, quiz_submission("0301"));
    EXPECT_EQ(reply.status, 409);
    Device forged{"tavrin_device=" + std::string(32, 'g')};
    EXPECT_EQ(submit(forged, quiz_submission("0301")).status, 409);

    // The teacher sees the device and releases it; then the new phone may join.
    const auto devices = json::parse(as_teacher("GET", "/api/student-devices?teacher=teach").body)["devices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["student_id"], "0301");
    // A student's device has only the classroom's origin, which has no teacher's route.
    EXPECT_EQ(call("POST", "/api/student-devices/release", R"({"teacher":"teach","student_id":"0301"})", nullptr,
                   STUDENT)
                  .status,
              404);
    EXPECT_EQ(as_teacher("POST", "/api/student-devices/release", R"({"teacher":"teach","student_id":"0301"})").status,
              200);
    reply = submit(second, {{"teacher", "teach"}, {"activity_id", "board"}, {"student_id", "0301"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(json::parse(call("GET", "/api/student/me?teacher=teach", "", &second, STUDENT).body)["student_name"],
              "李四");
}

TEST_F(AssessmentTest, TheServerScoresAndIgnoresScoresThePageSends) {
    Device phone;
    const json answers = {{"q1", "B"}, {"q2", "A"}, {"q3", "分母不变"}};
    const auto reply = submit(phone, quiz_submission("S01", {{"answers", answers},
                                                            {"score", 100},
                                                            {"total_score", 100},
                                                            {"correct", {true, true, true}},
                                                            {"points", {{"q1", 20}, {"q2", 30}}}}));
    ASSERT_EQ(reply.status, 201) << reply.body;
    // Computed here independently: q1 right (20), q2 wrong (A is not A,C), q3 left to the teacher.
    const auto record = stored("quiz").at(0);
    EXPECT_EQ(record["score"], 20);
    EXPECT_EQ(record["total_score"], 50);
    EXPECT_EQ(record["full_mark"], 100);
    EXPECT_EQ(record["correct"], (json{true, false, nullptr}));
    EXPECT_EQ(record["points"], (json{{"q1", 20}, {"q2", 0}, {"q3", nullptr}}));
    const auto result = json::parse(reply.body)["result"];
    EXPECT_EQ(result["score"], 20);
    EXPECT_EQ(result["key"][1]["answer"], "A,C");
    EXPECT_EQ(json::parse(reply.body)["attempts_left"], 1);

    // Two attempts are allowed; the third is refused and not stored.
    ASSERT_EQ(submit(phone, quiz_submission("S01", {{"answers", answers}})).status, 201);
    const auto third = submit(phone, quiz_submission("S01", {{"answers", answers}}));
    EXPECT_EQ(third.status, 409);
    EXPECT_EQ(json::parse(third.body)["message"], "提交次数已用完（最多 2 次）");
    EXPECT_EQ(stored("quiz").size(), 2u);
}

TEST_F(AssessmentTest, PrivateTasksListOnlyTheAskingDevicesRecords) {
    Device li;
    Device wang;
    ASSERT_EQ(submit(li, quiz_submission("0301")).status, 201);
    ASSERT_EQ(submit(wang, quiz_submission("0302")).status, 201);
    const auto listed = [&](Device* device, const std::string& from, const std::string& task) {
        const auto reply = call("GET", "/api/submissions?teacher=teach&activity_id=" + task, "", device, from);
        std::vector<std::string> students;
        const auto listing = json::parse(reply.body);
        for (const auto& record : listing["submissions"]) {
            students.push_back(record["student_id"]);
            EXPECT_FALSE(from == STUDENT && record.contains("_device")) << "a student sees no device keys";
        }
        std::sort(students.begin(), students.end());
        return students;
    };
    EXPECT_EQ(listed(&li, STUDENT, "quiz"), std::vector<std::string>{"0301"});
    EXPECT_EQ(listed(&wang, STUDENT, "quiz"), std::vector<std::string>{"0302"});
    EXPECT_EQ(listed(nullptr, STUDENT, "quiz"), std::vector<std::string>{});
    EXPECT_EQ(listed(nullptr, "", "quiz"), (std::vector<std::string>{"0301", "0302"}));

    // A class task (a message board) is everyone's, as before.
    ASSERT_EQ(submit(li, {{"teacher", "teach"}, {"activity_id", "board"}, {"student_id", "0301"}}).status, 201);
    ASSERT_EQ(submit(wang, {{"teacher", "teach"}, {"activity_id", "board"}, {"student_id", "0302"}}).status, 201);
    EXPECT_EQ(listed(&li, STUDENT, "board"), (std::vector<std::string>{"0301", "0302"}));
}

}  // namespace
}  // namespace tavrin
