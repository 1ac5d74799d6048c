// Assessment through the production route table over real HTTP, with the teacher on this
// machine and students on other loopback addresses, each phone known by its device cookie:
// identities from the roster, quizzes scored by the server, private results.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/paths.h"
#include "assembly/classroom_server.h"
#include "base/utf8.h"
#include "results/result_table.h"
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

// Starts a real server on a fresh temporary folder for each test. Requests go through call(),
// while stored() and the files in base_ show what the server wrote, so a test can compare the
// reply with the disk.
class AssessmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        paths_.kind = RunKind::development;
        paths_.base_dir = base_.path();
        paths_.resource_dir = base_.path();
        paths_.executable_dir = base_.path();
        replace_settings(derive_settings(std::nullopt));
        // The roster has a byte order mark and CRLF line ends, as spreadsheet programs write them,
        // and numbers with leading zeros that must stay text. Tests below index the students in
        // this order: 0301, 0302, S01.
        base_.write("我的课件/teach/roster.csv", "\xEF\xBB\xBF学号,姓名\r\n0301,李四\r\n0302,王五\r\nS01,张三\r\n");
        base_.write("我的课件/teach/quiz/.task.json", R"({"title": "小测", "assessment": {"attempts": 2}})");
        // The two choice questions are worth 20 + 30 = 50 points and can be scored from the key.
        // q3 has no answer in the key, so its 50 points wait for the teacher; together they make a
        // full mark of 100.
        base_.write("我的课件/teach/quiz/answer_key.json", R"({"questions": [
            {"id": "q1", "type": "single", "answer": "B", "points": 20},
            {"id": "q2", "type": "multiple", "answer": "A,C", "points": 30},
            {"id": "q3", "type": "text", "points": 50}]})");
        // The board has no answer key and shows its results to the class, the counterpart to the
        // quiz, whose results are private.
        base_.write("我的课件/teach/board/.task.json", R"({"title": "留言", "results": "class"})");
        start_server();
    }
    // Kept apart from SetUp so that a test can stop the server and start another on the same
    // folder, with the files of the first one still there.
    void start_server() {
        server_ = std::make_unique<ClassroomServer>(paths_, nullptr, std::vector<std::string>{STUDENT});
        ServerStartOptions options;
        options.bind_address = "0.0.0.0";
        options.http_port = 0;
        options.teacher_port = 0;
        options.start_https = false;
        server_->start(options);
        // Port 0 means the numbers are known only after start(). They may differ after a restart,
        // so both origins are built anew each time.
        origin_ = "http://127.0.0.1:" + std::to_string(server_->http_port());
        teacher_origin_ = "http://127.0.0.1:" + std::to_string(server_->teacher_port());
    }
    void TearDown() override { server_->stop(); }

    // An empty from makes the call the teacher's, and a null device sends no cookie and keeps
    // none. Otherwise the device's cookie is sent and replaced by one the reply sets.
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
        // Only the name and value go back to the server: "tavrin_device=x; Path=/" is kept as
        // "tavrin_device=x". A reply without the header leaves the jar as it was.
        if (device && !set.empty()) device->cookie = set.substr(0, set.find(';'));
        return reply;
    }
    HttpReply submit(Device& device, const json& body) {
        return call("POST", "/api/submit", body.dump(), &device, STUDENT);
    }
    HttpReply as_teacher(const std::string& method, const std::string& path, const std::string& body = "") {
        return call(method, path, body, nullptr, "");
    }
    // Reads the records straight from the disk, past the server. The order of the files is
    // unspecified, so index 0 is meaningful only where a single record exists.
    std::vector<json> stored(const std::string& task) const {
        std::vector<json> records;
        const auto folder = base_.path() / path_from_utf8("我的课件/teach/data/" + task);
        // Before the first submission the task's data folder may not exist, which counts as no
        // records.
        if (!fs::exists(folder)) return records;
        for (const auto& entry : fs::directory_iterator(folder))
            records.push_back(json::parse(testing::read_file(entry.path())));
        return records;
    }

    // Declared before server_, so it is destroyed after it: the folder outlives the server that
    // uses it.
    testing::TempDir base_;
    AppPaths paths_;
    std::unique_ptr<ClassroomServer> server_;
    std::string origin_;
    std::string teacher_origin_;
};

// Fields in extra replace those of the same name, since update() overwrites whole top-level
// values.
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
    // The cases differ in the reason for refusal: control characters, 300 characters against a
    // limit of 64, spaces that leave nothing, and a well-formed number the roster lacks.
    const std::vector<Case> cases{
        {"03\n01", "学号不能包含控制字符或换行"},
        {"0301\x07", "学号不能包含控制字符或换行"},
        {std::string(300, '9'), "学号不能超过 64 个字符"},
        {"   ", "学号不能为空"},
        {"9999", "名单中没有学号 9999，请检查后重新输入"},
    };
    for (const auto& c : cases) {
        // A new phone for each case keeps an earlier one from having any effect on the next.
        Device phone;
        const auto reply = submit(phone, quiz_submission(c.student_id, {{"answers", {{"q1", "B"}}}}));
        EXPECT_EQ(reply.status, 400) << c.student_id;
        EXPECT_EQ(json::parse(reply.body)["message"], c.message) << c.student_id;
    }
    // Checked on the disk, because a refusal sent after the record was written would look the same
    // in the reply.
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
    // Both records must name 0301, although the second submission asked for 0302: once a device is
    // bound, its binding outweighs the typed number.
    for (const auto& record : stored("quiz")) {
        EXPECT_EQ(record["student_id"], "0301");
        EXPECT_EQ(record["student_name"], "李四");
    }
    // Another phone cannot take 0301, nor can a forged cookie. The refusal is the binding's own
    // (0301's attempts are used up too, which would also answer 409).
    Device second;
    // A cookie of the right name whose value the server never gave out. It must be treated like an
    // unknown phone.
    Device forged{"tavrin_device=" + std::string(32, 'g')};
    for (auto* other : {&second, &forged}) {
        reply = submit(*other, quiz_submission("0301"));
        EXPECT_EQ(reply.status, 409);
        EXPECT_NE(json::parse(reply.body).value("message", "").find("已在另一台设备上登记"), std::string::npos)
            << reply.body;
    }

    // The teacher sees the device and releases it; then the new phone may join.
    const auto devices = json::parse(as_teacher("GET", "/api/student-devices?teacher=teach").body)["devices"];
    // One entry only: the two refused phones left no binding behind.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["student_id"], "0301");
    // A student's device has only the classroom's origin, which has no teacher's route.
    EXPECT_EQ(call("POST", "/api/student-devices/release", R"({"teacher":"teach","student_id":"0301"})", nullptr,
                   STUDENT)
                  .status,
              404);
    EXPECT_EQ(as_teacher("POST", "/api/student-devices/release", R"({"teacher":"teach","student_id":"0301"})").status,
              200);
    // Sent to the board because the quiz allows two attempts and 0301 has used both; there the new
    // phone would be refused for another reason.
    reply = submit(second, {{"teacher", "teach"}, {"activity_id", "board"}, {"student_id", "0301"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(json::parse(call("GET", "/api/student/me?teacher=teach", "", &second, STUDENT).body)["student_name"],
              "李四");
}

TEST_F(AssessmentTest, TheServerScoresAndIgnoresScoresThePageSends) {
    Device phone;
    // "A" is half of the right answer "A,C". It earns nothing, so there are no partial points for
    // a multiple choice.
    const json answers = {{"q1", "B"}, {"q2", "A"}, {"q3", "分母不变"}};
    const auto reply = submit(phone, quiz_submission("S01", {{"answers", answers},
                                                            {"score", 100},
                                                            {"total_score", 100},
                                                            {"correct", {true, true, true}},
                                                            {"points", {{"q1", 20}, {"q2", 30}}}}));
    ASSERT_EQ(reply.status, 201) << reply.body;
    // Computed here independently: q1 right (20), q2 wrong (A is not A,C), q3 left to the teacher.
    const auto record = stored("quiz").at(0);
    // total_score counts what the server can score, 20 + 30 = 50, while full_mark adds the 50
    // points of q3.
    EXPECT_EQ(record["score"], 20);
    EXPECT_EQ(record["total_score"], 50);
    EXPECT_EQ(record["full_mark"], 100);
    // Null stands for a question not judged yet, which is different from false or 0 points. The
    // list follows the order of the questions in the key.
    EXPECT_EQ(record["correct"], (json{true, false, nullptr}));
    EXPECT_EQ(record["points"], (json{{"q1", 20}, {"q2", 0}, {"q3", nullptr}}));
    const auto result = json::parse(reply.body)["result"];
    EXPECT_EQ(result["score"], 20);
    // The reply shows the key, since this task reveals results after submitting.
    EXPECT_EQ(result["key"][1]["answer"], "A,C");
    EXPECT_EQ(json::parse(reply.body)["attempts_left"], 1);

    // Two attempts are allowed; a double tap on the second sends it eight times at once, and
    // still only one of them is stored. The next is refused.
    std::atomic<int> accepted{0};
    std::vector<std::thread> taps;
    for (int i = 0; i < 8; ++i) {
        // Each thread works on its own copy of the device, because call() may write the cookie it
        // is given. The lambda is mutable so that the copy can change.
        taps.emplace_back([&, copy = phone]() mutable {
            if (submit(copy, quiz_submission("S01", {{"answers", answers}})).status == 201) ++accepted;
        });
    }
    // All threads must end before the counter is final and before the next submission is sent.
    for (auto& tap : taps) tap.join();
    EXPECT_EQ(accepted.load(), 1);
    const auto third = submit(phone, quiz_submission("S01", {{"answers", answers}}));
    EXPECT_EQ(third.status, 409);
    EXPECT_EQ(json::parse(third.body)["message"], "提交次数已用完（最多 2 次）");
    // The first submission and one of the eight taps. Counting attempts and storing the record
    // must happen as one step, or several taps would each see one attempt left.
    EXPECT_EQ(stored("quiz").size(), 2u);
}

TEST_F(AssessmentTest, PrivateTasksListOnlyTheAskingDevicesRecords) {
    Device li;
    Device wang;
    ASSERT_EQ(submit(li, quiz_submission("0301")).status, 201);
    ASSERT_EQ(submit(wang, quiz_submission("0302")).status, 201);
    // Returns the student numbers of the records a caller may see, sorted so that the order of the
    // listing does not matter.
    const auto listed = [&](Device* device, const std::string& from, const std::string& task) {
        const auto reply = call("GET", "/api/submissions?teacher=teach&activity_id=" + task, "", device, from);
        std::vector<std::string> students;
        // Kept in a variable because the loop below walks a part of it; a temporary would be gone
        // before the first step.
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
    // A student's address without a cookie belongs to no known device and gets an empty list, not
    // everyone's records.
    EXPECT_EQ(listed(nullptr, STUDENT, "quiz"), std::vector<std::string>{});
    EXPECT_EQ(listed(nullptr, "", "quiz"), (std::vector<std::string>{"0301", "0302"}));

    // A class task (a message board) is everyone's, as before.
    ASSERT_EQ(submit(li, {{"teacher", "teach"}, {"activity_id", "board"}, {"student_id", "0301"}}).status, 201);
    ASSERT_EQ(submit(wang, {{"teacher", "teach"}, {"activity_id", "board"}, {"student_id", "0302"}}).status, 201);
    EXPECT_EQ(listed(&li, STUDENT, "board"), (std::vector<std::string>{"0301", "0302"}));
}

TEST_F(AssessmentTest, AStudentPicksANameFromTheRosterOnceBeforeAnswering) {
    // The picker's list holds the roster's numbers and names and nothing else.
    Device phone;
    auto reply = call("GET", "/api/student/roster?teacher=teach", "", &phone, STUDENT);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto students = json::parse(reply.body)["students"];
    ASSERT_EQ(students.size(), 3u);
    EXPECT_EQ(students[0], (json{{"student_id", "0301"}, {"name", "李四"}}));
    // Two fields for each student means that no column or state beyond number and name reaches a
    // phone.
    for (const auto& student : students) EXPECT_EQ(student.size(), 2u) << student;

    struct Case {
        const char* what;
        std::string body;
        long status;
        std::string message;
    };
    // The control character is written as a JSON escape, so it exists only after parsing and has
    // to be caught in the decoded value. The number 3 without quotes is valid JSON but not text,
    // and is answered as if nothing was chosen.
    const std::vector<Case> refused{
        {"a number off the roster", R"({"teacher":"teach","student_id":"9999"})", 400,
         "名单中没有学号 9999，请检查后重新输入"},
        {"a control character", "{\"teacher\":\"teach\",\"student_id\":\"0302\\u0007\"}", 400,
         "学号不能包含控制字符或换行"},
        {"no number", R"({"teacher":"teach","student_id":3})", 400, "请选择你的名字或输入学号"},
        {"a teacher that is not there", R"({"teacher":"nobody","student_id":"0302"})", 404, "教师目录不存在"},
    };
    for (const auto& c : refused) {
        Device fresh;
        reply = call("POST", "/api/student/join", c.body, &fresh, STUDENT);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(json::parse(reply.body)["message"], c.message) << c.what;
    }
    // None of the refused picks may leave a device bound.
    EXPECT_TRUE(json::parse(as_teacher("GET", "/api/student-devices?teacher=teach").body)["devices"].empty());

    // Full-width digits from a phone's input method pick 0302; the device is then 王五.
    reply =
        call("POST", "/api/student/join", R"({"teacher":"teach","student_id":"０３０２"})", &phone, STUDENT);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["student_name"], "王五");
    const auto me = json::parse(call("GET", "/api/student/me?teacher=teach", "", &phone, STUDENT).body);
    EXPECT_EQ(me["joined"], true);
    EXPECT_EQ(me["student_id"], "0302");
    // Picking again is harmless; picking someone else, or a classmate's phone taking 王五, is not.
    EXPECT_EQ(call("POST", "/api/student/join", R"({"teacher":"teach","student_id":"0302"})", &phone, STUDENT)
                  .status,
              200);
    // The message names the student the device already belongs to, so the person holding it learns
    // why the pick failed.
    reply = call("POST", "/api/student/join", R"({"teacher":"teach","student_id":"0301"})", &phone, STUDENT);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(json::parse(reply.body)["message"],
              "本设备已登记为 王五（0302）；如需更换，请老师在学情看板解除");
    Device other;
    EXPECT_EQ(call("POST", "/api/student/join", R"({"teacher":"teach","student_id":"0302"})", &other, STUDENT)
                  .status,
              409);
    // What the page sends afterwards names nobody else.
    ASSERT_EQ(submit(phone, quiz_submission("0301", {{"student_name", "李四"}})).status, 201);
    // The typed number and name were 0301 and 李四; the record carries the student the device joined
    // as.
    EXPECT_EQ(stored("quiz").at(0)["student_id"], "0302");
    EXPECT_EQ(stored("quiz").at(0)["student_name"], "王五");

    // Without a roster there is nothing to pick, and typed numbers work as before.
    fs::remove(base_.path() / path_from_utf8("我的课件/teach/roster.csv"));
    EXPECT_TRUE(
        json::parse(call("GET", "/api/student/roster?teacher=teach", "", &other, STUDENT).body)["students"]
            .empty());
    EXPECT_EQ(call("POST", "/api/student/join", R"({"teacher":"teach","student_id":"0301"})", &other, STUDENT)
                  .status,
              404);
    // The phone refused above is still unbound, and without a roster a number that was never
    // listed is accepted.
    EXPECT_EQ(submit(other, quiz_submission("A77")).status, 201);
}

TEST_F(AssessmentTest, ShortAddressesLeadToTaskPagesAndSurviveARestart) {
    // The space and the Chinese characters in the name make the redirect depend on correct percent
    // encoding.
    base_.write("我的课件/teach/quiz/作答 页.html", "<!doctype html><title>quiz</title>");
    const auto link = [&](const std::string& page) {
        return as_teacher("POST", "/api/join-links", json{{"page", page}}.dump());
    };
    auto reply = link("teach/quiz/作答 页.html");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string code = json::parse(reply.body)["code"];
    // Four digits from 1000 to 9999, so a code never starts with a zero that someone might leave
    // out when typing it.
    EXPECT_TRUE(std::regex_match(code, std::regex("[1-9][0-9]{3}"))) << code;
    EXPECT_EQ(json::parse(reply.body)["path"], "/j/" + code);
    // The same page keeps its number, however its path is spelt.
    EXPECT_EQ(json::parse(link("teach\\quiz/./作答 页.html").body)["code"], code);

    // Only the teacher gives numbers, and only to published pages.
    EXPECT_EQ(
        call("POST", "/api/join-links", R"({"page":"teach/quiz/作答 页.html"})", nullptr, STUDENT).status,
        404);  // a student has only the classroom origin
    // The folder of the window's old conversations is the teacher's, pages and all.
    base_.write("我的课件/对话记录/旧对话.html", "<!doctype html><title>chat</title>");
    // The list covers a path out of the folder, files that are not pages, the answer key, a
    // missing page, a folder and an empty path. Only the class of the status is checked, as the
    // cases may be refused for different reasons.
    for (const std::string page :
         {"../outside.html", "teach/roster.csv", "teach/quiz/answer_key.json", "teach/quiz/.task.json",
          "对话记录/旧对话.html", "teach/quiz/missing.html", "teach/quiz", ""}) {
        EXPECT_GE(link(page).status, 400) << page;
    }

    // The address is encoded byte by byte in UTF-8, the space as %20, while the slashes between
    // folders stay as they are.
    const auto location =
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/teach/quiz/%E4%BD%9C%E7%AD%94%20%E9%A1%B5.html";
    reply = call("GET", "/j/" + code, "", nullptr, STUDENT);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("location"), location);
    // Only one page has received a number in this test, so whichever of the two is not its code
    // leads nowhere.
    const std::string unknown = code == "1000" ? "1001" : "1000";
    for (const auto& path :
         {"/j/" + unknown, std::string("/j/0123"), std::string("/j/12345"), std::string("/j/abcd")})
        EXPECT_EQ(call("GET", path, "", nullptr, STUDENT).status, 404) << path;

    // The new server knows only what the folder holds, so the number must have been saved there.
    server_->stop();
    start_server();
    reply = call("GET", "/j/" + code, "", nullptr, STUDENT);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("location"), location);
}

TEST_F(AssessmentTest, SamplesStayOutOfExportsAndTheArchiveAndGoWithOneButton) {
    // Writes a record straight into the data folder, as shipped samples arrive, instead of
    // submitting it. With an upload name it also creates the file and lists it in _files, the size
    // 11 being the length of "sample file".
    const auto sample = [&](const std::string& name, const std::string& student, const std::string& upload) {
        json record = {{"teacher", "teach"},
                       {"activity_id", "board"},
                       {"task_name", "board"},
                       {"student_id", student},
                       {"_server_timestamp", "2025-03-18T10:12:03"},
                       {"_files", json::array()},
                       {"_sample", true},
                       {"message", "示例留言"}};
        if (!upload.empty()) {
            base_.write("我的课件/teach/uploads/board/" + upload, "sample file");
            record["_files"].push_back({{"original_name", "样例.txt"},
                                        {"saved_name", upload},
                                        {"size", 11},
                                        {"url", "/我的课件/teach/uploads/board/" + upload}});
        }
        base_.write("我的课件/teach/data/board/" + name, record.dump(2));
    };
    sample("20250318_101203_S901_00000001.json", "S901", "20250318_101203_00000001.txt");
    sample("20250318_101204_S902_00000002.json", "S902", "");
    // A student cannot mark a record as a sample to hide it from the teacher's figures.
    Device phone;
    // The submission is accepted, but the _sample field is dropped before the record is stored, as
    // the loop below checks.
    ASSERT_EQ(submit(phone, {{"teacher", "teach"},
                             {"activity_id", "board"},
                             {"student_id", "0301"},
                             {"_sample", true},
                             {"message", "真的留言"}})
                  .status,
              201);
    for (const auto& record : stored("board")) {
        if (record["student_id"] == "0301") {
            EXPECT_FALSE(record.contains("_sample"));
        }
    }

    const auto csv = as_teacher("GET", "/api/submissions/export?teacher=teach&activity_id=board&format=csv");
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_NE(csv.body.find("0301"), std::string::npos);
    EXPECT_EQ(csv.body.find("S901"), std::string::npos) << csv.body;
    EXPECT_EQ(csv.body.find("S902"), std::string::npos) << csv.body;
    const auto zip = as_teacher("GET", "/api/submissions/export-files?teacher=teach&activity_id=board");
    ASSERT_EQ(zip.status, 200);
    EXPECT_EQ(zip.body.find("S901"), std::string::npos) << "the archive holds no sample upload";

    const std::string clear = R"({"teacher":"teach","activity_id":"board"})";
    EXPECT_EQ(call("POST", "/api/submissions/samples/delete", clear, nullptr, STUDENT).status, 404);
    // The two samples and the real submission: the student's request deleted nothing.
    EXPECT_EQ(stored("board").size(), 3u);
    const auto cleared = as_teacher("POST", "/api/submissions/samples/delete", clear);
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ(json::parse(cleared.body)["deleted_count"], 2);
    ASSERT_EQ(stored("board").size(), 1u);
    EXPECT_EQ(stored("board").at(0)["student_id"], "0301");
    // Deleting a sample record takes the uploaded file it lists with it.
    EXPECT_FALSE(fs::exists(base_.path() /
                            path_from_utf8("我的课件/teach/uploads/board/20250318_101203_00000001.txt")));
}

// The record file of one stored submission, by its name.
std::string record_text(const testing::TempDir& base, const std::string& task, const std::string& name) {
    return testing::read_file(base.path() / path_from_utf8("我的课件/teach/data/" + task + "/" + name));
}

TEST_F(AssessmentTest, TheTeacherMarksFreeTextAnswersWithinTheirPoints) {
    Device li;
    // A page cannot hand in marks of its own.
    auto reply = submit(li, quiz_submission("0301", {{"answers", {{"q1", "B"}, {"q3", "通分"}}},
                                                     {"_marks", {{"q3", {{"points", 50}}}}}}));
    ASSERT_EQ(reply.status, 201) << reply.body;
    const std::string name = json::parse(reply.body)["filename"];
    // Kept as raw text so that the refusals below can be shown to leave the file the same byte for
    // byte.
    const auto before = record_text(base_, "quiz", name);
    EXPECT_EQ(before.find("_marks"), std::string::npos);

    // Starts from a valid address of q3 in this record. A case overrides only the fields it wants
    // to break, even the file name or the task.
    const auto mark = [&](const json& fields) {
        json body = {{"teacher", "teach"}, {"activity_id", "quiz"}, {"filename", name}, {"question", "q3"}};
        body.update(fields);
        return as_teacher("POST", "/api/submissions/mark", body.dump());
    };
    struct Refusal {
        json fields;
        int status;
        std::string message;
    };
    // The range comes from the key: q3 is worth 50, so 51 is too much. A number in quotes is
    // refused rather than converted. A file name that climbs out of the folder gets the same 404
    // as one that does not exist, and the choice question q1 cannot be marked by hand.
    const std::vector<Refusal> refusals{
        {{{"points", 51}}, 400, "分数必须是 0 到 50 之间的数"},
        {{{"points", -1}}, 400, "分数必须是 0 到 50 之间的数"},
        {{{"points", "40"}}, 400, "分数必须是 0 到 50 之间的数"},
        {{{"points", 40}, {"comment", std::string(201, 'x')}}, 400, "评语最多 200 个字"},
        {{{"points", 40}, {"comment", 7}}, 400, "评语必须是文字"},
        {{{"points", nullptr}, {"comment", "好"}}, 400, "请先给出分数，再写评语"},
        {{{"question", "q1"}, {"points", 20}},
         400,
         "只有文字作答的题目由老师打分，选择题和判断题由服务器评分"},
        {{{"question", "q9"}, {"points", 1}}, 400, "测验中没有这道题: q9"},
        {{{"question", ""}, {"points", 1}}, 400, "缺少题号"},
        {{{"filename", ""}, {"points", 1}}, 400, "缺少提交记录的文件名"},
        {{{"filename", "../quiz/x.json"}, {"points", 1}}, 404, "没有找到这份提交"},
        {{{"filename", "20250101_000000_0301_00000000"}, {"points", 1}}, 404, "没有找到这份提交"},
        {{{"activity_id", "board"}, {"points", 1}},
         400,
         "这个任务没有保存在服务器上的答案，由服务器评分的测验才有成绩册"},
    };
    for (const auto& refusal : refusals) {
        const auto answer = mark(refusal.fields);
        EXPECT_EQ(answer.status, refusal.status) << refusal.fields.dump();
        EXPECT_EQ(json::parse(answer.body)["message"], refusal.message) << refusal.fields.dump();
    }
    // A student cannot mark, not even their own answer.
    EXPECT_EQ(call("POST", "/api/submissions/mark",
                   json{{"teacher", "teach"},
                        {"activity_id", "quiz"},
                        {"filename", name},
                        {"question", "q3"},
                        {"points", 50}}
                       .dump(),
                   &li, STUDENT)
                  .status,
              404);
    // None of the refused requests may have touched the record, not even by writing it again in
    // another layout.
    EXPECT_EQ(record_text(base_, "quiz", name), before);

    // 200 characters of Chinese are a short comment still.
    std::string long_comment;
    // The text is 200 characters but 600 bytes in UTF-8, so the limit has to count characters.
    for (int i = 0; i < 200; ++i) long_comment += "好";
    reply = mark({{"points", 35.5}, {"comment", long_comment}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The server's 20 points for q1 plus the 35.5 given for q3.
    EXPECT_EQ(json::parse(reply.body)["score"], 55.5);
    auto record = json::parse(record_text(base_, "quiz", name));
    EXPECT_EQ(record["score"], 55.5);
    EXPECT_EQ(record["points"]["q3"], 35.5);
    EXPECT_EQ(record["_marks"]["q3"], (json{{"points", 35.5}, {"comment", long_comment}}));
    // Marking rewrites the record, yet the student and the time of submission must stay what they
    // were.
    EXPECT_EQ(record["student_id"], "0301");
    EXPECT_EQ(record["_server_timestamp"], json::parse(before)["_server_timestamp"]);

    // The student sees the points and the comment on their own result page while the task shows
    // results after submitting, and not once the teacher keeps them back.
    const auto own_marks = [&] {
        const auto listing =
            json::parse(call("GET", "/api/submissions?teacher=teach&activity_id=quiz", "", &li, STUDENT).body);
        return listing["submissions"].at(0).value("_marks", json());
    };
    EXPECT_EQ(own_marks()["q3"]["comment"], long_comment);
    ASSERT_EQ(as_teacher("POST", "/api/tasks/settings",
                         json{{"teacher", "teach"}, {"activity_id", "quiz"}, {"settings", {{"reveal", "never"}}}}.dump())
                  .status,
              200);
    EXPECT_TRUE(own_marks().is_null());

    // Taking the mark away leaves the server's score.
    ASSERT_EQ(mark({{"points", nullptr}}).status, 200);
    record = json::parse(record_text(base_, "quiz", name));
    EXPECT_EQ(record["score"], 20);
    EXPECT_FALSE(record.contains("_marks"));
}

TEST_F(AssessmentTest, MarksGivenAtOnceAreAllKept) {
    // An essay of eight parts, marked on two boards at the same moment.
    json key = {{"questions", json::array()}};
    for (int part = 1; part <= 8; ++part)
        key["questions"].push_back({{"id", "p" + std::to_string(part)}, {"type", "text"}, {"points", 10}});
    base_.write("我的课件/teach/essay/.task.json", R"({"title": "作文"})");
    base_.write("我的课件/teach/essay/answer_key.json", key.dump());
    Device li;
    // No answers are sent; the record is still stored and each part can be marked.
    const auto reply = submit(li, {{"teacher", "teach"}, {"activity_id", "essay"}, {"student_id", "0301"}});
    ASSERT_EQ(reply.status, 201) << reply.body;
    const std::string name = json::parse(reply.body)["filename"];
    std::vector<std::thread> boards;
    for (int part = 1; part <= 8; ++part) {
        // The part number is captured by value because the loop changes it while the threads run.
        // The teacher's calls pass no device, so the threads share no cookie.
        boards.emplace_back([&, part] {
            const json body = {{"teacher", "teach"},
                               {"activity_id", "essay"},
                               {"filename", name},
                               {"question", "p" + std::to_string(part)},
                               {"points", part}};
            EXPECT_EQ(as_teacher("POST", "/api/submissions/mark", body.dump()).status, 200);
        });
    }
    for (auto& board : boards) board.join();
    const auto record = json::parse(record_text(base_, "essay", name));
    // Each mark reads the record, adds one entry and writes it back. If two of these steps
    // overlapped, one mark would overwrite the other and fewer than 8 would remain.
    EXPECT_EQ(record["_marks"].size(), 8u) << record.dump();
    // Part n gets n points, so the sum is 1 + 2 + ... + 8 = 36.
    EXPECT_EQ(record["score"], 36);
}

// The workbook as a spreadsheet reader other than the project's own sees it.
json read_workbook(const std::string& bytes, const testing::TempDir& folder) {
    // The reader takes a file path, so the downloaded bytes are first written into the test's
    // folder.
    const auto file = folder.write("gradebook.xlsx", bytes);
    const std::string command = "/usr/bin/python3 " + std::string(TAVRIN_SOURCE_DIR) +
                                "/tests/support/read_xlsx.py '" + file.string() + "'";
    std::string output;
    if (auto* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
        // pclose returns the status of the reader, so a script that stops with an error is
        // reported here even if it printed something.
        EXPECT_EQ(::pclose(pipe), 0) << "the reader failed on the workbook";
    }
    // Empty output, as when the reader could not be started, makes the parser throw, and the test
    // fails.
    return json::parse(output);
}

TEST_F(AssessmentTest, TheGradebookCountsTheChosenAttemptForEveryRosterStudent) {
    // Replaces the task file of the fixture. Two submissions by 0301 are accepted below with
    // attempts at 0, so 0 does not mean that none is allowed.
    base_.write("我的课件/teach/quiz/.task.json", R"({"title": "小测", "assessment": {"attempts": 0}})");
    // A shipped sample is no student's work: it is in no row of the gradebook.
    base_.write("我的课件/teach/data/quiz/20250318_101203_S001_3f9a1c07.json",
                R"({"student_id": "S001", "student_name": "示例", "score": 40, "_sample": true})");
    Device li;
    Device wang;
    std::string long_answer;
    // 40000 characters are more than the 32767 a cell can hold in Excel, which forces the text to
    // be cut.
    for (int i = 0; i < 40000; ++i) long_answer += "长";
    // 0301: all choices right first (50 of the choices), then all wrong; 0302 once, one right,
    // with a very long free answer.
    auto reply = submit(
        li, quiz_submission("0301", {{"answers", {{"q1", "B"}, {"q2", {"A", "C"}}, {"q3", "=通分"}}}}));
    ASSERT_EQ(reply.status, 201) << reply.body;
    // The teacher marks this first attempt only; the second keeps an unmarked q3.
    const std::string first = json::parse(reply.body)["filename"];
    ASSERT_EQ(
        submit(li, quiz_submission("0301", {{"answers", {{"q1", "A"}, {"q2", "B"}, {"q3", "不会"}}}})).status,
        201);
    ASSERT_EQ(
        submit(wang, quiz_submission("0302", {{"answers", {{"q1", "B"}, {"q2", "A"}, {"q3", long_answer}}}}))
            .status,
        201);
    ASSERT_EQ(as_teacher("POST", "/api/submissions/mark",
                         json{{"teacher", "teach"},
                              {"activity_id", "quiz"},
                              {"filename", first},
                              {"question", "q3"},
                              {"points", 30},
                              {"comment", "方法对"}}
                             .dump())
                  .status,
              200);

    // Which attempt counts, by the task's rule, and the totals the board shows.
    struct Rule {
        std::string counts;
        json li_total;
    };
    // The first attempt has 20 + 30 from the choices and 30 from the mark, 80 in all. The second
    // has two wrong choices and no mark, so 0. The order of the rules matters: "best" comes last
    // and stays in force for the workbook below.
    for (const auto& rule : std::vector<Rule>{{"first", 80}, {"last", 0}, {"best", 80}}) {
        ASSERT_EQ(
            as_teacher(
                "POST", "/api/tasks/settings",
                json{{"teacher", "teach"}, {"activity_id", "quiz"}, {"settings", {{"counts", rule.counts}}}}
                    .dump())
                .status,
            200);
        const auto book =
            json::parse(as_teacher("GET", "/api/gradebook?teacher=teach&activity_id=quiz").body);
        // One row for each student on the roster, with S01 who never submitted and without the
        // sample's S001.
        ASSERT_EQ(book["students"].size(), 3u) << book.dump();
        EXPECT_EQ(book["counts"], rule.counts);
        EXPECT_EQ(book["full_mark"], 100);
        EXPECT_EQ(book["students"][0]["student_id"], "0301");
        // Both attempts are counted whichever of them decides the total.
        EXPECT_EQ(book["students"][0]["attempts"], 2);
        EXPECT_EQ(book["students"][0]["total"], rule.li_total) << rule.counts;
        EXPECT_EQ(book["students"][1]["total"], 20);
        EXPECT_EQ(book["students"][2]["status"], "未提交");
        // No submission gives null, so it cannot be confused with a total of 0 earned by wrong
        // answers.
        EXPECT_EQ(book["students"][2]["total"], nullptr);
    }
    EXPECT_EQ(call("GET", "/api/gradebook?teacher=teach&activity_id=quiz", "", &li, STUDENT).status, 404);

    // The workbook, cell by cell, with "best" in force.
    const auto download =
        as_teacher("GET", "/api/submissions/export?teacher=teach&activity_id=quiz&format=xlsx");
    ASSERT_EQ(download.status, 200) << download.body;
    const auto workbook = read_workbook(download.body, base_);
    ASSERT_EQ(workbook["sheets"].size(), 2u);
    const auto& grades = workbook["sheets"][0];
    EXPECT_EQ(grades["name"], "成绩");
    // The expected cell comes from the project's own cutting function, so the length and the
    // ending are checked separately below.
    const auto cut = [](const std::string& text) { return results::spreadsheet_text(text); };
    const json header = {"学号",     "姓名",          "状态",    "q1 答案", "q1 得分",          "q2 答案",
                         "q2 得分",  "q3 答案",       "q3 得分", "q3 评语", "总分（满分 100）", "得分率",
                         "提交次数", "计分的提交时间"};
    ASSERT_EQ(grades["rows"].size(), 4u);
    EXPECT_EQ(grades["rows"][0], header);
    auto row = grades["rows"][1];
    // The time of submission cannot be known in advance; taking it from the row itself leaves that
    // cell out of the comparison.
    const auto li_time = row[13];
    // The answer "=通分" gets a leading apostrophe so that a spreadsheet shows it as text and does
    // not run it as a formula. The rate is the number 80 / 100 = 0.8, not a text.
    EXPECT_EQ(row, (json{"0301", "李四", "已提交", "B", 20, "A,C", 30, "'=通分", 30, "方法对", 80, 0.8, 2,
                         li_time}));
    row = grades["rows"][2];
    ASSERT_EQ(row.size(), header.size());
    EXPECT_EQ(row[7], cut(long_answer));
    EXPECT_LE(count_characters(row[7].get<std::string>()), results::MAX_CELL_CHARACTERS);
    EXPECT_TRUE(row[7].get<std::string>().ends_with("…[已截断]"));
    // row is a copy, so the long answer and the time can be blanked here and the remaining cells
    // compared at once.
    row[7] = "";
    row[13] = "";
    // The unmarked q3 shows 待评分 in place of points, while the total already counts the 20 points
    // of q1, giving a rate of 0.2.
    EXPECT_EQ(row, (json{"0302", "王五", "已提交", "B", 20, "A", 0, "", "待评分", nullptr, 20, 0.2, 1, ""}));
    // Unanswered columns are empty cells, but the number of attempts is a real 0.
    EXPECT_EQ(grades["rows"][3], (json{"S01", "张三", "未提交", nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, 0, nullptr}));
    // Column L is the twelfth, the rate, so 0.8 is displayed as 80.0%.
    EXPECT_EQ(grades["formats"]["L2"], "0.0%");

    // Every attempt on the second sheet, the counted one marked.
    const auto& attempts = workbook["sheets"][1];
    EXPECT_EQ(attempts["name"], "全部提交");
    // The header and three attempts; the sample is missing here too.
    ASSERT_EQ(attempts["rows"].size(), 4u);
    EXPECT_EQ(attempts["rows"][0][3], "第几次");
    const auto summary = [&](int index) {
        const auto& cells = attempts["rows"][index];
        // Takes the number, the attempt, whether it counts, and the total. The total is addressed
        // from the end, because the question columns before it depend on the key.
        return json{cells[0], cells[3], cells[4], cells[cells.size() - 3]};
    };
    // Under "best" the first attempt of 0301 counts with 80 points and the second, with 0, does
    // not.
    EXPECT_EQ(summary(1), (json{"0301", 1, "是", 80}));
    EXPECT_EQ(summary(2), (json{"0301", 2, "否", 0}));
    EXPECT_EQ(summary(3), (json{"0302", 1, "是", 20}));

    // The CSV holds the first sheet with the same texts.
    const auto csv = as_teacher("GET", "/api/submissions/export?teacher=teach&activity_id=quiz&format=csv");
    ASSERT_EQ(csv.status, 200);
    // "A,C" is quoted because of its comma, the apostrophe before the equals sign is kept, and the
    // rate is written as the text 80% since a CSV has no cell formats.
    EXPECT_NE(csv.body.find("0301,李四,已提交,B,20,\"A,C\",30,'=通分,30,方法对,80,80%,2,"), std::string::npos)
        << csv.body.substr(0, 400);
    // The line ends on both sides make sure this is the whole row, with its empty cells kept as
    // bare commas and the last one, the time, empty too.
    EXPECT_NE(csv.body.find("\r\nS01,张三,未提交,,,,,,,,,,0,\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
