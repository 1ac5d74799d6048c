// Exporting a task's answers over real HTTP: the CSV parsed here, the workbook read back with
// the project's own XLSX reader, the uploads' ZIP opened with libzip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/document_sheet.h"
#include "results/result_table.h"
#include "results/results_server.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Rows = std::vector<std::vector<std::string>>;

// RFC 4180, written here rather than taken from the code under test.
Rows parse_csv_strictly(const std::string& text) {
    // One row with one empty field exists before the first character, so rows.back().back() is
    // valid throughout. An empty text therefore gives one row with one empty field, not zero rows.
    Rows rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Taken anew for each character, because a comma or a line end starts another field and
        // may move the vectors' storage.
        auto& field = rows.back().back();
        if (quoted) {
            // A doubled quote inside quotes stands for one quote: the field written as "a""b" is
            // read as a"b. The extra step over the second quote keeps it from closing the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\r') {
            // For a CR at the very end, text[i + 1] is the string's terminating null, which may be
            // read; the expectation then fails.
            EXPECT_EQ(text[i + 1], '\n') << "a record must end in CRLF";
            ++i;
            // The next row starts only when more text follows, so the CRLF after the last record
            // adds no empty row. Here i already stands on the LF, and the new row again gets its
            // one empty field.
            if (i + 1 < text.size()) rows.emplace_back(1);
        } else {
            EXPECT_NE(c, '\n') << "a bare LF outside quotes";
            field += c;
        }
    }
    return rows;
}

// The sheet's rows with every column present (empty cells as empty texts).
Rows sheet_table(const ai::SheetRows& sheet) {
    Rows rows;
    for (const auto& row : sheet) {
        std::vector<std::string> cells;
        for (const auto& cell : row.cells) {
            // Columns count from 1. Growing to the cell's column fills the gap before it with
            // empty texts: cells in columns 1 and 4 give four entries, the middle two empty. Cells
            // must come in ascending column order, since a smaller column would cut off those
            // already placed.
            cells.resize(cell.column);
            cells[cell.column - 1] = cell.text;
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

// Starts each test with a server that holds one task of two good and two damaged records. The CSV
// and the workbook are both compared with expected_rows(), so a change to the records in SetUp()
// must be followed there.
class ExportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Two students; the newer one tries a formula and a huge answer; two records are
        // damaged; the older one uploaded a file.
        server.write_record(
            "teach", "随堂测验", "20250318_101203_S001_3f9a1c07.json", "S001", "2025-03-18T10:12:03.250000",
            {{"q1", "A"}, {"score", 80}, {"detail", {{"q2", {1, "二"}}}}, {"memo", "好,\"很好\""}},
            ordered_json::array(
                {{{"original_name", "作业.txt"},
                  {"saved_name", "20250318_101203_0c6d2f91.txt"},
                  {"size", 5},
                  {"url", "/我的课件/teach/uploads/随堂测验/20250318_101203_0c6d2f91.txt"}}}));
        // Has no score, detail or memo, so those cells stay empty in its row. It is the newer
        // record and therefore settles the first answer columns.
        server.write_record("teach", "随堂测验", "20250318_101317_S002_70c2e5a9.json", "S002",
                            "2025-03-18T10:13:17",
                            {{"q1", "=HYPERLINK(\"x\")"}, {"essay", huge}, {"q3", "-1+2"}});
        // One record breaks off in the middle of its JSON, the next is valid JSON but an array
        // instead of an object. Both count as unreadable and make up the 2 in the table's last
        // row.
        server.write("teach/data/随堂测验/20250318_101400_S003_00000000.json", "{\"student_id\": ");
        server.write("teach/data/随堂测验/20250318_101401_S004_00000000.json", "[1, 2]");
        server.write("teach/uploads/随堂测验/20250318_101203_0c6d2f91.txt", "hello");
    }

    // Teacher and task are percent-encoded here; extra is appended as it stands, so it must begin
    // with & and be encoded already.
    HttpReply get(const std::string& path, const std::string& teacher, const std::string& activity,
                  const std::string& extra = "") {
        return http_get(server.url(
            path, "teacher=" + url_encode(teacher) + "&activity_id=" + url_encode(activity) + extra));
    }

    // Looks for export files still in the server's temporary folder. The tests call it once the
    // whole reply has arrived, when none may be left.
    std::vector<fs::path> leftover_exports() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(server.temporary_folder())) {
            if (entry.path().filename().string().starts_with("tavrin-export-")) found.push_back(entry.path());
        }
        return found;
    }

    // The rows every format must hold: newest first, answer keys in the order the rows show
    // them first, formulas neutralised, the huge answer cut, the damaged records noted.
    Rows expected_rows(const std::string& origin) const {
        // Cutting by bytes is right here only because the huge answer is plain ASCII.
        const std::string cut = huge.substr(0, MAX_CUT_LENGTH) + std::string(results::CUT_MARKER);
        // S002 brings q1, essay and q3; S001 repeats q1 and so adds only score, detail and memo.
        // The upload's stored path becomes a full address: the server's origin in front, Chinese
        // characters percent-encoded. The closing note is a row with a single cell.
        return {
            {"student_id", "提交时间", "q1", "essay", "q3", "score", "detail", "memo", "附件"},
            {"S002", "2025-03-18T10:13:17", "'=HYPERLINK(\"x\")", cut, "'-1+2", "", "", "", ""},
            {"S001", "2025-03-18T10:12:03.250000", "A", "", "", "80", "{\"q2\":[1,\"二\"]}", "好,\"很好\"",
             origin + "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/teach/uploads/"
                      "%E9%9A%8F%E5%A0%82%E6%B5%8B%E9%AA%8C/20250318_101203_0c6d2f91.txt"},
            {"已跳过 2 条无法读取的记录"},
        };
    }

    // The marker takes six characters of the cell limit, so the text kept is that much shorter. If
    // the marker changes length, this value and the sums in the SpreadsheetText test change with
    // it.
    static constexpr std::size_t MAX_CUT_LENGTH = results::MAX_CELL_CHARACTERS - 6;
    const std::string huge = std::string(40000, 'x');
    ResultsServer server;
};

TEST_F(ExportTest, CsvHoldsTheTableWithAByteOrderMark) {
    // The records lie under 随堂测验 alone, so the unit/ in front of the task's name must not matter.
    const auto reply = get("/api/submissions/export", "teach", "unit/随堂测验", "&format=csv");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/csv; charset=utf-8");
    // The plain file name has one underscore for each of the four Chinese characters and one
    // before the date, five in all. The second form carries the real name as percent-encoded
    // UTF-8, three bytes a character.
    EXPECT_THAT(
        reply.header("content-disposition"),
        ::testing::MatchesRegex("attachment; filename=\"_____[0-9]{8}\\.csv\"; "
                                "filename\\*=UTF-8''%E9%9A%8F%E5%A0%82%E6%B5%8B%E9%AA%8C_[0-9]{8}\\.csv"));
    // Must hold before going on, because the next step drops exactly these three bytes.
    ASSERT_TRUE(reply.body.starts_with("\xEF\xBB\xBF"));
    const auto rows = parse_csv_strictly(reply.body.substr(3));
    const auto expected = expected_rows(server.url(""));
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << "row " << i;
    // Row 1, field 3 is the essay of S002. The marker is counted in bytes here, not as the six
    // characters it takes of the cell limit.
    EXPECT_EQ(rows[1][3].size(), MAX_CUT_LENGTH + std::string(results::CUT_MARKER).size());
    EXPECT_TRUE(leftover_exports().empty());
}

TEST_F(ExportTest, WorkbookReadsBackWithTheSameCells) {
    const auto reply = get("/api/submissions/export", "teach", "随堂测验", "&format=xlsx");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"),
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    // Matches only the start of the year, so the test does not depend on the day it runs.
    EXPECT_THAT(reply.header("content-disposition"), HasSubstr("_20"));
    EXPECT_THAT(reply.header("content-disposition"), HasSubstr(".xlsx"));
    TempDir folder;
    const auto file = folder.write("export.xlsx", reply.body);
    const auto sheets = ai::read_xlsx_sheets(file);
    ASSERT_EQ(sheets.size(), 1u);
    auto expected = expected_rows(server.url(""));
    // Empty cells hold no value in a workbook: rows end at their last value.
    for (auto& row : expected) {
        while (!row.empty() && row.back().empty()) row.pop_back();
    }
    // Only trailing blanks were dropped: the row of S002 shrinks from nine cells to five, while
    // S001 keeps its empty essay and q3 between q1 and score. Gaps inside a row are thus still
    // compared.
    const auto rows = sheet_table(sheets.front());
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << "row " << i;
    // The header is bold and frozen, the columns sized.
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, nullptr);
    ASSERT_NE(archive, nullptr);
    // Reads a whole member of the archive. A member that does not exist gives an empty text, so
    // the checks below fail without a crash. The archive has to stay open until the last call.
    const auto member = [&](const char* name) {
        zip_file_t* entry = zip_fopen(archive, name, 0);
        std::string bytes;
        char buffer[65536];
        zip_int64_t count;
        while (entry && (count = zip_fread(entry, buffer, sizeof buffer)) > 0) bytes.append(buffer, count);
        if (entry) zip_fclose(entry);
        return bytes;
    };
    const auto sheet = member("xl/worksheets/sheet1.xml");
    EXPECT_THAT(sheet, HasSubstr("state=\"frozen\""));
    EXPECT_THAT(sheet, HasSubstr("<cols>"));
    EXPECT_THAT(member("xl/styles.xml"), HasSubstr("<b/>"));
    zip_close(archive);
    EXPECT_TRUE(leftover_exports().empty());
}

TEST_F(ExportTest, UploadsArriveInAFolderPerStudent) {
    // A second record of S001 uploads a file of the same name; a record names a missing file
    // and one that tries to leave the uploads folder.
    const auto upload = [](const std::string& original, const std::string& saved) {
        // Size and address are made up and do not fit the stored files. The export must find an
        // upload by its saved name alone.
        return ordered_json{{"original_name", original}, {"saved_name", saved}, {"size", 1}, {"url", "/x"}};
    };
    // The first name is a full Windows path, of which only 作业.txt may remain. That clashes with
    // the earlier upload of S001 and so becomes 作业 (2).txt.
    server.write_record(
        "teach", "随堂测验", "20250318_101500_S001_11111111.json", "S001", "2025-03-18T10:15:00", {},
        ordered_json::array({upload("C:\\Users\\学生\\作业.txt", "20250318_101500_aaaaaaaa.txt"),
                             upload("gone.txt", "20250318_101500_bbbbbbbb.txt"),
                             upload("secret.txt", "../../secret.txt")}));
    // The content differs from the first upload's hello, which shows below that the numbered name
    // belongs to this file.
    server.write("teach/uploads/随堂测验/20250318_101500_aaaaaaaa.txt", "again");
    // From teach/uploads/随堂测验, the saved name ../../secret.txt leads exactly here. The file
    // exists, so its absence from the archive comes from the rule on paths and not from a missing
    // file.
    server.write("teach/secret.txt", "secret");
    // The slash and the colon of this student number must both turn into underscores in the folder
    // name. The upload shares its saved file with the first record of S001.
    server.write_record("teach", "随堂测验", "20250318_101600_a_b_22222222.json", "a/b:c",
                        "2025-03-18T10:16:00", {},
                        ordered_json::array({upload("图.png", "20250318_101203_0c6d2f91.txt")}));

    const auto reply = get("/api/submissions/export-files", "teach", "随堂测验");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/zip");
    EXPECT_THAT(reply.header("content-disposition"),
                HasSubstr("filename*=UTF-8''%E9%9A%8F%E5%A0%82%E6%B5%8B%E9%AA%8C_%E9%99%84%E4%BB%B6_"));
    TempDir folder;
    const auto file = folder.write("files.zip", reply.body);
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, nullptr);
    ASSERT_NE(archive, nullptr);
    // The names are copied into strings, because those libzip returns belong to the archive, which
    // is closed before the comparison.
    std::vector<std::string> members;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i)
        members.push_back(zip_get_name(archive, i, 0));
    // Sixteen bytes are more than the five expected, so longer content would show up too. The text
    // is then shortened to what was read.
    std::string content(16, '\0');
    zip_file_t* entry = zip_fopen(archive, "S001/作业 (2).txt", 0);
    ASSERT_NE(entry, nullptr);
    content.resize(static_cast<std::size_t>(zip_fread(entry, content.data(), content.size())));
    zip_fclose(entry);
    zip_close(archive);
    // The uploads come oldest record first, the reverse of the table's order. S002 uploaded
    // nothing and has no folder.
    EXPECT_THAT(members, ElementsAre("S001/作业.txt", "S001/作业 (2).txt", "a_b_c/图.png"));
    EXPECT_EQ(content, "again");
    EXPECT_TRUE(leftover_exports().empty());
}

TEST_F(ExportTest, ATaskWithoutUploadsGivesAnEmptyArchive) {
    server.write_record("teach", "留言反馈", "20250318_095512_S001_5d1e8b3a.json", "S001",
                        "2025-03-18T09:55:12", {{"message", "你好"}});
    const auto reply = get("/api/submissions/export-files", "teach", "留言反馈");
    ASSERT_EQ(reply.status, 200) << reply.body;
    TempDir folder;
    const auto file = folder.write("empty.zip", reply.body);
    int error = 0;
    // ZIP_CHECKCONS has libzip check the structure more strictly. An archive without members must
    // still be a proper ZIP, not an empty body.
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    ASSERT_NE(archive, nullptr) << error;
    EXPECT_EQ(zip_get_num_entries(archive, 0), 0);
    zip_close(archive);
}

TEST_F(ExportTest, RefusalsNameTheirReason) {
    // This teacher has a folder but no data in it, which sets the missing data folder apart from
    // the unknown teacher nobody.
    server.write("nobody-has-data/index.html", "<p>x</p>");
    struct Case {
        std::string path;
        std::string query;
        int status;
        std::string message;
    };
    // A task named .. is answered like a missing one, while a teacher named .. or a/b is called
    // invalid. The stream, task list and roster routes must give the same wording for a missing or
    // unknown teacher.
    const std::vector<Case> cases = {
        {"/api/submissions/export", "activity_id=a", 400, "缺少教师参数"},
        {"/api/submissions/export", "teacher=teach", 400, "缺少 activity_id 参数"},
        {"/api/submissions/export", "teacher=..&activity_id=a", 400, "无效的教师用户名"},
        {"/api/submissions/export", "teacher=teach&activity_id=..", 400, "缺少 activity_id 参数"},
        {"/api/submissions/export", "teacher=nobody&activity_id=a", 404, "教师目录不存在"},
        {"/api/submissions/export", "teacher=nobody-has-data&activity_id=a", 404, "数据目录不存在"},
        {"/api/submissions/export",
         "teacher=teach&activity_id=%E9%9A%8F%E5%A0%82%E6%B5%8B%E9%AA%8C&format=pdf", 400,
         "不支持的导出格式"},
        {"/api/submissions/export-files", "teacher=teach", 400, "缺少 activity_id 参数"},
        {"/api/submissions/export-files", "teacher=teach&activity_id=none", 404, "数据目录不存在"},
        {"/api/submissions/export-files", "teacher=a/b&activity_id=x", 400, "无效的教师用户名"},
        {"/api/submissions/events", "teacher=nobody&activity_id=a", 404, "教师目录不存在"},
        {"/api/submissions/events", "activity_id=a", 400, "缺少教师参数"},
        {"/api/tasks", "teacher=nobody", 404, "教师目录不存在"},
        {"/api/roster", "", 400, "缺少教师参数"},
        {"/api/roster", "teacher=nobody", 404, "教师目录不存在"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path + "?" + item.query);
        const auto reply = http_get(server.url(item.path, item.query));
        EXPECT_EQ(reply.status, item.status) << reply.body;
        // Parsing without exceptions turns a reply that is not JSON into a value equal to nothing
        // expected, so that case fails and the remaining ones still run.
        const auto body = json::parse(reply.body, nullptr, false);
        EXPECT_EQ(body, json({{"success", false}, {"message", item.message}}));
    }
}

TEST(SpreadsheetText, NeutralisesFormulasAndCutsLongTexts) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Only the first character decides: a=1 stays as it is, while a leading tab or carriage return
    // gets the apostrophe just like the formula signs. An empty text gets none.
    const std::vector<Case> cases = {
        {"=1+1", "'=1+1"}, {"+1", "'+1"},  {"-2", "'-2"}, {"@SUM(A1)", "'@SUM(A1)"}, {"\tx", "'\tx"},
        {"\rx", "'\rx"},   {"a=1", "a=1"}, {"", ""},      {"答案", "答案"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(results::spreadsheet_text(item.text), item.expected) << item.text;

    // At the limit nothing is cut; one more character cuts to the limit, marker included.
    const std::string full(results::MAX_CELL_CHARACTERS, 'a');
    EXPECT_EQ(results::spreadsheet_text(full), full);
    const auto cut = results::spreadsheet_text(full + "a");
    EXPECT_TRUE(cut.ends_with(results::CUT_MARKER));
    // Takes off the marker's bytes and adds the six characters it counts for, which must give the
    // limit exactly.
    EXPECT_EQ(cut.size() - std::string(results::CUT_MARKER).size() + 6, results::MAX_CELL_CHARACTERS);
    // Characters beyond the BMP count twice, as spreadsheets count them; none is split.
    std::string emoji;
    // This character has four bytes in UTF-8 but counts as two, so 20000 of them count as 40000.
    for (int i = 0; i < 20000; ++i) emoji += "\xF0\x9F\x98\x80";
    const auto cut_emoji = results::spreadsheet_text(emoji);
    const auto kept = cut_emoji.substr(0, cut_emoji.size() - std::string(results::CUT_MARKER).size());
    // A remainder would mean that the cut fell inside a character.
    EXPECT_EQ(kept.size() % 4, 0u);
    // Bytes divided by four give the characters, times two their count in the cell. The sum may
    // stay one below the limit, because half a character cannot fill the last place.
    EXPECT_LE(kept.size() / 4 * 2 + 6, results::MAX_CELL_CHARACTERS);
}

}  // namespace
}  // namespace tavrin::testing
