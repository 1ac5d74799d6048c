// The list of tasks and the teacher's roster over real HTTP, and the roster kept from students.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/file_util.h"
#include "results/results_server.h"
#include "results/roster.h"
#include "results/task_catalog.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds a courseware tree by hand, asks the running server for it and compares the whole reply,
// so a stray extra task, page or teacher fails as surely as a missing one.
TEST(TaskList, ListsDescribedTasksAndTasksWithRecords) {
    ResultsServer server;
    // Of the four page entries only the first may be listed: gone.html has no file on disk, the
    // third climbs out of the task's folder, and 7 is not an object.
    server.write("teach/随堂测验/.task.json",
                 R"({"title": "分数 · 小测", "description": "5 道题", "pages": [
                       {"file": "随堂测验.html", "role": "学生作答"},
                       {"file": "gone.html", "role": "已删除"},
                       {"file": "../../secret.html", "role": "越界"}, 7]})");
    server.write("teach/随堂测验/随堂测验.html", "<p>quiz</p>");
    // An unreadable description still makes its folder a task: it is named after its own folder,
    // 讨论, the title falls back to that name and the pages stay empty. The folder above it, 单元 2,
    // has no description and is not listed.
    server.write("teach/单元 2/讨论/.task.json", "{ broken");  // nested, unreadable
    server.write("teach/.hidden/x/.task.json", R"({"title": "hidden"})");
    // Record files give the count: two here make 2 for 随堂测验. 口头作业 has a record but no task folder,
    // and is listed all the same with count 1.
    server.write("teach/data/随堂测验/20250318_101203_S001_3f9a1c07.json", "{}");
    server.write("teach/data/随堂测验/20250318_101204_S002_3f9a1c08.json", "{}");
    server.write("teach/data/口头作业/20250318_101203_S001_3f9a1c07.json", "{}");
    // An empty record folder makes no task. A teacher folder without tasks is listed with an empty
    // array, while the dotted folder is not taken for a teacher.
    fs::create_directories(server.courseware() / "teach/data/空任务");
    fs::create_directories(server.courseware() / "alice");
    fs::create_directories(server.courseware() / ".trash");

    const auto reply = http_get(server.url("/api/tasks"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Arrays compare in order, so this also fixes the sorting: alice before teach, and the tasks
    // in the byte order of their UTF-8 names. The order of keys inside an object does not matter.
    const auto expected = json::parse(R"({"success": true, "teachers": [
        {"teacher": "alice", "tasks": []},
        {"teacher": "teach", "tasks": [
            {"task": "口头作业", "title": "口头作业", "description": "", "pages": [], "count": 1},
            {"task": "讨论", "title": "讨论", "description": "", "pages": [], "count": 0},
            {"task": "随堂测验", "title": "分数 · 小测", "description": "5 道题", "count": 2, "pages": [
                {"file": "随堂测验.html", "role": "学生作答",
                 "url": "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/teach/%E9%9A%8F%E5%A0%82%E6%B5%8B%E9%AA%8C/%E9%9A%8F%E5%A0%82%E6%B5%8B%E9%AA%8C.html"}]}
        ]}]})");
    EXPECT_EQ(json::parse(reply.body), expected);

    // One teacher alone; the page's address really is that page.
    const auto one = json::parse(http_get(server.url("/api/tasks", "teacher=teach")).body);
    // Must stop the test on a wrong size, because the lines below index into this array.
    ASSERT_EQ(one["teachers"].size(), 1u);
    EXPECT_EQ(one["teachers"][0], expected["teachers"][1]);
    const std::string url = one["teachers"][0]["tasks"][2]["pages"][0]["url"];
    const auto page = http_get("http://127.0.0.1:" + server.url("").substr(17) + url);
    EXPECT_EQ(page.body, "<p>quiz</p>");
}

TEST(TaskPages, AGeneratedPageBecomesItsTasksPageWithoutHarmingADescription) {
    TempDir root;
    // A missing file is read as "null" and broken JSON gives a discarded value, so the helper
    // itself does not throw on either.
    const auto description = [&](const char* folder) {
        return json::parse(read_file_text(root.path() / fs::path(folder) / ".task.json").value_or("null"),
                           nullptr, false);
    };
    // A new task folder gets a description listing the page; a second page is added once.
    EXPECT_EQ(results::record_task_page(root.path(), "teach/newpage", "web_a.html", "学生作答"), "");
    EXPECT_EQ(results::record_task_page(root.path(), "teach/newpage", "web_b.html", "教师查看"), "");
    // The trailing slash names the same folder and web_a.html is already listed, so this call must
    // leave two pages, in the order they were first added.
    EXPECT_EQ(results::record_task_page(root.path(), "teach/newpage/", "web_a.html", "学生作答"), "");
    auto made = description("teach/newpage");
    EXPECT_EQ(made["teacher"], "teach");
    EXPECT_EQ(made["task"], "newpage");
    EXPECT_EQ(made["pages"], json::parse(R"([{"file": "web_a.html", "role": "学生作答"},
                                             {"file": "web_b.html", "role": "教师查看"}])"));

    // A teacher's own description keeps its fields; a broken one is left as it is.
    root.write("teach/随堂测验/.task.json",
               R"({"title": "小测", "pages": [{"file": "q.html", "role": "学生作答"}]})");
    EXPECT_EQ(results::record_task_page(root.path(), "teach/随堂测验", "web_c.html", "学生作答"), "");
    EXPECT_EQ(description("teach/随堂测验")["title"], "小测");
    EXPECT_EQ(description("teach/随堂测验")["pages"].size(), 2u);
    root.write("teach/坏/.task.json", "{ broken");
    // The result is empty here too, as for a page that was added, so only the file's unchanged
    // text shows that nothing was written.
    EXPECT_EQ(results::record_task_page(root.path(), "teach/坏", "web_d.html", "学生作答"), "");
    EXPECT_EQ(read_file_text(root.path() / "teach/坏/.task.json"), "{ broken");

    // Folders that are no task get no description.
    for (const auto* folder : {"", ".", "teach", "newpage", "teach/data", "teach/uploads/x", "teach/../x"}) {
        SCOPED_TRACE(folder);
        // Skipping such a folder is not reported as an error, which is why the checks after the
        // loop look at the disk.
        EXPECT_EQ(results::record_task_page(root.path(), folder, "web_e.html", "学生作答"), "");
    }
    EXPECT_FALSE(fs::exists(root.path() / "teach/.task.json"));
    EXPECT_FALSE(fs::exists(root.path() / "newpage/.task.json"));
    EXPECT_FALSE(fs::exists(root.path() / "teach/data/.task.json"));
    // "teach/../x" would resolve to x beside the teacher folder.
    EXPECT_FALSE(fs::exists(root.path() / "x"));
}

// Each test gets its own server, with one teacher folder and no roster yet. The tests go through
// the HTTP routes and look at the stored file only where its exact bytes or its exposure matter.
class RosterTest : public ::testing::Test {
  protected:
    // The teacher's folder has to exist first: saving a roster for a teacher without one is
    // answered with 404.
    void SetUp() override { fs::create_directories(server.courseware() / "teach"); }

    // `file` is the path on disk and `name` the file name sent with the upload. They are separate
    // so that a test can send any content under any extension.
    HttpReply import(const std::string& file, const std::string& name) {
        HttpCall call;
        call.method = "POST";
        call.url = server.url("/api/roster/import");
        call.form = {{"teacher", "teach"}};
        call.form_files = {{"file", file, name}};
        return http_call(call);
    }

    // Uses EXPECT because ASSERT macros only compile in functions returning void.
    json roster() {
        const auto reply = http_get(server.url("/api/roster", "teacher=teach"));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body)["roster"];
    }

    fs::path roster_file() const { return server.courseware() / "teach/roster.csv"; }

    ResultsServer server;
    TempDir files;
};

TEST_F(RosterTest, SavesReadsAndKeepsTheFileFromStudents) {
    // Before anything is saved the route answers 200 with an empty list.
    EXPECT_EQ(roster(), json::array());
    // Four entries become two: " S001 " is trimmed, the number 2024002 is kept as text, the entry
    // without an id is dropped, and the second S001 loses to the first, so 张三 stays.
    const auto saved = http_post_json(server.url("/api/roster"), R"({"teacher": "teach", "roster": [
        {"student_id": " S001 ", "name": "张三"}, {"student_id": 2024002, "name": "李,\"四\""},
        {"student_id": "", "name": "无学号"}, {"student_id": "S001", "name": "重复"}]})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json::parse(saved.body), json({{"success", true}, {"count", 2}}));
    // The file starts with a UTF-8 byte order mark and ends its lines with CRLF. A name holding a
    // comma or quotes is wrapped in quotes with the inner ones doubled.
    EXPECT_EQ(read_file(roster_file()),
              "\xEF\xBB\xBF学号,姓名\r\nS001,张三\r\n2024002,\"李,\"\"四\"\"\"\r\n");
    EXPECT_EQ(roster(), json::parse(R"([{"student_id": "S001", "name": "张三"},
                                        {"student_id": "2024002", "name": "李,\"四\""}])"));

    // Not a published file: not served, listed, downloaded or read through a linked page.
    fs::create_symlink("../roster.csv", server.write("teach/课堂/x", "").parent_path() / "名单.html");
    // The link lies in teach/课堂, so "../roster.csv" leads to the teacher's roster under a harmless
    // .html name; it has to be refused for its target, not for the name requested.
    EXPECT_EQ(http_get(server.url("/我的课件/teach/roster.csv")).status, 404);
    EXPECT_EQ(http_get(server.url("/我的课件/teach/课堂/名单.html")).status, 404);
    EXPECT_EQ(http_get(server.url("/api/templates/download", "path=teach/roster.csv")).status, 404);
    EXPECT_EQ(
        http_get(server.url("/api/templates/read", "path=teach/%E8%AF%BE%E5%A0%82/%E5%90%8D%E5%8D%95.html"))
            .status,
        404);
    const auto listing = http_get(server.url("/api/templates/list", "path=teach"));
    EXPECT_THAT(listing.body, ::testing::Not(::testing::HasSubstr("roster.csv")));
    // A file of that name deeper down is an ordinary file.
    server.write("teach/课堂/roster.csv", "a,b\r\n");
    // The 200 also shows that CSV files are served in general, so the 404s above come from the
    // roster's place.
    EXPECT_EQ(http_get(server.url("/我的课件/teach/课堂/roster.csv")).status, 200);

    struct Case {
        std::string body;
        int status;
        std::string message;
    };
    // Each body is wrong in one respect only. A number passes as an id and an empty id is skipped,
    // but an array as id refuses the whole list.
    const std::vector<Case> refusals = {
        {"[]", 400, "无效的 JSON 数据"},
        {R"({"roster": []})", 400, "缺少教师参数"},
        {R"({"teacher": "nobody", "roster": []})", 404, "教师目录不存在"},
        {R"({"teacher": "teach", "roster": {"S1": "x"}})", 400, "无效的名单数据"},
        {R"({"teacher": "teach", "roster": [{"student_id": ["x"]}]})", 400, "无效的名单数据"},
    };
    for (const auto& item : refusals) {
        const auto reply = http_post_json(server.url("/api/roster"), item.body);
        EXPECT_EQ(reply.status, item.status) << item.body;
        EXPECT_EQ(json::parse(reply.body)["message"], item.message) << item.body;
    }
    EXPECT_EQ(roster().size(), 2u);  // nothing refused replaced the roster
}

TEST_F(RosterTest, ImportsCsvInUtf8OrGbkAndWorkbooks) {
    // A header in another order, a GBK file as Chinese spreadsheet programs save it, a
    // workbook without a header.
    const auto utf8 =
        files.write("名单.csv", "\xEF\xBB\xBF序号,姓名,学号\r\n1,张三,S001\r\n2,\"李四\",S002\r\n,,\r\n");
    // Columns are found by their header, so the leading 序号 column is ignored and the names may
    // come before the ids. The row of bare commas gives no student.
    auto reply = import(utf8.string(), "名单.csv");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto two =
        json::parse(R"([{"student_id": "S001", "name": "张三"}, {"student_id": "S002", "name": "李四"}])");
    EXPECT_EQ(json::parse(reply.body), json({{"success", true}, {"roster", two}, {"count", 2}}));
    EXPECT_EQ(roster(), two);

    // The upper-case extension must be accepted as well. An import replaces the roster instead of
    // adding to it: S001 and S002 are gone afterwards.
    const auto gbk = files.write("gbk.csv", "\xD1\xA7\xBA\xC5,\xD0\xD5\xC3\xFB\r\nS009,\xD5\xC5\xC8\xFD\r\n");
    reply = import(gbk.string(), "GBK.CSV");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(roster(), json::parse(R"([{"student_id": "S009", "name": "张三"}])"));

    const auto workbook_path = files.path() / "名单.xlsx";
    lxw_workbook* workbook = workbook_new(workbook_path.c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    // An id stored as a number cell must come back as "2024001", without decimals. Row 1 is left
    // empty on purpose and must be skipped; without a header, the first column is the id and the
    // second the name.
    worksheet_write_number(sheet, 0, 0, 2024001, nullptr);
    worksheet_write_string(sheet, 0, 1, "王五", nullptr);
    worksheet_write_string(sheet, 2, 0, "2024002", nullptr);
    worksheet_write_string(sheet, 2, 1, "赵六", nullptr);
    // Closing is what writes the workbook to disk, so it has to come before the upload.
    ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);
    reply = import(workbook_path.string(), "名单.xlsx");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(roster(), json::parse(R"([{"student_id": "2024001", "name": "王五"},
                                        {"student_id": "2024002", "name": "赵六"}])"));

    struct Case {
        std::string content;
        std::string name;
        std::string message;
    };
    // The first content would be a valid CSV, so only its extension can refuse it; the last has a
    // header and no rows.
    const std::vector<Case> refusals = {
        {"学号,姓名\r\n1,a\r\n", "名单.txt", "只支持 CSV、XLSX 或 XLS 格式的名单文件"},
        {"not a workbook", "名单.xlsx", "无法读取名单文件"},
        {"学号,姓名\r\n", "名单.csv", "名单文件中没有学生"},
    };
    for (const auto& item : refusals) {
        const auto file = files.write("bad", item.content);
        reply = import(file.string(), item.name);
        EXPECT_EQ(reply.status, 400) << item.name;
        // Only the beginning is compared, so a message may go on with details.
        EXPECT_THAT(json::parse(reply.body)["message"].get<std::string>(),
                    ::testing::StartsWith(item.message));
    }
    EXPECT_EQ(roster().size(), 2u);  // a refused file leaves the roster as it was
}

TEST(RosterRows, ReadsHeadersInAnyOrderAndTrims) {
    using Rows = std::vector<std::vector<std::string>>;
    // The blank first row is passed over before the header is looked for. The bytes before S2 are
    // a full-width space, which trimming must remove too.
    EXPECT_EQ(records::roster_from_rows(
                  Rows{{"", ""}, {"姓名", " 学号 "}, {"张三", "S1"}, {"李四", "\xE3\x80\x80S2"}}),
              (std::vector<results::RosterEntry>{{"S1", "张三"}, {"S2", "李四"}}));
    // Without a header, columns after the second are ignored, and a row with just an id is kept
    // with an empty name.
    EXPECT_EQ(records::roster_from_rows(Rows{{"S1", "张三", "extra"}, {"S2"}}),
              (std::vector<results::RosterEntry>{{"S1", "张三"}, {"S2", ""}}));
    // Inside quotes a comma and a line break belong to the field and a doubled quote stands for
    // one. The last row counts even without a line end.
    EXPECT_EQ(records::parse_csv("a,\"b,\"\"c\"\"\nd\"\r\n\"\",x"), (Rows{{"a", "b,\"c\"\nd"}, {"", "x"}}));
}

}  // namespace
}  // namespace tavrin::testing
