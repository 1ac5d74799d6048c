// Writing a task's result table as a file the teacher downloads: an Excel workbook (bold frozen
// header, columns sized to their content) or a CSV file (UTF-8 with a byte-order mark so that
// spreadsheet programs read Chinese text, quoted per RFC 4180). Both end with a note row when
// records had to be skipped.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "results/gradebook.h"
#include "results/result_table.h"

namespace tavrin::results {

// One sheet to write: its name, header, rows (handed over one by one) and the number of records
// skipped once the rows are written.
struct SheetSource {
    std::string name;
    std::vector<std::string> header;
    std::function<void(const std::function<void(const std::vector<ResultCell>&)>&)> rows;
    std::function<std::size_t()> skipped;
};

// Each throws std::runtime_error when the file cannot be written. A CSV file holds one table;
// a workbook one sheet per source.
void write_sheet_csv(const SheetSource& sheet, const std::filesystem::path& target);
void write_sheets_xlsx(const std::vector<SheetSource>& sheets, const std::filesystem::path& target);

// A task's records as they are ("结果").
void write_result_csv(ResultTable& table, const std::filesystem::path& target);
void write_result_xlsx(ResultTable& table, const std::filesystem::path& target);

// A scored task's gradebook: the students ("成绩"), and in a workbook every attempt as well
// ("全部提交").
void write_gradebook_csv(Gradebook& gradebook, const std::filesystem::path& target);
void write_gradebook_xlsx(Gradebook& gradebook, const std::filesystem::path& target);

}  // namespace tavrin::results
