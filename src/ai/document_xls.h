// Excel 97-2003 workbooks (.xls), read with FreeXL.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin::ai {

// Name of the .xls reading component, for the "请安装" placeholder.
inline constexpr const char* XLS_READER_NAME = "FreeXL";

// Whether this build has an .xls reader.
bool xls_reader_available();

// Rows 1 to MAX_SHEET_ROWS of every worksheet, in the form of append_sheet_rows; dates and
// times as FreeXL gives them ("2024-03-01", "2024-03-01 08:30:00", "08:30:00"). Raises
// DocumentReadError when FreeXL cannot open or read the file.
std::string read_xls_text(const std::filesystem::path& path);

}  // namespace tavrin::ai
