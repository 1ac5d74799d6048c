// Writers of small but real documents for the document text tests and benchmark: zip packages
// in the Office Open XML layout (built with libzip) and PDF files whose text is Unicode.
#pragma once

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::testing::documents {

using Members = std::vector<std::pair<std::string, std::string>>;

// XML namespaces are compared as plain strings, so these must match the URIs a reader looks for
// character by character.
inline constexpr std::string_view WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view PRESENTATION_NS =
    "http://schemas.openxmlformats.org/presentationml/2006/main";
inline constexpr std::string_view DRAWING_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view RELATIONSHIPS_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Ends in a slash because relationships_xml() appends the short type, such as "slide" or "styles".
inline constexpr std::string_view RELATIONSHIP_TYPE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Writes the members, deflated, into a new zip file.
inline void write_zip(const std::filesystem::path& file, const Members& members) {
    int error = 0;
    // Creates the file if it is missing and drops the old contents if it exists.
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("cannot create " + file.string());
    for (const auto& [name, content] : members) {
        // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close(), so
        // the members must stay unchanged until then; the parameter refers to them for the whole
        // function.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        // After a successful add the archive owns the source. After a failed one it is still ours
        // and must be freed; freeing a null source does nothing.
        if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("cannot add " + name);
        }
    }
    // Compression and writing happen here, so most disk errors show up only now. A failed close
    // leaves the archive open, and zip_discard() releases it.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("cannot write " + file.string());
    }
}

// Ids follow the position, starting at rId1, and pptx() and xlsx() write the same numbers into
// their slide and sheet lists. The order of the entries therefore matters. Types and targets are
// inserted without escaping.
inline std::string relationships_xml(
    const std::vector<std::pair<std::string, std::string>>& type_and_target) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (std::size_t i = 0; i < type_and_target.size(); ++i) {
        xml += "<Relationship Id=\"rId" + std::to_string(i + 1) + "\" Type=\"" +
               std::string(RELATIONSHIP_TYPE) + type_and_target[i].first + "\" Target=\"" +
               type_and_target[i].second + "\"/>";
    }
    return xml + "</Relationships>";
}

// A Word document whose body holds `body_xml` (w:p and w:tbl elements; prefix w).
inline Members docx(std::string_view body_xml) {
    // The body is inserted as it is and must be well-formed XML. The content types list no parts,
    // so the main document is to be found through _rels/.rels.
    return {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
         "package/2006/content-types\"/>"},
        {"_rels/.rels", relationships_xml({{"officeDocument", "word/document.xml"}})},
        {"word/document.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"" +
             std::string(WORD_NS) + "\"><w:body>" + std::string(body_xml) + "</w:body></w:document>"},
    };
}

// A shape (p:sp) whose text body has one a:p per paragraph.
inline std::string shape_xml(const std::vector<std::string>& paragraphs) {
    std::string xml = "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Text\"/></p:nvSpPr><p:txBody><a:bodyPr/>";
    for (const std::string& paragraph : paragraphs) {
        // An empty paragraph is written without a run, which keeps it as a blank line in the
        // shape. Other text is not escaped, so the caller must write & and < as entities.
        xml += paragraph.empty() ? "<a:p><a:endParaRPr/></a:p>"
                                 : "<a:p><a:r><a:t>" + paragraph + "</a:t></a:r></a:p>";
    }
    return xml + "</p:txBody></p:sp>";
}

// A presentation with one slide per shape tree (the content of p:spTree; prefixes p and a).
// The slide files are numbered backwards so that only the slide list gives the order.
inline Members pptx(const std::vector<std::string>& shape_trees) {
    Members members = {
        {"_rels/.rels", relationships_xml({{"officeDocument", "ppt/presentation.xml"}})},
    };
    std::vector<std::pair<std::string, std::string>> slide_relationships;
    std::string slide_list;
    for (std::size_t i = 0; i < shape_trees.size(); ++i) {
        // With three shape trees, the first goes to slide3.xml as rId1 and the last to slide1.xml
        // as rId3. A reader that sorts by file name gets them in reverse.
        const std::string file = "slide" + std::to_string(shape_trees.size() - i) + ".xml";
        // Targets are relative to the folder of presentation.xml, while the member name below is
        // the full path in the package.
        slide_relationships.push_back({"slide", "slides/" + file});
        // Slide ids start at 256, the lowest value the format allows. The r:id is what leads to
        // the file, through the relationship of the same number.
        slide_list +=
            "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + std::to_string(i + 1) + "\"/>";
        members.push_back({"ppt/slides/" + file,
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:sld xmlns:p=\"" +
                               std::string(PRESENTATION_NS) + "\" xmlns:a=\"" + std::string(DRAWING_NS) +
                               "\"><p:cSld><p:spTree>" + shape_trees[i] + "</p:spTree></p:cSld></p:sld>"});
    }
    members.push_back({"ppt/_rels/presentation.xml.rels", relationships_xml(slide_relationships)});
    members.push_back({"ppt/presentation.xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:presentation xmlns:p=\"" +
                           std::string(PRESENTATION_NS) + "\" xmlns:r=\"" + std::string(RELATIONSHIPS_NS) +
                           "\"><p:sldIdLst>" + slide_list + "</p:sldIdLst></p:presentation>"});
    return members;
}

// Cell formats of the sample workbooks: 0 general, 1 the built-in date format 14, 2 a custom
// date and time format, 3 a custom number format with literal text.
inline constexpr std::string_view SAMPLE_STYLES =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"yyyy/mm/dd\\ hh:mm\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"0.00&quot; days&quot;\"/></numFmts>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"14\"/></cellStyleXfs>"
    "<cellXfs count=\"4\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf "
    "numFmtId=\"165\"/>"
    "</cellXfs></styleSheet>";

// A workbook with one worksheet per sheetData content (the rows; no prefix) and the given
// shared strings, written as plain si/t entries.
inline Members xlsx(const std::vector<std::string>& sheet_rows,
                    const std::vector<std::string>& shared_strings) {
    std::string sheets;
    std::vector<std::pair<std::string, std::string>> relationships;
    Members members = {{"_rels/.rels", relationships_xml({{"officeDocument", "xl/workbook.xml"}})}};
    for (std::size_t i = 0; i < sheet_rows.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        // Name, sheetId and relationship id share one number counted from 1, so the first entry is
        // Sheet1 with rId1 in sheet1.xml.
        sheets +=
            "<sheet name=\"Sheet" + number + "\" sheetId=\"" + number + "\" r:id=\"rId" + number + "\"/>";
        relationships.push_back({"worksheet", "worksheets/sheet" + number + ".xml"});
        members.push_back({"xl/worksheets/sheet" + number + ".xml",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" +
                               std::string(SHEET_NS) + "\"><sheetData>" + sheet_rows[i] +
                               "</sheetData></worksheet>"});
    }
    // Added after the sheets so that these keep rId1 and up; in a workbook with two sheets the
    // styles get rId3 and the shared strings rId4.
    relationships.push_back({"styles", "styles.xml"});
    relationships.push_back({"sharedStrings", "sharedStrings.xml"});
    std::string strings = "<sst xmlns=\"" + std::string(SHEET_NS) + "\">";
    // Cells refer to these entries by their index from 0, so order is kept and duplicates are not
    // merged. The preserve attribute protects spaces at either end of the text.
    for (const std::string& text : shared_strings)
        strings += "<si><t xml:space=\"preserve\">" + text + "</t></si>";
    strings += "</sst>";
    members.push_back({"xl/workbook.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" +
                                              std::string(SHEET_NS) + "\" xmlns:r=\"" +
                                              std::string(RELATIONSHIPS_NS) + "\"><sheets>" + sheets +
                                              "</sheets></workbook>"});
    members.push_back({"xl/_rels/workbook.xml.rels", relationships_xml(relationships)});
    members.push_back({"xl/styles.xml", std::string(SAMPLE_STYLES)});
    members.push_back({"xl/sharedStrings.xml", strings});
    return members;
}

// UTF-16 code units of UTF-8 text, as hexadecimal digits.
inline std::string utf16_hex(std::string_view text) {
    std::string hex;
    char buffer[8];
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i++]);
        // The lead byte tells how many bytes follow. The input is expected to be valid UTF-8, as
        // nothing here rejects other bytes.
        const int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
        // following bytes. For E4 BD A0 that gives 4, then 0x13D, then 0x4F60, written as "4F60".
        char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 0; k < extra && i < text.size(); ++k) code = (code << 6) | (text[i++] & 0x3F);
        if (code >= 0x10000) {
            // Code points above FFFF need a surrogate pair. U+1F600 leaves 0xF600, whose upper
            // bits give D83D and whose lower ten bits give DE00; the second half is written by the
            // common code below.
            code -= 0x10000;
            std::snprintf(buffer, sizeof buffer, "%04X", static_cast<unsigned>(0xD800 + (code >> 10)));
            hex += buffer;
            code = 0xDC00 + (code & 0x3FF);
        }
        std::snprintf(buffer, sizeof buffer, "%04X", static_cast<unsigned>(code));
        hex += buffer;
    }
    return hex;
}

// A PDF with one page per entry; each line of an entry is one line of text on the page. The
// font is a composite font whose character codes are UTF-16 code units, mapped back to
// Unicode by its ToUnicode table, so any language's text can be extracted again; Latin
// letters and spaces are narrower than CJK characters, as in real fonts.
inline std::string pdf(const std::vector<std::string>& pages) {
    // References between objects are written as fixed numbers, so the order of the push_back calls
    // matters: 1 catalog, 2 page tree, 3 font, 4 its descendant, 5 the ToUnicode table, then a
    // page and its content in turn.
    std::vector<std::string> objects;  // object i + 1
    const std::size_t first_page = 6;
    std::string kids;
    // Page i is object 6 + 2i and its content the one after, so two pages give "6 0 R 8 0 R". The
    // numbers are needed here, before those objects exist.
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    objects.push_back(
        "<< /Type /Font /Subtype /Type0 /BaseFont /SampleFont /Encoding /Identity-H "
        "/DescendantFonts [4 0 R] /ToUnicode 5 0 R >>");
    // Widths are in thousandths of the font size: 278 for the space, 556 for codes 33 to 126 and
    // 1000 for the rest. At 12 points a letter advances 6.672 and a CJK character 12.
    objects.push_back(
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /SampleFont /CIDSystemInfo << /Registry (Adobe) "
        "/Ordering (Identity) /Supplement 0 >> /DW 1000 /W [32 [278] 33 126 556] >>");
    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    char line[64];
    // The 256 ranges are split into four blocks because a bfrange block may hold at most 100
    // entries.
    for (int block = 0; block < 256; block += 64) {
        cmap += "64 beginbfrange\n";
        for (int high = block; high < block + 64; ++high) {
            // Each range fixes the high byte, since only the last byte may vary within a range.
            // For 0x4F the line is <4F00> <4FFF> <4F00>, which maps every code to itself.
            std::snprintf(line, sizeof line, "<%02X00> <%02XFF> <%02X00>\n", high, high, high);
            cmap += line;
        }
        cmap += "endbfrange\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    // The length counts the bytes between the newline after "stream" and "endstream", including
    // the table's own last newline.
    objects.push_back("<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "endstream");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::string content = "BT\n/F1 12 Tf\n14 TL\n40 800 Td\n";
        std::size_t begin = 0;
        // The <= lets an empty entry still write one empty line, and a newline at the end add one
        // more. For "a\nb" begin goes 0, 2, 4 and the loop ends after two lines.
        while (begin <= pages[i].size()) {
            auto end = pages[i].find('\n', begin);
            if (end == std::string::npos) end = pages[i].size();
            content += "<" + utf16_hex(std::string_view(pages[i]).substr(begin, end - begin)) + "> Tj T*\n";
            begin = end + 1;
        }
        content += "ET\n";
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> "
            ">> /Contents " +
            std::to_string(first_page + 2 * i + 1) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "endstream");
    }
    // The four bytes above 127 in a comment mark the file as binary for programs that move it.
    std::string file = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the position of the first digit of its
        // number, which the xref table must hold.
        offsets.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = file.size();
    // The count includes entry 0, the head of the list of free objects, which is why it is one
    // more than the objects written.
    file += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        // Every xref entry must be exactly 20 bytes long, because readers jump to entries by
        // number; the space before the newline fills it up.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        file += line;
    }
    // Readers start at the end of the file: startxref leads to the table, and Root names the
    // catalog as object 1.
    file += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    return file;
}

}  // namespace tavrin::testing::documents
