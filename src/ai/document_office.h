// Office Open XML attachments: Word (.docx), PowerPoint (.pptx) and Excel (.xlsx) files, read
// with libzip and expat.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin::ai {

// Name of the reading component of the three kinds, for the "请安装" placeholders.
inline constexpr const char* OFFICE_READER_NAME = "libzip";

// Whether this build has the zip and XML readers.
bool office_reader_available();

// Each raises DocumentReadError when the file cannot be opened or read.

// The non-empty paragraphs of the document body (table cells included, text boxes left out),
// in order, joined with LF. A paragraph's text is its runs' text, tabs and line breaks.
std::string read_docx_text(const std::filesystem::path& path);

// For each of the first MAX_PRESENTATION_SLIDES slides, the text of each shape that has one
// (paragraphs joined with LF), followed by LF.
std::string read_pptx_text(const std::filesystem::path& path);

// Rows 1 to MAX_SHEET_ROWS of every worksheet, in the form of append_sheet_rows. Cells give
// their cached values: shared and inline strings, numbers, booleans ("TRUE", "FALSE"), formula
// results and error codes; numbers whose format is a date become ISO dates. A worksheet is
// read only as far as its row MAX_SHEET_ROWS, and of the shared strings only as far as the
// last one those rows use.
std::string read_xlsx_text(const std::filesystem::path& path);

}  // namespace tavrin::ai
