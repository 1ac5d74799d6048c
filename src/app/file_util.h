// Small file helpers shared by every subsystem: whole-file reads and atomic writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

enum class FileAccess { default_access, owner_only };

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

// Writes `content` to a temporary file in the same folder and renames it into place, so that a
// reader never meets a half-written file. Creates missing parent folders. Returns an empty
// text on success, else the failure's text.
std::string write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                  FileAccess access = FileAccess::default_access);

// Flushes a file's bytes to the disk. Returns an empty text on success, else the failure's text.
std::string sync_file(const std::filesystem::path& path);

// Flushes a folder's entries (names just linked or renamed into it) to the disk. Callers that
// arrive while a flush of the same folder runs share the next one, so that many clients saving
// at once cost few flushes. Returns an empty text on success, else the failure's text.
std::string sync_folder(const std::filesystem::path& folder);

// Eight random hexadecimal digits (record and upload names, temporary names).
std::string random_hex8();

}  // namespace tavrin
