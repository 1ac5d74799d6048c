// What the two spreadsheet readers (.xlsx and .xls) share: the rows-to-text rule and the plain
// text form of numbers and dates.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai/document_reader.h"

namespace tavrin::ai {

// Columns of one sheet (A to XFD); a cell further right is ignored.
inline constexpr unsigned MAX_SHEET_COLUMNS = 16384;

struct SheetCell {
    unsigned column = 1;  // 1 for column A
    std::string text;     // the value in its plain text form
};

// The cells of one row that hold a value, in column order.
struct SheetRow {
    std::vector<SheetCell> cells;
};

// The rows of one worksheet, rows without a value left out.
using SheetRows = std::vector<SheetRow>;

// The rows 1 to MAX_SHEET_ROWS of every worksheet of a workbook, with cell texts as the text
// readers give them, for callers that need the cells rather than text. Each raises
// DocumentReadError when the file cannot be opened or read.
std::vector<SheetRows> read_xlsx_sheets(const std::filesystem::path& path);
std::vector<SheetRows> read_xls_sheets(const std::filesystem::path& path);

// Appends the rows of one sheet: every row reaches from column A to the sheet's last column
// holding a value, empty cells are empty texts, the cells are joined with " | " and the row is
// followed by LF. A row whose cells are all blank (only whitespace) is left out. Stops once
// the collector is full.
void append_sheet_rows(const std::vector<SheetRow>& rows, TextCollector& out);

// Whether the text is empty or only whitespace, Unicode spaces included.
bool is_blank(std::string_view text);

// A number as text: whole numbers without a fraction ("3"), others in their shortest exact
// form ("0.1", "1.5e-07").
std::string number_text(double value);

// A spreadsheet date serial as an ISO date ("2024-03-01"), date and time ("2024-03-01 08:30:00")
// or, below 1, a time of day ("08:30:00"). Serials count days from 1899-12-30 (with the 1900
// leap-year quirk of spreadsheets) or, with `date1904`, from 1904-01-01. Empty when out of range.
std::string serial_date_text(double serial, bool date1904);

}  // namespace tavrin::ai
