/*
 * Checks extract_document_text, which turns a document file into plain text or a one-line
 * placeholder, together with number_text and serial_date_text. Apart from two committed fixtures,
 * the files are built in memory, written to a TempDir and read back through the public function.
 * Results are compared whole, so separators and final newlines are part of what is fixed. An input
 * constant and its expected text, such as DOCX_BODY and DOCX_TEXT, therefore have to change
 * together. The limits on characters, pages, slides and rows each have a test whose input goes
 * past them.
 */
#include "ai/document_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "ai/document_reader.h"
#include "ai/document_samples.h"
#include "ai/document_sheet.h"
#include "support/temp_dir.h"

namespace tavrin::ai {
namespace {

namespace documents = tavrin::testing::documents;
using tavrin::testing::TempDir;

// TAVRIN_FIXTURES_DIR must come from the build as a string literal; the tests do not depend on the
// working directory.
const std::filesystem::path FIXTURES = std::filesystem::path(TAVRIN_FIXTURES_DIR) / "documents";

// A file of the table: its bytes, or zip members written with libzip.
struct DocumentCase {
    // The extension decides which reader is expected to run, and the full name comes back inside
    // placeholders. Names must differ within the table because all cases share one folder.
    std::string name;
    // The alternative held here decides how write_case writes the file: a string goes to disk byte
    // for byte, members are packed into an archive.
    std::variant<std::string, documents::Members> content;
    std::string expected;
};

// Returns the path to hand to the extractor. The file sits inside `folder`, so the TempDir has to
// outlive every use of the path.
std::filesystem::path write_case(const TempDir& folder, const DocumentCase& document) {
    if (const auto* bytes = std::get_if<std::string>(&document.content))
        return folder.write(document.name, *bytes);
    const auto path = folder.path() / document.name;
    documents::write_zip(path, std::get<documents::Members>(document.content));
    return path;
}

// Neither argument is escaped, so both must already be valid XML text. An empty `text` gives a
// cell that exists but has an empty string, which row 4 of XLSX_ROWS relies on.
std::string inline_cell(std::string_view reference, std::string_view text) {
    return "<c r=\"" + std::string(reference) + "\" t=\"inlineStr\"><is><t>" + std::string(text) +
           "</t></is></c>";
}

// Each paragraph tests one rule: the empty one gives no line, and the tab stop declared in w:tabs
// is not a tab character, while w:tab in a run is. Deleted text and the text box are left out, a
// hyperlink's text is kept, and of the two alternatives only mc:Choice is read.
const std::string DOCX_BODY =
    "<w:p><w:r><w:t>第一段</w:t></w:r></w:p>"
    "<w:p/>"
    "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
    "<w:r><w:t xml:space=\"preserve\">甲 "
    "</w:t></w:r><w:r><w:tab/><w:t>乙</w:t><w:br/><w:t>丙</w:t></w:r></w:p>"
    "<w:p><w:r><w:t xml:space=\"preserve\">Hello "
    "</w:t></w:r><w:hyperlink><w:r><w:t>link</w:t></w:r></w:hyperlink>"
    "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del></w:p>"
    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>单元格</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
    "<w:p><w:r><w:t>框外</w:t></w:r><w:r><w:drawing><wps:txbx "
    "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/"
    "wordprocessingShape\"><w:txbxContent><w:p><w:r>"
    "<w:t>文本框</w:t></w:r></w:p></w:txbxContent></wps:txbx></w:drawing></w:r></w:p>"
    "<w:p><w:r><mc:AlternateContent xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\">"
    "<mc:Choice Requires=\"w14\"><w:t>选中</w:t></mc:Choice><mc:Fallback><w:t>备用</w:t></mc:Fallback>"
    "</mc:AlternateContent></w:r></w:p>"
    "<w:p><w:r><w:t>a &amp; b &lt; c</w:t></w:r></w:p>";
// Seven paragraphs give eight lines, because the w:br between 乙 and 丙 breaks one of them in two.
// Lines are joined by newlines with none after the last, unlike slides and sheets.
const std::string DOCX_TEXT = "第一段\n甲 \t乙\n丙\nHello link\n单元格\n框外\n选中\na & b < c";

// The empty shape must leave no blank line, shapes inside a group are read in place, and a:br
// splits a paragraph. The table in the graphic frame is there to be left out: 表格 does not occur in
// PPTX_TEXT.
const std::string PPTX_FIRST_SLIDE =
    documents::shape_xml({"标题"}) + documents::shape_xml({""}) + "<p:grpSp>" +
    documents::shape_xml({"组内", "第二段"}) +
    "</p:grpSp><p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr><a:tc><a:txBody><a:p><a:r><a:t>表格</"
    "a:t>"
    "</a:r></a:p></a:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>"
    "<p:sp><p:txBody><a:p><a:r><a:t>上</a:t></a:r><a:br/><a:r><a:t>下</a:t></a:r></a:p></p:txBody></p:sp>";
// Every line ends in a newline, the last one too, and nothing marks where the second slide begins.
const std::string PPTX_TEXT = "标题\n组内\n第二段\n上\n下\n第二张\n";

// The rows of the first sample sheet, one case per row: strings shared, inline and rich,
// numbers, dates by built-in and custom formats, formula results, a row of three empty cells,
// an empty cell between values, booleans and errors, cells without references.
const std::string XLSX_ROWS =
    "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>" + inline_cell("B1", "分数") +
    "<c r=\"C1\" t=\"inlineStr\"><is><r><t>日</t></r><r><t>期</t></r><rPh><t>ri</t></rPh></is></c></row>"
    "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\"><v>95</v></c><c r=\"C2\" "
    "s=\"1\"><v>45352</v></c></row>"
    "<row r=\"3\"><c r=\"A3\" t=\"str\"><f>A2&amp;\"!\"</f><v>张三!</v></c><c "
    "r=\"B3\"><f>B2/38</f><v>2.5</v></c>"
    "<c r=\"C3\" s=\"2\"><v>45352.34375</v></c></row>"
    "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>2</v></c>" +
    inline_cell("B4", "") +
    "<c r=\"C4\" t=\"str\"><f>\"\"</f><v></v></c></row>"
    "<row r=\"5\"><c r=\"A5\"><v>1</v></c><c r=\"C5\" t=\"s\"><v>3</v></c></row>"
    "<row r=\"6\"><c r=\"A6\" t=\"b\"><v>1</v></c><c r=\"B6\" t=\"b\"><v>0</v></c>"
    "<c r=\"C6\" t=\"e\"><v>#DIV/0!</v></c></row>"
    "<row r=\"8\"><c r=\"A8\" s=\"3\"><v>0.1</v></c><c r=\"B8\"><v>1.0000000000000001E-5</v></c>"
    "<c r=\"C8\"><v>12345678901234567890</v></c></row>"
    "<row r=\"9\"><c r=\"A9\"><f>SUM(A1:A2)</f></c><c r=\"B9\" s=\"1\"/></row>"
    "<row><c t=\"inlineStr\"><is><t>无引用</t></is></c><c t=\"inlineStr\"><is><t>第二格</t></is></c></row>";
// Cells with t="s" hold a zero-based index into this list, so the order matters: <v>1</v> is 张三.
// Entry 2 is a space and an ideographic space, and row 4 shows that such a string counts as empty.
const std::vector<std::string> XLSX_STRINGS = {"姓名", "张三", " \u3000", "x"};
// Empty rows 4 and 9 vanish, and the gap at row 7 leaves no blank line. Other rows are filled up
// to the three columns of their sheet, hence the separator after 第二格, while the one-column second
// sheet has none. In C3 the fraction 0.34375 of 24 hours is 8.25 hours, so 08:15:00. The
// twenty-digit integer keeps digits that a double could not hold, yet 1.0000000000000001E-5 is
// shortened to 1e-05.
const std::string XLSX_TEXT =
    "姓名 | 分数 | 日期\n"
    "张三 | 95 | 2024-03-01\n"
    "张三! | 2.5 | 2024-03-01 08:15:00\n"
    "1 |  | x\n"
    "TRUE | FALSE | #DIV/0!\n"
    "0.1 | 1e-05 | 12345678901234567890\n"
    "无引用 | 第二格 | \n"
    "第二页\n";

// The 65 MiB of spaces are one MiB more than the 64 MiB named in the expected error. The XML
// around them is well formed, so size is the only reason to refuse it.
std::string bomb_document() {
    std::string xml = "<w:document xmlns:w=\"" + std::string(documents::WORD_NS) + "\"><w:body>";
    xml.append(65 * 1024 * 1024, ' ');
    return xml + "</w:body></w:document>";
}

// Fully expanded, &lol3; is only 10 x 10 copies of "lol", or 300 characters. No size limit would
// stop that, so the expected error has to come from the DOCTYPE itself.
const std::string BILLION_LAUGHS =
    "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
    "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r>"
    "<w:t>&lol3;</w:t></w:r></w:p></w:body></w:document>";

// Works on its own copy, so the sample passed in can be used again. A name that is not in the
// archive changes nothing and raises nothing; it must match a single member, because the content
// is moved into it.
documents::Members with_member(documents::Members members, const std::string& name, std::string content) {
    for (auto& member : members) {
        if (member.first == name) member.second = std::move(content);
    }
    return members;
}

std::vector<DocumentCase> document_cases() {
    // Used twice: as it stands for the text of a good workbook, and with only the shared strings
    // replaced for external.xlsx. Since the rest of that archive is valid, its error must come
    // from the replaced part.
    const documents::Members sample_xlsx =
        documents::xlsx({XLSX_ROWS, "<row r=\"1\">" + inline_cell("A1", "第二页") + "</row>"}, XLSX_STRINGS);
    // Text files are normalised: GBK is decoded, bytes that fit no encoding are dropped, a leading
    // byte order mark goes, and both \r\n and a lone \r become \n. A kind without a reader gives
    // [附件: name] whatever the file holds. A reader that fails gives its kind, the file name and
    // the reason, and the wording of these reasons is fixed here, including the text that comes
    // from libzip and the FreeXL error number.
    return {
        // Plain text kinds.
        {"notes.txt", std::string("第一行\n第二行"), "第一行\n第二行"},
        {"gbk.txt", std::string("\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4\r\n\xB5\xDA\xB6\xFE\xD0\xD0"),
         "中文测试\n第二行"},
        {"stray.log", std::string("ok\x80 fine\xFF!"), "ok fine!"},
        {"crlf.csv", std::string("a,b\r\nc,d\re\n"), "a,b\nc,d\ne\n"},
        {"bom.json", std::string("\xEF\xBB\xBF{\"a\": 1}"), "{\"a\": 1}"},
        {"README.MD", std::string("# 标题"), "# 标题"},
        {"empty.py", std::string(), ""},
        // Office Open XML, PDF and .xls.
        {"lesson.docx", documents::docx(DOCX_BODY), DOCX_TEXT},
        {"slides.pptx", documents::pptx({PPTX_FIRST_SLIDE, documents::shape_xml({"第二张"})}), PPTX_TEXT},
        {"scores.xlsx", sample_xlsx, XLSX_TEXT},
        {"chinese.pdf", documents::pdf({"第一页 中文内容\nSecond line", "第二页", "第三页 结束"}),
         "第一页 中文内容\nSecond line\n\n第二页\n\n第三页 结束\n\n"},
        // Kinds without a reader.
        {"lesson.doc", std::string("binary"), "[附件: lesson.doc]"},
        {"slides.PPT", std::string("binary"), "[附件: slides.PPT]"},
        {"notes", std::string("text"), "[附件: notes]"},
        {".hidden", std::string("text"), "[附件: .hidden]"},
        {"archive.tar.gz", std::string("gz"), "[附件: archive.tar.gz]"},
        // Broken and hostile files.
        {"fake.pdf", std::string("hello"), "[PDF文档: fake.pdf - 读取失败: not a PDF file (no %PDF header)]"},
        {"truncated.pdf", std::string("%PDF-1.4\n1 0 obj\n<< /Type"),
         "[PDF文档: truncated.pdf - 读取失败: the PDF file is damaged and cannot be opened]"},
        {"empty.docx", std::string(),
         "[Word文档: empty.docx - 读取失败: cannot open the file as a zip archive: Not a zip archive]"},
        {"corrupt.xlsx", std::string("PK\x03\x04 not really a zip"),
         "[Excel文档: corrupt.xlsx - 读取失败: cannot open the file as a zip archive: Not a zip archive]"},
        {"broken.xls", std::string("not a workbook"),
         "[Excel文档: broken.xls - 读取失败: the workbook is damaged (FreeXL error -8)]"},
        {"missing-part.pptx", documents::Members{{"_rels/.rels", documents::relationships_xml({})}},
         "[PPT文档: missing-part.pptx - 读取失败: the archive has no ppt/presentation.xml]"},
        {"truncated.docx",
         with_member(
             documents::docx(""), "word/document.xml",
             "<w:document xmlns:w=\"" + std::string(documents::WORD_NS) + "\"><w:body><w:p><w:r><w:t>cut"),
         "[Word文档: truncated.docx - 读取失败: word/document.xml: no element found at line 1]"},
        {"laughs.docx", with_member(documents::docx(""), "word/document.xml", BILLION_LAUGHS),
         "[Word文档: laughs.docx - 读取失败: word/document.xml: document type declarations are not allowed]"},
        {"external.xlsx",
         with_member(sample_xlsx, "xl/sharedStrings.xml",
                     "<?xml version=\"1.0\"?><!DOCTYPE sst [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>"
                     "<sst xmlns=\"" +
                         std::string(documents::SHEET_NS) + "\"><si><t>&secret;</t></si></sst>"),
         "[Excel文档: external.xlsx - 读取失败: xl/sharedStrings.xml: document type declarations are not "
         "allowed]"},
        {"bomb.docx", with_member(documents::docx(""), "word/document.xml", bomb_document()),
         "[Word文档: bomb.docx - 读取失败: word/document.xml inflates past 64 MiB]"},
    };
}

TEST(DocumentText, ExtractsEachKindOrGivesItsPlaceholder) {
    const TempDir folder;
    for (const DocumentCase& document : document_cases()) {
        // With one loop for the whole table, this is what names the failing file; EXPECT_EQ lets
        // the remaining cases run.
        SCOPED_TRACE(document.name);
        EXPECT_EQ(extract_document_text(write_case(folder, document)), document.expected);
    }
}

TEST(DocumentText, ReadsCommittedFixtures) {
    // The older workbook format must give the same layout as .xlsx: cells joined by " | ", an
    // empty cell kept between two values, and sheets following each other without a heading.
    EXPECT_EQ(extract_document_text(FIXTURES / "scores.xls"),
              "姓名 | 分数 | 日期\n张三 | 95 | 2024-03-01\n李四 | 87.5 | 2024-03-01 08:30:00\n1 |  | x\n"
              "第二页\n");
    // A PDF that needs a password has its own reason, different from the one for a damaged file.
    EXPECT_EQ(extract_document_text(FIXTURES / "encrypted.pdf"),
              "[PDF文档: encrypted.pdf - 读取失败: the PDF file is encrypted and needs a password]");
}

TEST(DocumentText, FoldersAndMissingFiles) {
    const TempDir folder;
    // Directories with document extensions: the paths exist, so the readers must tell "not a
    // regular file" from "no such file". The kind in the placeholder still follows from the
    // extension.
    for (const char* name : {"folder.pdf", "folder.docx", "folder.xls"}) {
        std::filesystem::create_directory(folder.path() / name);
    }
    EXPECT_EQ(extract_document_text(folder.path() / "folder.pdf"),
              "[PDF文档: folder.pdf - 读取失败: not a regular file]");
    EXPECT_EQ(extract_document_text(folder.path() / "folder.docx"),
              "[Word文档: folder.docx - 读取失败: not a regular file]");
    EXPECT_EQ(extract_document_text(folder.path() / "folder.xls"),
              "[Excel文档: folder.xls - 读取失败: not a regular file]");
    EXPECT_EQ(extract_document_text(folder.path() / "missing.pptx"),
              "[PPT文档: missing.pptx - 读取失败: no such file]");

    // Only a plain text file that cannot be opened is raised to the caller.
    std::filesystem::create_directory(folder.path() / "folder.txt");
    // EXPECT_THROW also accepts types derived from std::runtime_error, such as
    // std::filesystem::filesystem_error, so the exact class is left open.
    EXPECT_THROW(extract_document_text(folder.path() / "folder.txt"), std::runtime_error);
    EXPECT_THROW(extract_document_text(folder.path() / "missing.md"), std::runtime_error);
}

TEST(DocumentText, CutsAtOneMillionCharactersWithoutSplittingOne) {
    const TempDir folder;
    std::string text;
    // Each pair is two characters but four bytes, three for 中 and one for a. Counting bytes and
    // counting characters therefore give different cuts.
    for (int i = 0; i < 750'000; ++i) text += "中a";  // 1,500,000 characters
    const std::string result = extract_document_text(folder.write("long.md", text));
    EXPECT_EQ(count_characters(result), 1'000'000u);
    // One million characters are 500,000 pairs, or 2,000,000 bytes. A limit counted in bytes would
    // have kept only 250,000 pairs.
    EXPECT_EQ(result, text.substr(0, 500'000 * 4));
}

TEST(DocumentText, ReadsTheFirstTwoHundredPdfPages) {
    const TempDir folder;
    std::vector<std::string> pages;
    for (int page = 1; page <= 300; ++page) pages.push_back("P" + std::to_string(page) + ".");
    const auto path = folder.write("pages.pdf", documents::pdf(pages));
    std::string expected;
    // Each page is followed by a blank line, the last one included. The 100 pages beyond the limit
    // leave no trace in the text, not even a note that it was cut.
    for (int page = 1; page <= 200; ++page) expected += "P" + std::to_string(page) + ".\n\n";
    EXPECT_EQ(extract_document_text(path), expected);
}

TEST(DocumentText, ReadsTheFirstTwoHundredSlides) {
    const TempDir folder;
    std::vector<std::string> slides;
    std::string expected;
    for (int slide = 1; slide <= 205; ++slide) {
        slides.push_back(documents::shape_xml({"S" + std::to_string(slide)}));
        // Only slides 1 to 200 are expected, and the five after them are dropped without a marker.
        if (slide <= 200) expected += "S" + std::to_string(slide) + "\n";
    }
    const auto path = folder.path() / "many.pptx";
    documents::write_zip(path, documents::pptx(slides));
    EXPECT_EQ(extract_document_text(path), expected);
}

// Rows after 2000 are never parsed: the damage after row 2001 goes unnoticed, and reading goes
// on with the next sheet.
TEST(DocumentText, ReadsRowsOneToTwoThousandOfEachSheet) {
    std::string rows;
    std::string expected;
    for (int row = 1; row <= 5000; ++row) {
        rows += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
                std::to_string(row) + "</v></c></row>";
        // Each row has one cell, so a line is just the number without a separator.
        if (row <= 2000) expected += std::to_string(row) + "\n";
        // Added after row 2001 is complete, so the tag runs into the "<row" of row 2002. That is
        // not well-formed XML, and a parser that got this far would fail instead of returning
        // text.
        if (row == 2001) rows += "<broken";
    }
    // The row limit counts per sheet: the second sheet still gives its line after the first has
    // used up its 2000.
    expected += "下一页\n";
    const TempDir folder;
    const auto path = folder.path() / "rows.xlsx";
    documents::write_zip(
        path, documents::xlsx({rows, "<row r=\"1\">" + inline_cell("A1", "下一页") + "</row>"}, {}));
    EXPECT_EQ(extract_document_text(path), expected);
}

TEST(DocumentText, FailureTextIsCutToOneHundredCharacters) {
    std::string long_id;
    // 关 takes three bytes in UTF-8, so the id is 150 characters but 450 bytes, and a cut made by
    // bytes would show.
    for (int i = 0; i < 150; ++i) long_id += "关";
    auto members = documents::pptx({documents::shape_xml({"x"})});
    for (auto& member : members) {
        if (member.first == "ppt/presentation.xml") {
            // Only the slide list gets the new id; the relationships keep theirs, so the lookup of
            // the slide fails. If the sample stopped using rId1, find would return npos and
            // replace would throw, so the test cannot pass by accident.
            member.second.replace(member.second.find("rId1"), 4, long_id);
        }
    }
    const TempDir folder;
    const auto path = folder.path() / "long-error.pptx";
    documents::write_zip(path, members);
    // The English words take 37 characters with the final space, which leaves room for 63 of the
    // 150 关.
    const std::string error = "the slide list names a missing slide " + long_id;
    // The limit applies to the reason alone; the kind, the file name and the closing bracket come
    // on top of it.
    EXPECT_EQ(extract_document_text(path),
              "[PPT文档: long-error.pptx - 读取失败: " + std::string(first_characters(error, 100)) + "]");
    // The expected text above is itself made with first_characters, so its length is checked
    // separately. Otherwise a wrong cut could agree with itself.
    EXPECT_EQ(count_characters(first_characters(error, 100)), 100u);
}

TEST(SheetText, NumbersAndDateSerials) {
    // Negative zero loses its sign. Small values turn to exponents between 0.0001 and 1e-05, large
    // ones are written so at 1e16, and exponents have a sign and at least two digits. For 1.0 / 3
    // the sixteen digits are the fewest that read back as the same double.
    const std::vector<std::pair<double, std::string>> numbers = {
        {1.0, "1"},
        {-0.0, "0"},
        {0.1, "0.1"},
        {-3.25, "-3.25"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {123456.789, "123456.789"},
        {1e16, "1e+16"},
        {1.5e20, "1.5e+20"},
        {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto& [value, text] : numbers) EXPECT_EQ(number_text(value), text) << value;

    struct DateCase {
        // Whole days before the point, the time of day after it: .5 is 12:00:00. A serial below 1,
        // such as 0.75, has no day and gives the time alone.
        double serial;
        // Picks the day count's start. Serial 1 is 1900-01-01 in the default system, but
        // 1904-01-02 in the other, where 1904-01-01 is day 0.
        bool date1904;
        // Empty means that the serial is not a date that can be shown, as for negative values or
        // ones past the year 9999.
        std::string text;
    };
    // 59 and 61 lie on both sides of serial 60, which spreadsheets give to a 29 February 1900 that
    // never existed. That is why 28 February and 1 March are two serials apart, and why later
    // dates need a different offset from the first 59.
    const std::vector<DateCase> dates = {
        {45352, false, "2024-03-01"},
        {45352.5, false, "2024-03-01 12:00:00"},
        {0.75, false, "18:00:00"},
        {1, false, "1900-01-01"},
        {59, false, "1900-02-28"},
        {61, false, "1900-03-01"},
        {1, true, "1904-01-02"},
        {-1, false, ""},
        {3e6, false, ""},
    };
    for (const DateCase& date : dates)
        EXPECT_EQ(serial_date_text(date.serial, date.date1904), date.text) << date.serial;
}

}  // namespace
}  // namespace tavrin::ai
