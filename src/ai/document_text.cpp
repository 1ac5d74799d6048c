/*
 * Picks a reader by the extension of the file name and returns the document's text or a bracketed
 * placeholder. Plain text kinds are tried first and read directly, so their exceptions reach the
 * caller. The other known kinds go through read_with, which checks that the reader is available,
 * cuts its text to the limit and turns whatever it throws into a placeholder.
 */
#include "ai/document_text.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

#include "ai/document_office.h"
#include "ai/document_pdf.h"
#include "ai/document_plain_text.h"
#include "ai/document_reader.h"
#include "ai/document_xls.h"
#include "app/paths.h"
#include "base/utf8.h"

namespace tavrin::ai {
namespace {

constexpr std::size_t MAX_ERROR_CHARACTERS = 100;

// Compared with the result of lower_extension, so entries need the dot and lower case.
constexpr std::array<std::string_view, 11> PLAIN_TEXT_EXTENSIONS = {
    ".txt", ".md", ".csv", ".json", ".xml", ".html", ".htm", ".py", ".js", ".css", ".log"};

// One reader family: how its placeholders name the kind, and how it reads.
struct DocumentReader {
    std::string_view kind_label;  // "PDF文档" and so on
    const char* reader_name;
    bool (*available)();
    std::string (*read)(const std::filesystem::path&);
};

// The extension as a lower-case text with its dot (".pdf"), or empty. Leading dots belong to
// the name: ".hidden" and "notes" have none.
std::string lower_extension(std::string_view name) {
    const auto first_not_dot = name.find_first_not_of('.');
    if (first_not_dot == std::string_view::npos) return {};
    const auto dot = name.rfind('.');
    // "report.PDF" gives ".pdf" and "a.tar.gz" gives ".gz"; in ".hidden" the last dot lies before
    // first_not_dot, so the result is empty.
    if (dot == std::string_view::npos || dot < first_not_dot) return {};
    return ascii_lower(name.substr(dot));
}

const DocumentReader* reader_for(std::string_view extension) {
    // The entries are static because the caller uses a pointer to one after this function returns.
    static const DocumentReader PDF{"PDF文档", PDF_READER_NAME, pdf_reader_available, read_pdf_text};
    static const DocumentReader WORD{"Word文档", OFFICE_READER_NAME, office_reader_available, read_docx_text};
    static const DocumentReader XLSX{"Excel文档", OFFICE_READER_NAME, office_reader_available,
                                     read_xlsx_text};
    static const DocumentReader XLS{"Excel文档", XLS_READER_NAME, xls_reader_available, read_xls_text};
    static const DocumentReader PPTX{"PPT文档", OFFICE_READER_NAME, office_reader_available, read_pptx_text};
    if (extension == ".pdf") return &PDF;
    if (extension == ".docx") return &WORD;
    if (extension == ".xlsx") return &XLSX;
    if (extension == ".xls") return &XLS;
    if (extension == ".pptx") return &PPTX;
    return nullptr;
}

std::string cut_text(std::string text) {
    // The new size is the byte length of the first MAX_DOCUMENT_CHARACTERS whole characters, so
    // the cut does not split a UTF-8 sequence.
    text.resize(first_characters(text, MAX_DOCUMENT_CHARACTERS).size());
    return text;
}

std::string read_with(const DocumentReader& reader, const std::filesystem::path& path,
                      const std::string& file) {
    const std::string prefix = "[" + std::string(reader.kind_label) + ": " + file + " - ";
    if (!reader.available()) return prefix + "请安装 " + reader.reader_name + " 库以读取内容]";
    std::string error;
    try {
        return cut_text(reader.read(path));
    } catch (const std::exception& failure) {
        // Copied because the text behind what() may be gone with the exception once the handler
        // ends.
        error = failure.what();
    } catch (...) {
        error = "unknown failure";
    }
    return prefix + "读取失败: " + std::string(first_characters(error, MAX_ERROR_CHARACTERS)) + "]";
}

}  // namespace

void require_regular_file(const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code reports a failed lookup without throwing, so it ends in a
    // DocumentReadError below. Symbolic links are followed.
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) throw DocumentReadError("no such file");
    if (!std::filesystem::is_regular_file(status)) throw DocumentReadError("not a regular file");
}

std::string extract_document_text(const std::filesystem::path& path) {
    const std::string file = path_to_utf8(path.filename());
    const std::string extension = lower_extension(file);
    if (std::find(PLAIN_TEXT_EXTENSIONS.begin(), PLAIN_TEXT_EXTENSIONS.end(), extension) !=
        PLAIN_TEXT_EXTENSIONS.end()) {
        return read_plain_text(path);
    }
    const DocumentReader* reader = reader_for(extension);
    // Names without an extension end here too, since lower_extension gives an empty text for them.
    if (reader == nullptr) return "[附件: " + file + "]";
    return read_with(*reader, path, file);
}

}  // namespace tavrin::ai
