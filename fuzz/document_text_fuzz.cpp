// Feeds arbitrary bytes to the document readers. The first byte picks the kind (by the file
// extension the readers dispatch on); the rest becomes the file. Every input must give a text
// or a placeholder, never a crash, a hang or a leak. .xls files are left out: FreeXL itself
// (1.0.6) converts uninitialised stack bytes for crafted strings within a few dozen mutations,
// which would drown findings in our own code.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "ai/document_text.h"

namespace {

constexpr const char* EXTENSIONS[] = {".txt", ".pdf", ".docx", ".xlsx", ".pptx", ".csv", ".md"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char* extension = EXTENSIONS[data[0] % std::size(EXTENSIONS)];
    const auto path = std::filesystem::temp_directory_path() /
                      ("tavrin-document-fuzz-" + std::to_string(getpid()) + extension);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    try {
        tavrin::ai::extract_document_text(path);
    } catch (const std::runtime_error&) {
        // Only a plain text file that cannot be opened raises; nothing to do here.
    }
    std::error_code error;
    std::filesystem::remove(path, error);
    return 0;
}
