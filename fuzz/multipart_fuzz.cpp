// Feeds arbitrary bytes, in chunks of a size taken from the first byte, to the streaming
// multipart reader and checks what it accepted: every file part's temporary file holds exactly
// the bytes it reported, and nothing it produced is larger than the body.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/multipart.h"

namespace {

const std::filesystem::path& upload_dir() {
    static const std::filesystem::path folder = [] {
        auto path =
            std::filesystem::temp_directory_path() / ("tavrin-multipart-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(upload_dir(), ignored);
        });
        return path;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    tavrin::server::MultipartLimits limits;
    limits.max_field_size = 4096;
    limits.max_parts = 64;
    limits.max_part_header_size = 1024;
    {
        tavrin::server::MultipartParser parser("XyZ", upload_dir(), limits);
        bool ok = true;
        for (std::size_t position = 0; ok && position < body.size(); position += chunk) {
            ok = parser.feed(body.substr(position, chunk));
        }
        if (ok) ok = parser.finish();
        if (ok) {
            for (const auto& field : parser.take_fields()) {
                if (field.value.size() > body.size()) std::abort();
            }
            for (const auto& file : parser.take_files()) {
                std::error_code error;
                const auto stored = std::filesystem::file_size(file.temp_path, error);
                if (error || stored != file.size || stored > body.size()) std::abort();
            }
        }
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(upload_dir(), ignored)) {
        std::filesystem::remove(entry.path(), ignored);
    }
    // The multipart grammar checks the header helpers too.
    (void)tavrin::server::multipart_boundary(
        std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 300)));
    return 0;
}
