// Writing a task's result table as a file the teacher downloads: an Excel workbook (bold frozen
// header, columns sized to their content) or a CSV file (UTF-8 with a byte-order mark so that
// spreadsheet programs read Chinese text, quoted per RFC 4180). Both end with a note row when
// records had to be skipped.
#pragma once

#include <filesystem>

#include "results/result_table.h"

namespace tavrin::results {

// Each throws std::runtime_error when the file cannot be written.
void write_result_csv(ResultTable& table, const std::filesystem::path& target);
void write_result_xlsx(ResultTable& table, const std::filesystem::path& target);

}  // namespace tavrin::results
