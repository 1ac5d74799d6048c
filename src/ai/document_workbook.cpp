// Excel workbooks (.xlsx). Read in three steps so that only what the result needs is read:
// the first rows of every worksheet (shared strings kept as indices), then the shared strings
// up to the last index those rows use, then the rows as text.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>

#include "ai/document_office.h"
#include "ai/document_package.h"
#include "ai/document_reader.h"
#include "ai/document_sheet.h"

namespace tavrin::ai {
namespace {

// Cells with a value kept from all worksheets before their text is made. Rows holding that
// many cells already give far more than MAX_DOCUMENT_CHARACTERS unless nearly all of them are
// blank strings, so the bound only stops hostile files from filling memory.
constexpr std::size_t MAX_PENDING_CELLS = 1'000'000;
// Marks a cell whose text is already known. It is the largest index value, so end_cell() drops a
// cell that really refers to that index.
constexpr std::uint32_t NO_SHARED_STRING = std::numeric_limits<std::uint32_t>::max();

// A cell between the first and the last step: it has either its final text or the index of a
// shared string that is still to be read.
struct PendingCell {
    unsigned column = 1;
    std::uint32_t shared_index = NO_SHARED_STRING;  // else the text is in `text`
    std::string text;
};

// Created with its first stored cell, so `cells` is not empty and rows without values leave no
// trace.
struct PendingRow {
    std::vector<PendingCell> cells;
};

struct PendingSheet {
    std::vector<PendingRow> rows;
};

struct SheetEntry {
    std::string relationship_id;
};

// Succeeds only when the whole text is a number. "12a" returns false but still leaves 12 in
// `value`, while empty text leaves `value` as it was, so callers set a default first or replace
// the value on failure.
template <typename Number>
bool parse_number(std::string_view text, Number& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool is_true(std::string_view flag) { return flag == "1" || flag == "true"; }

// Collects the sheets in the order the workbook lists them, and the date system that its serial
// dates count from.
class WorkbookHandler : public XmlHandler {
  public:
    void start(const XmlName& name, const XmlAttributes& attributes) override {
        if (name.is(XmlNamespace::sheet, "workbookPr")) {
            date1904 = is_true(attributes.get(XmlNamespace::other, "date1904"));
        } else if (name.is(XmlNamespace::sheet, "sheet")) {
            sheets.push_back({std::string(attributes.get(XmlNamespace::relationships, "id"))});
        }
    }
    void end(const XmlName& name) override {
        // Nothing after the sheet list is needed. A workbookPr is seen only when it stands before
        // this point.
        if (name.is(XmlNamespace::sheet, "sheets")) finish();
    }

    bool date1904 = false;
    std::vector<SheetEntry> sheets;
};

// Whether a number format shows a date or a time: a built-in date format, or a format code
// with day, month, year, hour or second fields outside quoted text and brackets.
bool is_date_format(unsigned id, const std::string* code) {
    // The ranges apply only when the file defines no code for the id; a code from the file decides
    // by itself.
    if (code == nullptr) {
        return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
               (id >= 50 && id <= 58);
    }
    bool quoted = false;
    bool bracketed = false;
    for (std::size_t i = 0; i < code->size(); ++i) {
        const char c = (*code)[i];
        // Letters in quotes or brackets are not fields: without this, the "d" in [Red]0.00 or in
        // 0" days" would make a plain number a date.
        if (quoted) {
            quoted = c != '"';
        } else if (bracketed) {
            bracketed = c != ']';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[') {
            bracketed = true;
        } else if (c == '\\' || c == '_' || c == '*') {
            // Skips the character after the mark as well, so \d0 is not taken for a day field.
            ++i;  // the next character is literal
        } else if (std::string_view("dmyhsDMYHS").find(c) != std::string_view::npos) {
            // One field is enough: yyyy-mm-dd is settled at its first letter, and [h]:mm at the
            // first m after the bracket.
            return true;
        }
    }
    return false;
}

// For each cell format (the s attribute of a cell), whether it shows a date.
class StylesHandler : public XmlHandler {
  public:
    void start(const XmlName& name, const XmlAttributes& attributes) override {
        if (name.space != XmlNamespace::sheet) return;
        if (name.local == "numFmt") {
            unsigned id = 0;
            if (parse_number(attributes.get(XmlNamespace::other, "numFmtId"), id)) {
                // Must be stored before the cell formats are reached, since each xf looks up its
                // code as soon as it is read.
                codes_[id] = std::string(attributes.get(XmlNamespace::other, "formatCode"));
            }
        } else if (name.local == "cellXfs") {
            // Style sheets also hold xf elements in other lists, such as cellStyleXfs. Counting
            // those would shift the indices that the cells use.
            in_cell_formats_ = true;
        } else if (name.local == "xf" && in_cell_formats_) {
            unsigned id = 0;
            // An id that cannot be read stays 0, which is not a date. An entry is still added,
            // because the position in `date_styles` is the style number.
            parse_number(attributes.get(XmlNamespace::other, "numFmtId"), id);
            const auto code = codes_.find(id);
            date_styles.push_back(is_date_format(id, code == codes_.end() ? nullptr : &code->second));
        }
    }
    void end(const XmlName& name) override {
        // The cell formats are complete here, so the rest of the styles is not parsed.
        if (name.is(XmlNamespace::sheet, "cellXfs")) finish();
    }

    std::vector<bool> date_styles;

  private:
    std::map<unsigned, std::string> codes_;
    bool in_cell_formats_ = false;
};

// Column number of a cell reference ("C7" gives 3), or 0 when it has no letters.
unsigned column_of(std::string_view reference) {
    unsigned column = 0;
    for (const char c : reference) {
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper < 'A' || upper > 'Z') break;
        // Base 26 with digits 1 to 26: "AB12" gives 1 for A, then 1 * 26 + 2 = 28, and stops at
        // the digit.
        column = column * 26 + static_cast<unsigned>(upper - 'A' + 1);
        // Stopping here keeps a long run of letters from overflowing. The result is one past the
        // limit, which end_cell() leaves out.
        if (column > MAX_SHEET_COLUMNS) return MAX_SHEET_COLUMNS + 1;
    }
    return column;
}

// The rows 1 to MAX_SHEET_ROWS of one worksheet; parsing stops at the first row after them.
class WorksheetHandler : public XmlHandler {
  public:
    // The sheet, the date styles and the cell counter are held by reference and must outlive the
    // handler. The counter is shared by the handlers of all worksheets, so the limit holds for the
    // whole workbook.
    WorksheetHandler(PendingSheet& sheet, const std::vector<bool>& date_styles, bool date1904,
                     std::size_t& pending_cells)
        : sheet_(sheet), date_styles_(date_styles), date1904_(date1904), pending_cells_(pending_cells) {}

    void start(const XmlName& name, const XmlAttributes& attributes) override {
        if (name.space != XmlNamespace::sheet) return;
        if (name.local == "row") {
            start_row(attributes.get(XmlNamespace::other, "r"));
        } else if (name.local == "c" && in_row_) {
            // Reached only inside a row that start_row() accepted.
            start_cell(attributes);
        } else if (!in_cell_) {
            return;
        } else if (name.local == "v") {
            in_value_ = true;
            has_value_ = true;
        } else if (name.local == "is") {
            has_inline_ = true;
        } else if (name.local == "rPh") {
            // Phonetic runs repeat the text as a reading aid; their "t" elements must not be added
            // to the cell's text.
            ++phonetic_depth_;
        } else if (name.local == "t" && has_inline_ && phonetic_depth_ == 0) {
            in_inline_text_ = true;
        }
    }

    void end(const XmlName& name) override {
        if (name.space != XmlNamespace::sheet) return;
        if (name.local == "v") {
            in_value_ = false;
        } else if (name.local == "t") {
            in_inline_text_ = false;
        } else if (name.local == "rPh") {
            --phonetic_depth_;
        } else if (name.local == "c" && in_cell_) {
            end_cell();
        } else if (name.local == "row") {
            in_row_ = false;
        }
    }

    void text(std::string_view text) override {
        // Text can arrive in several pieces, so it is appended here and turned into a value only
        // at the end of the cell.
        if (in_value_) value_ += text;
        if (in_inline_text_) inline_text_ += text;
    }

  private:
    void start_row(std::string_view number_text) {
        unsigned number = 0;
        // A row without a readable number follows the one before it: after row 7 it is row 8.
        if (!parse_number(number_text, number)) number = row_number_ + 1;
        if (number > MAX_SHEET_ROWS) {
            finish();
            return;
        }
        row_number_ = number;
        // Columns are counted anew in each row, so a first cell without a reference lands in
        // column 1.
        last_column_ = 0;
        in_row_ = true;
        // The row is added to the sheet only when a cell with a value turns up.
        row_stored_ = false;
    }

    void start_cell(const XmlAttributes& attributes) {
        in_cell_ = true;
        const unsigned column = column_of(attributes.get(XmlNamespace::other, "r"));
        // A cell without a column in its reference comes right after the previous one: after C7
        // (column 3) it is column 4.
        column_ = column == 0 ? last_column_ + 1 : column;
        last_column_ = column_;
        type_ = attributes.get(XmlNamespace::other, "t");
        // A missing or unreadable style falls back to format 0 instead of keeping the previous
        // cell's style.
        style_ = 0;
        parse_number(attributes.get(XmlNamespace::other, "s"), style_);
        value_.clear();
        inline_text_.clear();
        has_value_ = false;
        has_inline_ = false;
        phonetic_depth_ = 0;
    }

    void end_cell() {
        in_cell_ = false;
        in_value_ = false;
        in_inline_text_ = false;
        // Cells beyond the last column are read to their end and dropped, because a later cell of
        // the row may still lie inside the limit.
        if (column_ > MAX_SHEET_COLUMNS) return;
        PendingCell cell;
        cell.column = column_;
        if (type_ == "inlineStr") {
            // An inline string takes its text from the "is" element alone; a "v" in the same cell
            // is ignored.
            if (!has_inline_) return;
            cell.text = std::move(inline_text_);
        } else if (!has_value_) {
            return;
        } else if (type_ == "s") {
            // Keeps the index and leaves the text empty until resolved_rows() fills it in. A value
            // that is not a valid index drops the cell.
            if (!parse_number(value_, cell.shared_index) || cell.shared_index == NO_SHARED_STRING) return;
        } else if (type_ == "b") {
            cell.text = value_ == "1" ? "TRUE" : "FALSE";
        } else if (type_ == "str" || type_ == "e" || type_ == "d") {
            // Formula strings, errors and ISO dates already hold the text to show.
            cell.text = std::move(value_);
        } else {
            cell.text = number_cell_text();
        }
        // An empty text holds no value: it neither widens the sheet nor makes a row count.
        if (cell.shared_index == NO_SHARED_STRING && cell.text.empty()) return;
        // The first cell with a value adds the row; the later ones of the same row go to
        // rows.back().
        if (!row_stored_) {
            sheet_.rows.emplace_back();
            row_stored_ = true;
        }
        sheet_.rows.back().cells.push_back(std::move(cell));
        // The cell that reaches the limit is still kept. The caller sees the same counter and
        // opens no further worksheet.
        if (++pending_cells_ >= MAX_PENDING_CELLS) finish();
    }

    std::string number_cell_text() {
        double number = 0;
        // A view into `value_`, so all tests on it must come before `value_` is moved from.
        const std::string_view digits = value_;
        // A value that is not a number is shown as it was written.
        if (!parse_number(digits, number)) return std::move(value_);
        // The bounds test also covers a workbook without styles, where no cell counts as a date.
        const bool is_date = style_ < date_styles_.size() && date_styles_[style_];
        if (is_date) {
            std::string date = serial_date_text(number, date1904_);
            // A number that has no date text falls through and is shown as a number.
            if (!date.empty()) return date;
        }
        // Whole numbers as written keep all their digits.
        const bool whole =
            !digits.empty() && digits.find_first_not_of("-0123456789") == std::string_view::npos;
        // 12345678901234567 would end in 568 after a trip through double, so the written digits
        // are used. "1E3" contains a letter and goes through number_text().
        return whole ? std::move(value_) : number_text(number);
    }

    PendingSheet& sheet_;
    const std::vector<bool>& date_styles_;
    bool date1904_;
    std::size_t& pending_cells_;

    // Position of the last accepted row and cell, from which rows and cells without a reference
    // are numbered.
    unsigned row_number_ = 0;
    unsigned last_column_ = 0;
    unsigned column_ = 0;
    unsigned style_ = 0;
    std::string type_;
    std::string value_;
    std::string inline_text_;
    int phonetic_depth_ = 0;
    bool in_row_ = false;
    bool row_stored_ = false;  // whether sheet_.rows ends with this row
    bool in_cell_ = false;
    bool in_value_ = false;
    bool in_inline_text_ = false;
    bool has_value_ = false;
    bool has_inline_ = false;
};

// The shared strings with the wanted indices (sorted, unique); reading stops after the last.
class SharedStringsHandler : public XmlHandler {
  public:
    explicit SharedStringsHandler(const std::vector<std::uint32_t>& wanted)
        : wanted_(wanted), strings(wanted.size()) {
        // With nothing wanted there is nothing to keep, so parsing is told to stop before it
        // starts.
        if (wanted_.empty()) finish();
    }

    void start(const XmlName& name, const XmlAttributes&) override {
        if (name.space != XmlNamespace::sheet) return;
        if (name.local == "si") {
            // Because `wanted_` is sorted, one cursor is enough. With {2, 5}, string 2 goes to
            // strings[0], string 5 to strings[1], and the others are passed over.
            keeping_ = next_ < wanted_.size() && wanted_[next_] == index_;
        } else if (name.local == "rPh") {
            ++phonetic_depth_;
        } else if (name.local == "t" && keeping_ && phonetic_depth_ == 0) {
            in_text_ = true;
        }
    }

    void end(const XmlName& name) override {
        if (name.space != XmlNamespace::sheet) return;
        if (name.local == "t") {
            in_text_ = false;
        } else if (name.local == "rPh") {
            --phonetic_depth_;
        } else if (name.local == "si") {
            // The cursor moves only after a kept string, and reading ends with the last wanted
            // one.
            if (keeping_ && ++next_ == wanted_.size()) finish();
            keeping_ = false;
            // Each "si" counts, kept or not, because cells refer to strings by their position in
            // the table.
            ++index_;
        }
    }

    void text(std::string_view text) override {
        // `in_text_` is set only while a wanted string is being kept, so `next_` is a valid index
        // here. A string made of several formatted runs is joined in order.
        if (in_text_) strings[next_] += text;
    }

  private:
    const std::vector<std::uint32_t>& wanted_;
    std::size_t next_ = 0;
    std::uint32_t index_ = 0;
    int phonetic_depth_ = 0;
    bool keeping_ = false;
    bool in_text_ = false;

  public:
    std::vector<std::string> strings;  // strings[i] belongs to wanted[i]
};

// Finds a part through the workbook's relationships first and by its usual name second. Returns an
// empty string when the package holds neither, which callers take as "no such part".
std::string part_of(const Relationships& relationships, std::string_view type_suffix,
                    std::string_view usual_name, ZipPackage& package) {
    const Relationship* relationship = relationships.of_type(type_suffix);
    if (relationship != nullptr && package.contains(relationship->part)) return relationship->part;
    return package.contains(usual_name) ? std::string(usual_name) : std::string();
}

std::vector<std::uint32_t> wanted_shared_strings(const std::vector<PendingSheet>& sheets) {
    std::vector<std::uint32_t> wanted;
    for (const PendingSheet& sheet : sheets) {
        for (const PendingRow& row : sheet.rows) {
            for (const PendingCell& cell : row.cells) {
                if (cell.shared_index != NO_SHARED_STRING) wanted.push_back(cell.shared_index);
            }
        }
    }
    // SharedStringsHandler and the binary search in resolved_rows() both need the indices sorted
    // and without duplicates.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    return wanted;
}

// The rows of one sheet with their shared strings filled in (a missing one is empty).
std::vector<SheetRow> resolved_rows(PendingSheet& sheet, const std::vector<std::uint32_t>& wanted,
                                    std::vector<std::string>& strings) {
    std::vector<SheetRow> rows(sheet.rows.size());
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
        for (PendingCell& cell : sheet.rows[r].cells) {
            std::string text = std::move(cell.text);
            if (cell.shared_index != NO_SHARED_STRING) {
                const auto found = std::lower_bound(wanted.begin(), wanted.end(), cell.shared_index);
                // Copied, not moved, because many cells can share one string.
                text = strings[static_cast<std::size_t>(found - wanted.begin())];
            }
            rows[r].cells.push_back({cell.column, std::move(text)});
        }
    }
    return rows;
}

}  // namespace

// The order matters: the workbook gives the sheets and the date system, the styles tell which
// numbers are dates, and both are needed while the worksheets are read. The shared strings come
// last, when it is known which ones are used.
std::vector<SheetRows> read_xlsx_sheets(const std::filesystem::path& path) {
    ZipPackage package(path);
    const std::string workbook_part = package.main_part("xl/workbook.xml");
    WorkbookHandler workbook;
    package.parse_xml(workbook_part, workbook);
    const auto relationships = package.relationships(workbook_part);

    StylesHandler styles;
    if (const std::string part = part_of(relationships, "/styles", "xl/styles.xml", package); !part.empty()) {
        package.parse_xml(part, styles);
    }

    std::vector<PendingSheet> sheets;
    std::size_t pending_cells = 0;
    for (const SheetEntry& entry : workbook.sheets) {
        // Once the limit is reached, the remaining worksheets are left out of the result
        // altogether.
        if (pending_cells >= MAX_PENDING_CELLS) break;
        const Relationship* sheet = relationships.by_id(entry.relationship_id);
        // A sheet whose relationship is absent fails the whole read instead of being left out
        // silently.
        if (sheet == nullptr)
            throw DocumentReadError("the workbook names a missing sheet " + entry.relationship_id);
        // The reference from emplace_back() stays valid for as long as this handler lives, since
        // `sheets` grows again only in the next round.
        WorksheetHandler handler(sheets.emplace_back(), styles.date_styles, workbook.date1904, pending_cells);
        package.parse_xml(sheet->part, handler);
    }

    const std::vector<std::uint32_t> wanted = wanted_shared_strings(sheets);
    // Already holds one empty string for each wanted index, so the lookups below work even when
    // the shared strings part is absent.
    SharedStringsHandler shared(wanted);
    if (const std::string part = part_of(relationships, "/sharedStrings", "xl/sharedStrings.xml", package);
        !part.empty() && !wanted.empty()) {
        package.parse_xml(part, shared);
    }

    std::vector<SheetRows> resolved;
    resolved.reserve(sheets.size());
    for (PendingSheet& sheet : sheets) resolved.push_back(resolved_rows(sheet, wanted, shared.strings));
    return resolved;
}

std::string read_xlsx_text(const std::filesystem::path& path) {
    TextCollector out;
    for (const SheetRows& sheet : read_xlsx_sheets(path)) {
        append_sheet_rows(sheet, out);
        // The sheets have all been read by now; this only saves making text that the collector has
        // no room for.
        if (out.full()) break;
    }
    return out.take();
}

}  // namespace tavrin::ai
