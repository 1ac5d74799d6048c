#include "app/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "app/paths.h"

namespace tavrin {

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::string random_hex8() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<unsigned> distribution(0, 0xFFFFFFFFu);
    char text[9];
    std::snprintf(text, sizeof text, "%08x", distribution(generator));
    return text;
}

std::string write_file_atomically(const std::filesystem::path& path, std::string_view content, FileAccess access) {
    std::error_code error;
    const auto folder = path.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, error);
    if (error) return "无法创建目录 " + path_to_utf8(folder) + ": " + error.message();
    const auto temporary = folder / ("." + path.filename().string() + "." + random_hex8() + ".tmp");
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor < 0) return "无法写入文件 " + path_to_utf8(path) + ": " + std::strerror(errno);
    std::size_t written = 0;
    while (written < content.size()) {
        const auto count = ::write(descriptor, content.data() + written, content.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            const std::string reason = std::strerror(errno);
            ::close(descriptor);
            std::filesystem::remove(temporary, error);
            return "无法写入文件 " + path_to_utf8(path) + ": " + reason;
        }
        written += static_cast<std::size_t>(count);
    }
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    if (!synced) {
        std::filesystem::remove(temporary, error);
        return "无法写入文件 " + path_to_utf8(path);
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return "无法写入文件 " + path_to_utf8(path) + ": " + error.message();
    }
    return "";
}

}  // namespace tavrin
