// PDF attachments, read with poppler-cpp.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin::ai {

// Name of the PDF reading component, for the "请安装" placeholder.
inline constexpr const char* PDF_READER_NAME = "poppler-cpp";

// Whether this build has a PDF reader.
bool pdf_reader_available();

// The text of the first MAX_PDF_PAGES pages, in order and without separators; a page whose
// text cannot be taken contributes nothing. Raises DocumentReadError for a file that is no
// PDF, is damaged beyond opening, or is locked by a password.
std::string read_pdf_text(const std::filesystem::path& path);

}  // namespace tavrin::ai
