/*
 * Reserves a file name by creating the file itself, trying the plain name first and then numbered
 * ones until one is free.
 */
#include "ai/generated_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/paths.h"

namespace tavrin::ai {

std::variant<std::filesystem::path, std::string> claim_new_file(const std::filesystem::path& folder,
                                                                std::string_view stem,
                                                                std::string_view extension) {
    std::error_code error;
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(folder, error);
    if (error) return "无法创建目录 " + path_to_utf8(folder) + ": " + error.message();
    constexpr int MAX_ATTEMPTS = 10000;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        std::string name(stem);
        if (attempt > 0) name += "_" + std::to_string(attempt);
        name += extension;
        const auto candidate = folder / path_from_utf8(name);
        // O_EXCL makes the existence test and the creation one step, so another process cannot
        // take the name in between.
        const int descriptor = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (descriptor >= 0) {
            ::close(descriptor);
            return candidate;
        }
        // Only a taken name is worth another try; a missing permission or a full disk would fail
        // for every number.
        if (errno != EEXIST) return "无法创建文件 " + path_to_utf8(candidate) + ": " + std::strerror(errno);
    }
    return "无法为 " + std::string(stem) + std::string(extension) + " 找到未使用的文件名";
}

}  // namespace tavrin::ai
