// Streaming reader of multipart/form-data bodies (RFC 7578). Text fields are kept in memory
// (each limited in size); file parts are written straight to temporary files in a folder that
// the caller owns, so an upload of any size costs a fixed amount of memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace tavrin::server {

struct MultipartLimits {
    std::size_t max_field_size = 16 * 1024 * 1024;  // one text field
    std::size_t max_parts = 1000;
    std::size_t max_part_header_size = 16 * 1024;
};

// The boundary parameter of a multipart/form-data Content-Type (quotes removed), or nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
public:
    // File parts are written below `upload_dir`, which must exist.
    MultipartParser(std::string boundary, std::filesystem::path upload_dir, MultipartLimits limits = {});
    ~MultipartParser();
    MultipartParser(const MultipartParser&) = delete;
    MultipartParser& operator=(const MultipartParser&) = delete;

    // Feeds the next bytes of the body, in any chunking. False once the body is malformed or
    // a limit is hit; error() then says why and further input is ignored.
    bool feed(std::string_view chunk);
    // Ends the body; false when the closing boundary was never seen.
    bool finish();
    const std::string& error() const { return error_; }

    std::vector<FormField> take_fields() { return std::move(fields_); }
    std::vector<UploadedFile> take_files() { return std::move(files_); }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
    std::vector<FormField> fields_;
    std::vector<UploadedFile> files_;
};

}  // namespace tavrin::server
