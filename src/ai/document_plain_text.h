// Plain text attachments (.txt, .md, .csv, source files): UTF-8, else GB18030.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin::ai {

// The file's text with CR LF and CR turned into LF, at most MAX_DOCUMENT_CHARACTERS characters.
// A file that is valid UTF-8 throughout is read as UTF-8 (a leading byte-order mark dropped);
// any other file is read as GB18030, dropping the bytes that do not decode. Raises
// std::runtime_error when the file cannot be opened (missing, no permission, a folder).
std::string read_plain_text(const std::filesystem::path& path);

}  // namespace tavrin::ai
