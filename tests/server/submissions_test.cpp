// The submissions data platform over real HTTP: submit in both forms, list, delete, and the
// exact bytes of the record files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "records/student_devices.h"
#include "server/courseware_server.h"
#include "server/submissions.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// GoogleTest builds a new fixture object for each TEST_F, so each test has its own `server` member
// and may reuse teacher and task names without clearing up first.
class SubmissionsTest : public ::testing::Test {
  protected:
    HttpReply submit_json(const std::string& body) { return http_post_json(server.url("/api/submit"), body); }

    // Each tuple in `files` is the form field name, the path of the file to read, and the file
    // name to send. The last one can differ from the name on disk, which is how the tests try out
    // extensions and an empty name.
    HttpReply submit_form(const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::vector<std::tuple<std::string, std::string, std::string>>& files) {
        HttpCall call;
        call.method = "POST";
        call.url = server.url("/api/submit");
        call.form = fields;
        call.form_files = files;
        return http_call(call);
    }

    // A wrong status is only an EXPECT, so the reply is still parsed and returned. A body that is
    // not JSON makes json::parse throw, which GoogleTest reports as a failure of the test.
    json list(const std::string& query, long expected_status = 200) {
        const auto reply = http_get(server.url("/api/submissions", query));
        EXPECT_EQ(reply.status, expected_status) << query << " " << reply.body;
        return json::parse(reply.body);
    }

    HttpReply remove(const std::string& body) {
        return http_post_json(server.url("/api/submissions/delete"), body);
    }

    // `task` is the last part of the activity id, not the whole id: a submission for "unit1/课堂练习"
    // is looked up here as "课堂练习".
    fs::path data_folder(const std::string& teacher, const std::string& task) const {
        return server.courseware() / path_from_utf8(teacher) / "data" / path_from_utf8(task);
    }

    // Returns an empty list when the folder does not exist, because the iterator reports that
    // through `error` instead of throwing. The order of the entries is unspecified, so callers
    // should use the count or look at each file, not at positions.
    std::vector<fs::path> records(const std::string& teacher, const std::string& task) const {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(data_folder(teacher, task), error))
            found.push_back(entry.path());
        return found;
    }

    // A teacher's folder, as the teacher makes it: students hand in only to existing teachers.
    void add_teacher(const std::string& name) const { fs::create_directories(server.courseware() / path_from_utf8(name)); }

    CoursewareServer server;
};

// The student id "s/01" has to survive unchanged inside the record but cannot stand in a file
// name, where it becomes "s_01". Likewise the full activity id is kept in the record while the
// folder takes only its last part.
TEST_F(SubmissionsTest, JsonSubmissionStoresTheRecordByteForByte) {
    add_teacher("王老师");
    const auto reply = submit_json(
        R"({"teacher": "王老师", "activity_id": "unit1/课堂练习", "student_id": "s/01", "answer1": "答案 \"A\"",
            "memo": {"nested": [1, 2.5, true, null, {}, []], "empty": {}}, "score": 1e15})");
    ASSERT_EQ(reply.status, 201) << reply.body;
    const auto body = json::parse(reply.body);
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["message"], "提交成功");
    EXPECT_EQ(body["file_count"], 0);
    const std::string filename = body["filename"];
    // MatchesRegex has to match the whole string: date, time, cleaned student id and eight hex
    // digits that keep names of the same second apart.
    EXPECT_THAT(filename, MatchesRegex("[0-9]{8}_[0-9]{6}_s_01_[0-9a-f]{8}\\.json"));

    const auto folder = data_folder("王老师", "课堂练习");
    const auto text = read_file(folder / filename);
    // The time stamp and the device digest differ on each run. They are taken out of the stored
    // text, checked for shape, and put back into the expected text so that all the other bytes can
    // be compared literally.
    const auto stamp = ordered_json::parse(text)["_server_timestamp"].get<std::string>();
    EXPECT_THAT(stamp, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{6})?"));
    // The sending device, as a digest of the cookie the reply gave it.
    const auto device = ordered_json::parse(text)["_device"].get<std::string>();
    EXPECT_THAT(device, MatchesRegex("[0-9a-f]{32}"));
    EXPECT_THAT(reply.header("set-cookie"),
                MatchesRegex("tavrin_device=[0-9a-f]{32}; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"));
    // Expected layout: the server's own fields first, then the submitted extras in the order they
    // were sent, two spaces of indent, Chinese text unescaped and no newline at the end. The score
    // sent as 1e15 is written out in full with ".0", so it stays a float for whoever reads the
    // record.
    const std::string expected =
        "{\n"
        "  \"teacher\": \"王老师\",\n"
        "  \"activity_id\": \"unit1/课堂练习\",\n"
        "  \"task_name\": \"课堂练习\",\n"
        "  \"student_id\": \"s/01\",\n"
        "  \"_server_timestamp\": \"" +
        stamp +
        "\",\n"
        "  \"_files\": [],\n"
        "  \"_device\": \"" +
        device +
        "\",\n"
        "  \"answer1\": \"答案 \\\"A\\\"\",\n"
        "  \"memo\": {\n"
        "    \"nested\": [\n"
        "      1,\n"
        "      2.5,\n"
        "      true,\n"
        "      null,\n"
        "      {},\n"
        "      []\n"
        "    ],\n"
        "    \"empty\": {}\n"
        "  },\n"
        "  \"score\": 1000000000000000.0\n"
        "}";
    // The comparison is on text, not on parsed JSON, so a change in key order, spacing or number
    // format fails here even if the data is the same.
    EXPECT_EQ(text, expected);
    // Both folders exist, also without files.
    EXPECT_TRUE(fs::is_directory(server.courseware() / path_from_utf8("王老师/uploads/课堂练习")));
    // Nothing but the record is left in the data folder.
    EXPECT_EQ(records("王老师", "课堂练习").size(), 1u);
}

// Pins the number format at its turning points. 1.5e15 is written out with ".0" but 1e16 turns
// into "1e+16"; 0.0001 stays as it is but 0.00001 becomes "1e-05", with at least two exponent
// digits. Control characters are escaped, "é" is not, and empty objects and arrays stay on one
// line.
TEST(RecordText, MatchesTheStoredForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"a": 1.0})", "{\n  \"a\": 1.0\n}"},
        {R"({"a": 1.5e15})", "{\n  \"a\": 1500000000000000.0\n}"},
        {R"({"a": -1.2345678901234567e15})", "{\n  \"a\": -1234567890123456.8\n}"},
        {R"({"a": 1e16})", "{\n  \"a\": 1e+16\n}"},
        {R"({"a": [0.1, 123.0, 0.0001, -0.0, 1.5e300, 2.5e-7, 1e22, 3.14159]})",
         "{\n  \"a\": [\n    0.1,\n    123.0,\n    0.0001,\n    -0.0,\n    1.5e+300,\n    2.5e-07,\n    "
         "1e+22,\n    3.14159\n  ]\n}"},
        {R"({"a": 0.00001})", "{\n  \"a\": 1e-05\n}"},
        {R"({"a": "\u0001é"})", "{\n  \"a\": \"\\u0001é\"\n}"},
        {R"({})", "{}"},
        {R"({"a": [[]]})", "{\n  \"a\": [\n    []\n  ]\n}"},
    };
    for (const auto& [input, output] : cases) {
        // Parsing into ordered_json keeps the keys in input order; plain json would sort them
        // before the text is made.
        EXPECT_EQ(records::record_file_text(ordered_json::parse(input)), output) << input;
    }
}

// Shows which source wins. The empty activity_id falls back to task "t1"; teacher and student_id
// in the form beat those inside `data`; and the unknown form field "other" does not reach the
// record.
TEST_F(SubmissionsTest, FormSubmissionWithFiles) {
    add_teacher("teach");
    const auto photo = server.base().write("photo.bin", "PNGDATA");
    const auto sheet = server.base().write("sheet.bin", "second file");
    // Of the four file parts only two count. The third has an empty name and the fourth sits under
    // "attachment" instead of "files", so its .exe name does not cause a refusal either.
    const auto reply = submit_form(
        {{"teacher", "teach"},
         {"activity_id", ""},
         {"task", "t1"},
         {"student_id", "7"},
         {"data", R"({"teacher": "ignored", "answer": "B", "task_name": "custom", "student_id": "x"})"},
         {"other", "ignored field"}},
        {{"files", photo.string(), "Photo.PNG"},
         {"files", sheet.string(), "dir\\a.png"},
         {"files", sheet.string(), ""},
         {"attachment", sheet.string(), "other.exe"}});
    ASSERT_EQ(reply.status, 201) << reply.body;
    const auto body = json::parse(reply.body);
    EXPECT_EQ(body["file_count"], 2);
    const auto record =
        ordered_json::parse(read_file(data_folder("teach", "t1") / body["filename"].get<std::string>()));
    // Collected in stored order. "task_name" keeps its place although `data` replaced its value,
    // and "answer" is the one new key, added at the end.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"teacher", "activity_id", "task_name", "student_id",
                                              "_server_timestamp", "_files", "_device", "answer"}));
    EXPECT_EQ(record["teacher"], "teach");
    EXPECT_EQ(record["activity_id"], "t1");
    EXPECT_EQ(record["task_name"], "custom");  // an extra field replaces the server's value in place
    EXPECT_EQ(record["student_id"], "7");
    const auto& files = record["_files"];
    ASSERT_EQ(files.size(), 2u);
    // The first 15 characters are the date, an underscore and the time (8 + 1 + 6). The record and
    // its uploads share this stamp.
    const std::string prefix = body["filename"].get<std::string>().substr(0, 15);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string saved = files[i]["saved_name"];
        // "Photo.PNG" is saved as ".png": the extension is lowered and the rest of the sender's
        // name is dropped. The full original name survives only in the record.
        EXPECT_THAT(saved, MatchesRegex(prefix + "_[0-9a-f]{8}\\.png"));
        EXPECT_EQ(files[i]["url"], "/我的课件/teach/uploads/t1/" + saved);
        EXPECT_EQ(read_file(server.courseware() / "teach/uploads/t1" / saved),
                  i == 0 ? "PNGDATA" : "second file");
        // The stored upload is served at its address.
        EXPECT_EQ(http_get(server.url(files[i]["url"])).status, 200);
    }
    // Both uploads carry the same time stamp and extension, so the hex digits alone must keep the
    // second from replacing the first.
    EXPECT_NE(files[0]["saved_name"], files[1]["saved_name"]);
    EXPECT_EQ(files[0]["original_name"], "Photo.PNG");
    EXPECT_EQ(files[1]["original_name"], "dir\\a.png");
    EXPECT_EQ(files[0]["size"], 7);
}

// All required fields come from `data` here. The single file part has no name, so it is not
// stored, yet the request is still taken as a form and `data` is read.
TEST_F(SubmissionsTest, DataFieldSuppliesWhatTheFormLacks) {
    add_teacher("t");
    const auto photo = server.base().write("photo.bin", "x");
    const auto reply = submit_form({{"data", R"({"teacher": "t", "task": "a/b", "student_id": 42, "q": 1})"}},
                                   {{"files", photo.string(), ""}});
    ASSERT_EQ(reply.status, 201) << reply.body;
    const auto filename = json::parse(reply.body)["filename"].get<std::string>();
    EXPECT_THAT(filename, MatchesRegex("[0-9]{8}_[0-9]{6}_42_[0-9a-f]{8}\\.json"));
    // The task "a/b" gives the folder "b", while the record keeps "a/b" as its activity_id.
    const auto record = ordered_json::parse(read_file(data_folder("t", "b") / filename));
    // The id goes into the file name as text but stays a JSON number in the record. This matters
    // for listing, where a student_id filter does not match numbers.
    EXPECT_EQ(record["student_id"], 42);
    EXPECT_EQ(record["activity_id"], "a/b");
    EXPECT_EQ(record["q"], 1);
    EXPECT_EQ(record["_files"], ordered_json::array());
}

TEST_F(SubmissionsTest, SubmitFailures) {
    // The bytes are the same in each form case; only the name sent with them changes. "a.png" with
    // these bytes passes the type check and "tool.exe" does not, so the check goes by name.
    const auto exe = server.base().write("tool.bin", "MZ");
    // `send` is a function so that the request goes out in the loop below, after the "outlink"
    // folder link has been made. Sending while the table is built would test that case against a
    // missing folder.
    struct Case {
        std::string name;
        std::function<HttpReply()> send;
        int status;
        std::string message;
    };
    const std::string missing = "缺少必要字段: teacher, activity_id/task, student_id";
    // Falsy JSON values count as no data, and student id 0 counts as missing although 42 is
    // accepted elsewhere. The ids "x/.." and "x/" are missing tasks because their last parts are
    // ".." and empty. Teacher "t" is never created, yet these cases answer 400 and not 404, so
    // field and file checks must come before the look for the teacher's folder.
    const std::vector<Case> cases = {
        {"empty body", [&] { return submit_json(""); }, 400, "无效的 JSON 数据"},
        {"not json", [&] { return submit_json("{oops"); }, 400, "无效的 JSON 数据"},
        {"empty object", [&] { return submit_json("{}"); }, 400, "无效的 JSON 数据"},
        {"null", [&] { return submit_json("null"); }, 400, "无效的 JSON 数据"},
        {"zero", [&] { return submit_json("0"); }, 400, "无效的 JSON 数据"},
        {"array", [&] { return submit_json("[1]"); }, 400, "无效的 JSON 数据"},
        {"no student", [&] { return submit_json(R"({"teacher": "t", "activity_id": "a"})"); }, 400, missing},
        {"student zero",
         [&] { return submit_json(R"({"teacher": "t", "activity_id": "a", "student_id": 0})"); }, 400,
         missing},
        {"task dots",
         [&] { return submit_json(R"({"teacher": "t", "activity_id": "x/..", "student_id": "s"})"); }, 400,
         missing},
        {"task slash end",
         [&] { return submit_json(R"({"teacher": "t", "activity_id": "x/", "student_id": "s"})"); }, 400,
         missing},
        {"teacher dots",
         [&] { return submit_json(R"({"teacher": "..", "activity_id": "a", "student_id": "s"})"); }, 400,
         "无效的教师用户名"},
        {"teacher slash",
         [&] { return submit_json(R"({"teacher": "a/b", "activity_id": "a", "student_id": "s"})"); }, 400,
         "无效的教师用户名"},
        {"teacher backslash",
         [&] { return submit_json(R"({"teacher": "a\\b", "activity_id": "a", "student_id": "s"})"); }, 400,
         "无效的教师用户名"},
        {"teacher link",
         [&] { return submit_json(R"({"teacher": "outlink", "activity_id": "a", "student_id": "s"})"); }, 400,
         "无效的教师用户名"},
        {"teacher nul",
         [&] { return submit_json(R"({"teacher": "a\u0000b", "activity_id": "a", "student_id": "s"})"); },
         400, "无效的教师用户名"},
        {"teacher number",
         [&] { return submit_json(R"({"teacher": 5, "activity_id": "a", "student_id": "s"})"); }, 500,
         "服务器错误: teacher 必须是字符串"},
        {"form without files",
         [&] {
             // With no file part at all, the request gets the same error as a broken JSON body,
             // not one about forms.
             return submit_form({{"teacher", "t"}, {"activity_id", "a"}, {"student_id", "s"}}, {});
         },
         400, "无效的 JSON 数据"},
        {"bad data",
         [&] {
             // activity_id and student_id are absent too, so the message also fixes the order:
             // `data` is parsed before the required fields are checked.
             return submit_form({{"teacher", "t"}, {"data", "{bad"}}, {{"files", exe.string(), "a.png"}});
         },
         400, "data 字段 JSON 解析失败"},
        {"exe",
         [&] {
             // The first file is acceptable and the second is not. The whole submission must be
             // refused, so names have to be checked before any file is kept.
             return submit_form({{"teacher", "t"}, {"activity_id", "a"}, {"student_id", "s"}},
                                {{"files", exe.string(), "a.png"}, {"files", exe.string(), "tool.exe"}});
         },
         400, "文件类型不允许: tool.exe"},
        {"no extension",
         [&] {
             return submit_form({{"teacher", "t"}, {"activity_id", "a"}, {"student_id", "s"}},
                                {{"files", exe.string(), "README"}});
         },
         400, "文件类型不允许: README"},
    };
    fs::create_directories(server.base().path() / "elsewhere");
    fs::create_directories(server.courseware());
    // The link sits inside the courseware folder but leads out of it. A check on the characters of
    // the name alone would let "outlink" through, and records would land in "elsewhere".
    fs::create_directory_symlink(server.base().path() / "elsewhere", server.courseware() / "outlink");
    for (const auto& c : cases) {
        const auto reply = c.send();
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_EQ(reply.body, server::json_reply_text({{"success", false}, {"message", c.message}}))
            << c.name;
    }
    // Nothing was stored by any of them: no teacher folder "t" at all.
    EXPECT_FALSE(fs::exists(server.courseware() / "t"));
    // Looks at the link's target directly: a write through "outlink" would show up here and not
    // under the courseware folder.
    EXPECT_TRUE(fs::is_empty(server.base().path() / "elsewhere"));
}

TEST_F(SubmissionsTest, ListingFiltersSortsAndPages) {
    // Records written directly, with known timestamps, plus damaged and foreign files.
    const auto folder = data_folder("teach", "quiz");
    // Five of these are records. The cut-off JSON, the array, the .txt file and the folder named
    // "sub.json" must be passed over without failing the listing. r5 has no time stamp, and r4
    // holds its student id as a number.
    const std::vector<std::pair<std::string, std::string>> stored = {
        {"r1.json", R"({"student_id": "a", "_server_timestamp": "2025-01-01T08:00:01", "n": 1})"},
        {"r2.json", R"({"student_id": "b", "_server_timestamp": "2025-01-01T08:00:02", "n": 2})"},
        {"r3.json", R"({"student_id": "a", "_server_timestamp": "2025-01-01T08:00:03", "n": 3})"},
        {"r4.json", R"({"student_id": 1, "_server_timestamp": "2025-01-01T08:00:04", "n": 4})"},
        {"r5.json", R"({"student_id": "a", "n": 5})"},
        {"broken.json", "{\"student_id\": "},
        {"array.json", "[1, 2]"},
        {"notes.txt", "{}"},
        {"sub.json/inner.json", "{}"},
    };
    for (const auto& [name, text] : stored) server.write("teach/data/quiz/" + name, text);

    // Reduces a page to its "n" values in reply order, so one comparison checks both which records
    // came back and how they were sorted.
    const auto numbers = [](const json& reply) {
        std::vector<int> found;
        for (const auto& record : reply["submissions"]) found.push_back(record["n"]);
        return found;
    };
    // Without paging arguments the reply uses offset 0 and limit 100. Records come newest first,
    // and r5, having no time stamp, comes last.
    auto reply = list("teacher=teach&activity_id=quiz");
    EXPECT_EQ(reply["total"], 5);
    EXPECT_EQ(reply["offset"], 0);
    EXPECT_EQ(reply["limit"], 100);
    EXPECT_EQ(numbers(reply), (std::vector<int>{4, 3, 2, 1, 5}));
    EXPECT_EQ(reply["submissions"][0]["_filename"], "r4.json");

    // `total` counts the records left after the student filter but before paging, so "limit=2"
    // still reports 5 while "student_id=a" reports 3.
    struct Page {
        std::string query;
        int total;
        std::vector<int> numbers;
    };
    // Paging is a slice from offset to offset + limit, where a negative bound counts from the end.
    // "offset=-3&limit=2" runs from 2 to -1, that is 4, giving {2, 1}; "offset=-100&limit=102"
    // runs from 0 to 2. The two twenty-digit values must add up to 0, an empty page: a sum of -1
    // from uneven clamping would return four records. An unreadable limit falls back to 100, and
    // spaces around a number are dropped.
    const std::vector<Page> pages = {
        {"limit=2&offset=1", 5, {3, 2}},
        {"limit=abc", 5, {4, 3, 2, 1, 5}},
        {"student_id=a", 3, {3, 1, 5}},
        {"student_id=1", 0, {}},
        {"offset=-2", 5, {1, 5}},
        {"offset=-2&limit=1", 5, {1}},
        {"offset=-100&limit=2", 5, {}},
        {"offset=-100&limit=102", 5, {4, 3}},
        {"offset=3&limit=-1", 5, {}},
        {"offset=-3&limit=2", 5, {2, 1}},
        {"offset=99999999999999999999&limit=99999999999999999999", 5, {}},
        {"offset=-99999999999999999999&limit=99999999999999999999", 5, {}},
        {"offset=10", 5, {}},
        {"limit=0", 5, {}},
        {"limit=%202%20", 5, {4, 3}},
    };
    for (const auto& page : pages) {
        // The id is "a/quiz" here and "quiz" above; both lead to the same folder because only the
        // last part counts.
        reply = list("teacher=teach&activity_id=a/quiz&" + page.query);
        EXPECT_EQ(reply["total"], page.total) << page.query;
        EXPECT_EQ(numbers(reply), page.numbers) << page.query;
    }
    // The reply repeats the offset as it was asked for, not the position 3 it resolves to.
    EXPECT_EQ(list("teacher=teach&activity_id=quiz&offset=-2&limit=x")["offset"], -2);
}

TEST_F(SubmissionsTest, ListingFailures) {
    struct Case {
        std::string query;
        int status;
        std::string message;
    };
    // Unlike submit, the listing names the missing parameter separately, teacher first. "x%2F.."
    // decodes to "x/..", whose last part cannot be a task, so it is treated as if the parameter
    // were absent.
    const std::vector<Case> cases = {
        {"activity_id=a", 400, "缺少教师参数"},
        {"teacher=&activity_id=a", 400, "缺少教师参数"},
        {"teacher=t", 400, "缺少 activity_id 参数"},
        {"teacher=t&activity_id=x%2F..", 400, "缺少 activity_id 参数"},
        {"teacher=..&activity_id=a", 400, "无效的教师用户名"},
        {"teacher=a%2Fb&activity_id=a", 400, "无效的教师用户名"},
    };
    for (const auto& c : cases) {
        const auto reply = http_get(server.url("/api/submissions", c.query));
        EXPECT_EQ(reply.status, c.status) << c.query;
        EXPECT_EQ(reply.body, server::json_reply_text({{"success", false}, {"message", c.message}}))
            << c.query;
    }
    // A task without a data folder lists nothing.
    EXPECT_EQ(
        list("teacher=nobody&activity_id=none&limit=5&offset=2"),
        json({{"success", true}, {"total", 0}, {"offset", 2}, {"limit", 5}, {"submissions", json::array()}}));
}

// Takes file names as the submit reply gives them and feeds them to the delete route, so the two
// must agree on what a file name is.
TEST_F(SubmissionsTest, SubmitListDeleteRoundTrip) {
    add_teacher("teach");
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        const auto reply = submit_json(R"({"teacher": "teach", "task": "t", "student_id": "s)" +
                                       std::to_string(i) + R"(", "i": )" + std::to_string(i) + "}");
        ASSERT_EQ(reply.status, 201);
        names.push_back(json::parse(reply.body)["filename"]);
    }
    EXPECT_EQ(list("teacher=teach&activity_id=t")["total"], 3);
    // "task" is not accepted by the listing or the delete route.
    EXPECT_EQ(http_get(server.url("/api/submissions", "teacher=teach&task=t")).status, 400);
    auto reply = remove(R"({"teacher": "teach", "task": "t", "filenames": ["x"]})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["message"], "缺少必要字段: teacher, activity_id");

    // Cuts off ".json", five characters, to show that the delete route also takes a name without
    // its suffix.
    const auto without_suffix = names[0].substr(0, names[0].size() - 5);
    // Six names, two deletions. The first matches once ".json" is added, and names[1] counts once
    // because the file is gone the second time. The last three are skipped without an error. "../"
    // + names[2] must not be shortened to its last part, or the third record would go too.
    reply = remove(
        json({{"teacher", "teach"},
              {"activity_id", "t"},
              {"filenames", {without_suffix, names[1], names[1], "../" + names[2], "a/..", "missing"}}})
            .dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body),
              json({{"success", true}, {"message", "成功删除 2 条记录"}, {"deleted_count", 2}}));
    const auto left = list("teacher=teach&activity_id=t");
    EXPECT_EQ(left["total"], 1);
    EXPECT_EQ(left["submissions"][0]["_filename"], names[2]);
}

// A real record exists, and several of the bad requests name it as "keep", so a check done too
// late would delete it and fail the last line.
TEST_F(SubmissionsTest, DeleteFailures) {
    server.write("teach/data/t/keep.json", "{}");
    struct Case {
        std::string body;
        int status;
        std::string message;
    };
    // The cases follow the order of the checks: body, required fields, the list of names, the
    // teacher's name, then the folder. A missing folder is 404 here, whereas the listing answers
    // 200 with no records. A list item of the wrong type gives 500, like a teacher sent as a
    // number on submit.
    const std::vector<Case> cases = {
        {"", 400, "无效的 JSON 数据"},
        {"[]", 400, "无效的 JSON 数据"},
        {"nonsense", 400, "无效的 JSON 数据"},
        {R"({"teacher": "teach"})", 400, "缺少必要字段: teacher, activity_id"},
        {R"({"teacher": "teach", "activity_id": "t"})", 400, "无效的文件名列表"},
        {R"({"teacher": "teach", "activity_id": "t", "filenames": []})", 400, "无效的文件名列表"},
        {R"({"teacher": "teach", "activity_id": "t", "filenames": "keep"})", 400, "无效的文件名列表"},
        {R"({"teacher": "../x", "activity_id": "t", "filenames": ["keep"]})", 400, "无效的教师用户名"},
        {R"({"teacher": "teach", "activity_id": "..", "filenames": ["keep"]})", 400,
         "缺少必要字段: teacher, activity_id"},
        {R"({"teacher": "teach", "activity_id": "none", "filenames": ["keep"]})", 404, "数据目录不存在"},
        {R"({"teacher": "teach", "activity_id": "t", "filenames": [7]})", 500,
         "服务器错误: filenames 的每一项必须是字符串"},
    };
    for (const auto& c : cases) {
        const auto reply = remove(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, server::json_reply_text({{"success", false}, {"message", c.message}}))
            << c.body;
    }
    EXPECT_TRUE(fs::exists(server.courseware() / "teach/data/t/keep.json"));
}

TEST_F(SubmissionsTest, OversizedBodiesAreRefusedBeforeAnythingIsStored) {
    // Sent raw because the header announces 300000000 bytes while only five follow. The server has
    // to refuse on Content-Length alone; if it waited for the body, no 413 would come.
    const auto [status, body] = server.raw(
        "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=X\r\n"
        "Content-Length: 300000000\r\nConnection: close\r\n\r\n--X\r\n");
    EXPECT_EQ(status, 413);
    const auto reply = json::parse(body, nullptr, false);
    // The default is true on purpose: a reply without a "success" key fails the check instead of
    // passing as false.
    EXPECT_EQ(reply.value("success", true), false) << body;
    EXPECT_TRUE(reply.contains("message")) << body;
    // No teacher is added in this test, so the courseware folder itself must still be absent.
    EXPECT_FALSE(fs::exists(server.courseware()));
}

// All requests name the same student and task, and many fall in the same second, so only the hex
// digits in the file name tell them apart.
TEST_F(SubmissionsTest, ConcurrentSubmissionsNeverOverwriteEachOther) {
    add_teacher("teach");
    constexpr int THREADS = 8;
    constexpr int EACH = 15;
    std::vector<std::thread> threads;
    // One counter per thread. Each thread writes only its own element, and the sums are read after
    // the joins, so no lock is needed.
    std::vector<int> created(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        // `t` is captured by value because the loop changes it while threads are starting. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                if (submit_json(R"({"teacher": "teach", "activity_id": "rush", "student_id": "same"})")
                        .status == 201) {
                    ++created[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    int total = 0;
    for (const int count : created) total += count;
    EXPECT_EQ(total, THREADS * EACH);
    const auto files = records("teach", "rush");
    // Each 201 must have a file of its own: 8 times 15 makes 120. An overwritten record would
    // leave fewer files than successful replies.
    EXPECT_EQ(files.size(), static_cast<std::size_t>(total));
    for (const auto& file : files) {
        // A record cut short or mixed with another would not parse.
        EXPECT_TRUE(json::accept(read_file(file))) << file;
        EXPECT_NE(file.filename().string().front(), '.') << "a temporary file was left behind";
    }
}

TEST_F(SubmissionsTest, OnlyExistingTeachersTakeSubmissionsAndNewTasksNeedNamesFitForAFolder) {
    add_teacher("teach");
    const std::string long_task(70, 'L');
    // The name has 70 characters, over the limit of 64, but the limit holds for new tasks only.
    // Without this folder the long_task case below would be refused.
    fs::create_directories(data_folder("teach", long_task));  // a task the teacher named at length
    // The body is built with json and dump() so that control characters such as \x07 arrive as
    // valid JSON escapes. Pasted into a raw string, they would fail as bad JSON before the task
    // name was looked at.
    const auto submit_to = [&](const std::string& teacher, const std::string& task) {
        return submit_json(json{{"teacher", teacher}, {"activity_id", task}, {"student_id", "s1"}}.dump());
    };
    const std::string bad_task = "任务名称无效：不能是 . 或 ..，不能含控制字符，最多 64 个字符";
    struct Case {
        std::string teacher;
        std::string task;
        long status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"nobody", "quiz", 404, "教师目录不存在"},
        {".", "quiz", 400, "无效的教师用户名"},
        {"teach", "bell\x07", 400, bad_task},
        {"teach", "tab\there", 400, bad_task},
        {"teach", std::string(65, 'x'), 400, bad_task},
        {"teach", std::string(64, 'x'), 201, ""},
        {"teach", long_task, 201, ""},
        {"teach", "第二课", 201, ""},
    };
    for (const auto& c : cases) {
        const auto reply = submit_to(c.teacher, c.task);
        EXPECT_EQ(reply.status, c.status) << c.teacher << "/" << c.task << ": " << reply.body;
        // Only refusals have a fixed body; a successful reply contains a file name that changes
        // each time.
        if (c.status != 201) {
            EXPECT_EQ(reply.body, server::json_reply_text({{"success", false}, {"message", c.message}}));
        }
    }
    // A name that is well formed but unknown gets 404 each time. The folder listing below then
    // shows that none of the fifty attempts left a folder behind.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(submit_to("made-up-" + std::to_string(i), "quiz").status, 404);
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(server.courseware())) top.insert(entry.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"teach"})) << "no folder was made for a teacher";
}

// Restores the process-wide settings after a test changed them.
class SettingsGuard {
  public:
    // `saved_` is filled before anything changes, so the destructor can put back the full
    // settings, not just the two fields altered here.
    explicit SettingsGuard(unsigned max_upload_mb, unsigned max_task_upload_mb = 200) : saved_(current_settings()) {
        auto changed = saved_;
        changed.max_upload_mb = max_upload_mb;
        changed.max_task_upload_mb = max_task_upload_mb;
        replace_settings(changed);
    }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT or
    // an exception; otherwise later tests would run with these small limits.
    ~SettingsGuard() { replace_settings(saved_); }

  private:
    Settings saved_;
};

// Counts direct entries and gives 0 for a folder that does not exist. Both the constructor and
// increment() take `error`, so neither throws.
std::size_t files_in(const fs::path& folder) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) ++count;
    return count;
}

TEST_F(SubmissionsTest, UploadLimitsHoldAtTheirEdgesAndTheSubmitPageCanAskForThem) {
    const SettingsGuard small(1, 6);  // 1 MB a file, 4 MB a submission, 6 MB a device in a task
    add_teacher("teach");
    constexpr std::size_t MB = 1024 * 1024;
    const auto at_limit = server.base().write("at.bin", std::string(MB, 'a'));
    const auto over_limit = server.base().write("over.bin", std::string(MB + 1, 'a'));
    const auto one_byte = server.base().write("one.bin", "b");
    // Has the shape the server hands out, 32 hex digits. Sending it makes the request count for
    // that device and not for its address.
    const std::string device_a = "Cookie: tavrin_device=" + std::string(32, 'a');
    const std::string device_b = "Cookie: tavrin_device=" + std::string(32, 'b');
    // An empty `cookie` sends no Cookie header, and an empty `source` leaves the choice of local
    // address to the client helper.
    const auto submit_files = [&](const std::string& task, const std::string& cookie, const std::string& source,
                                  const std::vector<std::pair<fs::path, std::string>>& files) {
        HttpCall call;
        call.method = "POST";
        call.url = server.url("/api/submit");
        call.form = {{"teacher", "teach"}, {"activity_id", task}, {"student_id", "s1"}};
        for (const auto& [path, name] : files) call.form_files.emplace_back("files", path.string(), name);
        if (!cookie.empty()) call.headers.push_back(cookie);
        call.source_address = source;
        return http_call(call);
    };
    const std::vector<std::pair<fs::path, std::string>> four = {
        {at_limit, "1.png"}, {at_limit, "2.png"}, {at_limit, "3.png"}, {at_limit, "4.png"}};
    const std::string task_full = "这个作业每人最多上传 6 MB 的文件，加上这次的就超过了，本次文件未保存";
    struct Case {
        std::string name;
        std::string task;
        std::string cookie;  // empty: the client is known by its address
        std::string source;
        std::vector<std::pair<fs::path, std::string>> files;
        long status;
        std::string message;
    };
    // 4 MB plus one byte in five files, each within the limit for a single file, so only the limit
    // on the whole submission can refuse it.
    auto four_and_a_byte = four;
    four_and_a_byte.emplace_back(one_byte, "5.txt");
    // The order matters, because each accepted case adds to its sender's total for the task. The
    // plain address stores 1, then 4, then 1 MB, reaching exactly 6, so one more byte is refused.
    // Device a gets there with 4 + 2. Refused cases add nothing, and another task, address or
    // device starts from zero.
    const std::vector<Case> cases = {
        {"a file at the limit", "作业", "", "", {{at_limit, "at.png"}}, 201, ""},
        {"a byte over it", "作业", "", "", {{over_limit, "over.png"}}, 413, "文件过大：over.png 超过单个文件上限 1 MB"},
        {"four files at the limit", "作业", "", "", four, 201, ""},
        {"and a byte more", "作业", "", "", four_and_a_byte, 413, "本次提交的文件合计超过 4 MB，请分几次提交"},
        {"an address reaching its share of the task", "作业", "", "", {{at_limit, "6.png"}}, 201, ""},
        {"a byte over the share", "作业", "", "", {{one_byte, "7.txt"}}, 413, task_full},
        {"the same address in another task", "阅读", "", "", {{at_limit, "r.png"}}, 201, ""},
        {"another address", "作业", "", "127.0.0.2", {{at_limit, "x.png"}}, 201, ""},
        {"a device with four files", "作业", device_a, "", four, 201, ""},
        {"the device reaching its share", "作业", device_a, "", {{at_limit, "5.png"}, {at_limit, "6.png"}}, 201, ""},
        {"the device a byte over it", "作业", device_a, "", {{one_byte, "7.txt"}}, 413, task_full},
        {"another device beside it", "作业", device_b, "", {{one_byte, "1.txt"}}, 201, ""},
    };
    // Expected number of uploads per task, starting at 0 on first use. It grows only with accepted
    // cases, so a refused submission that kept some of its files shows up at once.
    std::map<std::string, std::size_t> stored;
    for (const auto& c : cases) {
        const auto reply = submit_files(c.task, c.cookie, c.source, c.files);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        if (c.status == 201) {
            stored[c.task] += c.files.size();
        } else {
            EXPECT_EQ(reply.body, server::json_reply_text({{"success", false}, {"message", c.message}})) << c.name;
        }
        EXPECT_EQ(files_in(server.courseware() / "teach/uploads" / path_from_utf8(c.task)), stored[c.task])
            << c.name << ": nothing half-kept";
    }
    // One record per accepted submission, however many files it had. Eight cases succeed, and one
    // of them belongs to the other task.
    EXPECT_EQ(files_in(data_folder("teach", "作业")), 7u);

    // What the device stored is read from the records: once the teacher deletes them, the
    // device may hand in again.
    const auto mine = list("teacher=teach&activity_id=作业&limit=100");
    // Records hold the digest of the cookie, not the cookie, so the match goes through device_key.
    // Device a has two: the one with four files and the one with two.
    json names = json::array();
    for (const auto& record : mine["submissions"])
        if (record["_device"] == records::device_key(std::string(32, 'a'))) names.push_back(record["_filename"]);
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(remove(json{{"teacher", "teach"}, {"activity_id", "作业"}, {"filenames", names}}.dump()).status, 200);
    EXPECT_EQ(submit_files("作业", device_a, "", {{at_limit, "again.png"}}).status, 201);

    // Requests of one device sent together are counted one after another: six of eight fit.
    const std::string device_c = "Cookie: tavrin_device=" + std::string(32, 'c');
    // Eight uploads of 1 MB compete for 6 MB. If reading the total and storing the file were not
    // one step per device, several requests could see the same old total and more than six would
    // pass.
    std::vector<std::thread> senders;
    std::atomic<int> taken{0};
    for (int i = 0; i < 8; ++i) {
        senders.emplace_back([&] {
            if (submit_files("合唱", device_c, "", {{at_limit, "song.m4a"}}).status == 201) ++taken;
        });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(taken.load(), 6);
    EXPECT_EQ(files_in(server.courseware() / "teach/uploads/合唱"), 6u);

    // The 4 MB per request is not set by the guard above; the server reports it alongside the two
    // values that are.
    const auto limits = http_get(server.url("/api/submit/limits"));
    EXPECT_EQ(limits.status, 200);
    EXPECT_EQ(json::parse(limits.body),
              (json{{"max_file_mb", 1}, {"max_request_mb", 4}, {"max_task_mb", 6}, {"success", true}}));
}

// The free-space floor on a disk of its own: a small tmpfs mounted over the courseware folder.
TEST_F(SubmissionsTest, AFullDiskRefusesUploadsWith507AndKeepsWhatIsStored) {
    // The folder must exist before it can serve as a mount point.
    fs::create_directories(server.courseware());
    const auto disk = server.courseware().string();
    if (::mount("tavrin-test", disk.c_str(), "tmpfs", 0, "size=24m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    // Declared after the mount has succeeded, so a skipped test unmounts nothing. As a local it is
    // destroyed before the fixture's server, and MNT_DETACH lets the unmount go through even if
    // files there are still open.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    // With 16 MB per file the 10 MB uploads pass the size check, so the only thing left to refuse
    // the third one is the disk.
    const SettingsGuard sixteen_megabytes(16);
    // Has to come after the mount: a folder made earlier would be hidden beneath the new file
    // system, and submissions would answer 404.
    add_teacher("teach");
    const auto ten = server.base().write("ten.bin", std::string(10 * 1024 * 1024, 'v'));
    const auto three = server.base().write("three.bin", std::string(3 * 1024 * 1024, 'v'));
    const auto hand_in = [&](const fs::path& file) {
        return submit_form({{"teacher", "teach"}, {"activity_id", "录音"}, {"student_id", "s1"}},
                           {{"files", file.string(), "reading.m4a"}});
    };
    EXPECT_EQ(hand_in(ten).status, 201);
    EXPECT_EQ(hand_in(ten).status, 201);
    // Nearly 4 MB are free: 3 MB more would fit, but leave less than 5 % of 24 MB.
    const auto refused = hand_in(three);
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.body,
              server::json_reply_text({{"success", false}, {"message", "服务器磁盘空间不足，文件未保存，请告诉老师"}}));
    // Both uploads were sent as "reading.m4a" and are still two files. The refused one left
    // neither an upload nor, as the next line checks, a record.
    EXPECT_EQ(files_in(server.courseware() / "teach/uploads/录音"), 2u);
    EXPECT_EQ(files_in(data_folder("teach", "录音")), 2u);
    EXPECT_EQ(submit_json(R"({"teacher": "teach", "activity_id": "录音", "student_id": "s2", "answer": "A"})").status,
              201)
        << "answers without files are still taken";
}

// Phones' own formats are taken, and served as inert media or as downloads, never as pages.
TEST_F(SubmissionsTest, PhonesFormatsAreTakenAndServedInertOrAsDownloads) {
    add_teacher("teach");
    // The content is HTML for all the names, so the expected types can only come from the
    // extension. Judging by content would serve these as pages.
    const auto bytes = server.base().write("bytes.bin", "<html><script>alert(1)</script>");
    // `inline_media` is true where the browser may show or play the file in place, and false where
    // the reply must be a download.
    struct Case {
        std::string name;
        std::string type;
        bool inline_media;
    };
    const std::vector<Case> cases = {
        {"photo.HEIC", "image/heic", true},   {"photo.heif", "image/heif", true},
        {"photo.webp", "image/webp", true},   {"scan.bmp", "image/bmp", true},
        {"clip.mp4", "video/mp4", true},      {"clip.MOV", "video/quicktime", true},
        {"reading.m4a", "audio/mp4", true},   {"reading.aac", "audio/aac", true},
        {"reading.mp3", "audio/mpeg", true},  {"reading.wav", "audio/wav", true},
        {"reading.ogg", "audio/ogg", true},   {"essay.pdf", "application/pdf", false},
        {"essay.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", false},
        {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", false},
    };
    for (const auto& c : cases) {
        const auto reply = submit_form({{"teacher", "teach"}, {"activity_id", "作业"}, {"student_id", "s1"}},
                                       {{"files", bytes.string(), c.name}});
        ASSERT_EQ(reply.status, 201) << c.name << ": " << reply.body;
        const auto record =
            json::parse(read_file(data_folder("teach", "作业") / json::parse(reply.body)["filename"].get<std::string>()));
        const auto served = http_get(server.url(record["_files"][0]["url"].get<std::string>()));
        EXPECT_EQ(served.status, 200) << c.name;
        EXPECT_EQ(served.header("content-type"), c.type) << c.name;
        // rfind with position 0 tests whether the header starts with "attachment". For inline
        // media any other value passes, an empty one included.
        EXPECT_EQ(served.header("content-disposition").rfind("attachment", 0) == 0, !c.inline_media) << c.name;
        // Without nosniff a browser may guess a type from the bytes, which here look like HTML.
        EXPECT_EQ(served.header("x-content-type-options"), "nosniff") << c.name;
    }
}

TEST(PageBounds, FollowsSliceRules) {
    struct Case {
        std::size_t total;
        long long offset;
        long long limit;
        std::size_t first;
        std::size_t count;
    };
    // The slice ends at offset + limit, and a negative end counts from the back. {5, 0, -1} ends
    // at 4 and gives four; {5, 4, -1} ends at 3, before its start, and gives none. {5, -9, 6}
    // starts at 0 and ends at -3, that is 2; {5, -9, 3} ends at -6, still below zero, so it is
    // empty.
    const std::vector<Case> cases = {
        {5, 0, 100, 0, 5}, {5, 1, 2, 1, 2},  {5, -2, 100, 3, 2}, {5, -3, 2, 2, 2}, {5, 4, -1, 4, 0},
        {5, 0, -1, 0, 4},  {0, 0, 10, 0, 0}, {5, 7, 3, 5, 0},    {5, -9, 3, 0, 0}, {5, -9, 6, 0, 2},
    };
    for (const auto& c : cases) {
        const auto [first, count] = records::page_bounds(c.total, c.offset, c.limit);
        EXPECT_EQ(count, c.count) << c.total << " " << c.offset << " " << c.limit;
        // For an empty page the start has no meaning, so only the count is fixed.
        if (count) {
            EXPECT_EQ(first, c.first) << c.total << " " << c.offset << " " << c.limit;
        }
    }
}

// Only the part after the last dot counts, in either case, so "archive.tar.rar" passes as rar. A
// bare "png" has no dot and no extension, and in "a.png/" the slash belongs to the extension,
// which then matches nothing.
TEST(AllowedFile, ExtensionsInLowerCase) {
    EXPECT_TRUE(server::allowed_file("a.PNG"));
    EXPECT_TRUE(server::allowed_file("archive.tar.rar"));
    EXPECT_FALSE(server::allowed_file("a.exe"));
    EXPECT_FALSE(server::allowed_file("png"));
    EXPECT_FALSE(server::allowed_file("a.png/"));
}

}  // namespace
}  // namespace tavrin::testing
