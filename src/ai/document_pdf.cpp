#include "ai/document_pdf.h"

#include "ai/document_reader.h"
#include "base/utf8.h"

#if __has_include(<poppler-document.h>)

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>

namespace tavrin::ai {
namespace {

// Poppler reports every damaged object of a broken file on standard error; the failure
// reaches the user as the placeholder instead, so those reports are dropped.
void ignore_poppler_message(const std::string&, void*) {}

void silence_poppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(ignore_poppler_message, nullptr); });
}

// A PDF may start with some junk, but its header must come within the first kilobyte.
bool has_pdf_header(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head.find("%PDF-") != std::string::npos;
}

std::string page_text(const poppler::document& document, int index) {
    const std::unique_ptr<poppler::page> page(document.create_page(index));
    if (!page) return {};
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string_view text(utf8.data(), utf8.size());
    // Poppler ends each page with a form feed; pages are joined without separators.
    while (text.ends_with('\f')) text.remove_suffix(1);
    // A damaged ToUnicode table can map to lone surrogates, which do not survive as UTF-8.
    return is_valid_utf8(text) ? std::string(text) : replace_invalid_utf8(text);
}

}  // namespace

bool pdf_reader_available() { return true; }

std::string read_pdf_text(const std::filesystem::path& path) {
    silence_poppler();
    require_regular_file(path);
    if (!has_pdf_header(path)) throw DocumentReadError("not a PDF file (no %PDF header)");
    const std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
    if (!document) throw DocumentReadError("the PDF file is damaged and cannot be opened");
    if (document->is_locked()) throw DocumentReadError("the PDF file is encrypted and needs a password");
    TextCollector text;
    const int pages = std::min(document->pages(), MAX_PDF_PAGES);
    for (int index = 0; index < pages && !text.full(); ++index) {
        text.append(page_text(*document, index));
    }
    return text.take();
}

}  // namespace tavrin::ai

#else

namespace tavrin::ai {

bool pdf_reader_available() { return false; }

std::string read_pdf_text(const std::filesystem::path&) { throw DocumentReadError("no PDF reader"); }

}  // namespace tavrin::ai

#endif
