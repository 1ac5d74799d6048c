// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrin::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file below the folder (parents created) and returns its path.
    std::filesystem::path write(std::string_view relative, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// Reads a whole file; empty when missing.
std::string read_file(const std::filesystem::path& path);

}  // namespace tavrin::testing
