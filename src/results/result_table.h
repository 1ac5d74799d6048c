// The answers of one task as a table for the teacher's spreadsheet: one row per stored record,
// newest first, with the columns student_id, 提交时间, every answer key in the order the rows
// first show it, and 附件. The records are read twice (once for the columns and the order,
// once row by row while the table is written), so that a task of any size is exported with
// little memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::results {

// The most characters a spreadsheet cell holds; longer texts are cut and end in CUT_MARKER.
inline constexpr std::size_t MAX_CELL_CHARACTERS = 32767;
inline constexpr std::string_view CUT_MARKER = "…[已截断]";

// Text as a spreadsheet may safely show it: text that a spreadsheet would take for a formula
// (it begins with "=", "+", "-", "@", a tab or a carriage return) gets a leading "'", and text
// longer than MAX_CELL_CHARACTERS (counted in UTF-16 units, as spreadsheets count) is cut so
// that it ends in CUT_MARKER within the limit.
std::string spreadsheet_text(std::string_view text);

// The note row's text for records that could not be read.
std::string skipped_note(std::size_t skipped);

// How a workbook shows a number: as it is, or as a percent (0.855 as 85.5%).
enum class CellStyle { plain, percent };

struct ResultCell {
    std::string text;              // made safe with spreadsheet_text
    std::optional<double> number;  // set for JSON numbers, which a workbook keeps as numbers
    CellStyle style = CellStyle::plain;
};

class ResultTable {
  public:
    // Reads the columns and the order of the records in `data_folder`. `upload_origin` is put
    // before the uploads' addresses ("http://192.168.1.5:8000"). Throws when the folder cannot
    // be read.
    ResultTable(std::filesystem::path data_folder, std::string upload_origin);

    // The header row (made safe like every cell).
    const std::vector<std::string>& header() const { return header_; }
    std::size_t record_count() const { return records_.size(); }

    // Reads the records again, newest first, and hands each row to `row`. Records that vanished
    // or changed into something unreadable since the first reading are counted as skipped.
    void for_each_row(const std::function<void(const std::vector<ResultCell>&)>& row);

    // Records skipped so far: not JSON, not an object, or unreadable.
    std::size_t skipped() const { return skipped_; }

  private:
    struct Record {
        std::string file_name;
        std::string sort_key;  // the time of storing, empty when missing
    };

    std::filesystem::path data_folder_;
    std::string upload_origin_;
    std::vector<Record> records_;
    std::vector<std::string> keys_;  // the answer keys, in column order
    std::vector<std::string> header_;
    std::size_t skipped_ = 0;
};

}  // namespace tavrin::results
