// The record of the shipped files placed into a folder, so that later placements can tell a
// file that nobody touched (safe to update) from one that the program or the teacher changed
// (kept as it is), and a deleted sample record from one that was never placed.
//
// The record is a text file, "data/placed-files.txt" below the folder, with one line per placed
// file: the SHA-256 of its content as placed, one space, and its path relative to the folder
// (UTF-8, "/" separated). The build's copy step (cmake/CopyResources.cmake) reads and writes the
// same file by the same rule, so a development build and restoration agree on it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Where the record lives, relative to the folder that receives the files.
inline constexpr std::string_view PLACED_FILES_RECORD = "data/placed-files.txt";

// The SHA-256 of a file's content as 64 lower-case hexadecimal digits; throws when the file
// cannot be read.
std::string file_sha256(const std::filesystem::path& path);

class PlacedFiles {
  public:
    // Reads the record below `folder`; a missing record is an empty one.
    explicit PlacedFiles(std::filesystem::path folder);

    std::optional<std::string> hash_of(const std::string& relative) const;
    void record(const std::string& relative, const std::string& hash);

    // Writes the record atomically when it changed; throws on failure.
    void save() const;

  private:
    std::filesystem::path folder_;
    std::map<std::string, std::string> hashes_;
    bool changed_ = false;
};

// What to do with a shipped file whose earlier placed copy is gone.
enum class WhenDeleted {
    place_again,   // program pages and settings: a missing one comes back
    stays_deleted  // sample records and uploads: the teacher's deletion is kept
};

enum class Placement {
    copied,        // the destination was missing and now holds the shipped file
    updated,       // the destination was as placed last time and now holds the newer file
    unchanged,     // the destination already holds the shipped content
    kept_changed,  // the destination was changed since it was placed (or never placed): kept
    kept_deleted   // the destination was placed once and deleted since: stays deleted
};

// Places `source` at `folder`/`relative` by the rule above, keeping the source's modification
// time, and records the placed content. `relative` is UTF-8 with "/" separators.
Placement place_shipped_file(const std::filesystem::path& source, const std::filesystem::path& folder,
                             const std::string& relative, PlacedFiles& placed, WhenDeleted when_deleted);

// Sample records and uploads of the starter courseware: files below a folder named "data" or
// "uploads" inside the courseware root.
bool is_sample_record_or_upload(std::string_view relative);

}  // namespace tavrin
