/*
 * Gives a test a uniquely named folder for the lifetime of a TempDir, with helpers to write and
 * read files byte for byte.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "app/paths.h"

namespace tavrin::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable buffer.
    path_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code error;
    // The error_code form reports trouble without throwing; an exception leaving a destructor
    // would end the program.
    std::filesystem::remove_all(path_, error);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
    const auto file = path_ / tavrin::path_from_utf8(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // `out` is closed on return, so the caller finds the content written out.
    return file;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tavrin::testing
