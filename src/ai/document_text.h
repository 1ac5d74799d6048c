// Text extraction from documents attached to a chat request (_extract_document_text of
// DevivAPIClient): plain text kinds, PDF, Word, PowerPoint and Excel files. Failures become
// the bracketed placeholder texts that the model then reads in place of the document.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin::ai {

// The document's text (at most 1,000,000 characters), or its placeholder text: "[附件: …]" for
// a kind without a reader, "[PDF文档: … - 读取失败: …]" and the like when a reader fails. The
// one failure raised (std::runtime_error) is a plain text file that cannot be opened.
std::string extract_document_text(const std::filesystem::path& path);

}  // namespace tavrin::ai
