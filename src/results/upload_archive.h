// The files students uploaded to a task, packed for the teacher as one ZIP archive with a
// folder per student: "{student_id}/{the file's name as the student sent it}".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::results {

// A name safe as one path component of an archive member on every system: no folders, no
// characters that Windows refuses, no control characters, no leading or trailing dots and
// spaces, at most 120 bytes (whole UTF-8 sequences); "_" when nothing is left.
std::string archive_name_part(std::string_view text);

// Writes the archive of the uploads that the records in `data_folder` describe, taken from
// `uploads_folder`, to `target`; with no uploads it is a valid empty archive. Returns how many
// files it holds. Throws std::runtime_error when the archive cannot be written.
std::size_t write_upload_archive(const std::filesystem::path& data_folder,
                                 const std::filesystem::path& uploads_folder,
                                 const std::filesystem::path& target);

}  // namespace tavrin::results
