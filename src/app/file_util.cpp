/*
 * Reads whole files and replaces files so that a reader finds the old content or the new, never a
 * half-written file. write_file_atomically fills a temporary file, flushes it, renames it over the
 * target and then flushes the folder through sync_folder, where concurrent callers can share one
 * flush. The writing and flushing functions return the failure's text, and an empty string means
 * success.
 */
#include "app/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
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
    // Each thread has its own generator, so no lock is needed.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<unsigned> distribution(0, 0xFFFFFFFFu);
    char text[9];
    // Pads to eight digits, so 255 gives "000000ff"; the ninth byte of the buffer holds the
    // terminator.
    std::snprintf(text, sizeof text, "%08x", distribution(generator));
    return text;
}

std::string sync_file(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return "无法打开文件 " + path_to_utf8(path) + ": " + std::strerror(errno);
    const bool synced = ::fsync(descriptor) == 0;
    // The reason is taken before the descriptor is closed, since closing may overwrite errno.
    const std::string reason = synced ? "" : std::strerror(errno);
    ::close(descriptor);
    return synced ? "" : "无法写入文件 " + path_to_utf8(path) + ": " + reason;
}

namespace {

// One folder's flushes: requests are numbered; a flush started after request n covers it.
struct FolderFlushes {
    std::mutex mutex;
    std::condition_variable done_changed;
    std::uint64_t requested = 0;
    std::uint64_t done = 0;
    bool running = false;
    // The text from the latest finished flush, empty when it succeeded.
    std::string last_failure;
};

// Entries are never removed and live behind pointers, so the returned reference stays valid after
// the map's lock is released.
FolderFlushes& flushes_of(const std::filesystem::path& folder) {
    static std::mutex map_mutex;
    static std::map<std::filesystem::path, std::unique_ptr<FolderFlushes>> by_folder;
    std::lock_guard lock(map_mutex);
    auto& entry = by_folder[folder];
    if (!entry) entry = std::make_unique<FolderFlushes>();
    return *entry;
}

std::string flush_folder_now(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return "无法打开目录 " + path_to_utf8(folder) + ": " + std::strerror(errno);
    const bool synced = ::fsync(descriptor) == 0;
    const std::string reason = synced ? "" : std::strerror(errno);
    ::close(descriptor);
    return synced ? "" : "无法写入目录 " + path_to_utf8(folder) + ": " + reason;
}

}  // namespace

// A caller cannot rely on a flush already running, which may have started before its own change.
// If requests 2 and 3 arrive while request 1 is being flushed, both wait; one of them then flushes
// with `covered` at 3, and both are served by it.
std::string sync_folder(const std::filesystem::path& folder) {
    auto& flushes = flushes_of(folder);
    std::unique_lock lock(flushes.mutex);
    const auto mine = ++flushes.requested;
    while (flushes.done < mine) {
        if (flushes.running) {
            flushes.done_changed.wait(lock);
            continue;
        }
        flushes.running = true;
        // Read before the lock is released: requests that arrive during the flush get higher
        // numbers and need another one.
        const auto covered = flushes.requested;
        lock.unlock();
        auto failure = flush_folder_now(folder);
        lock.lock();
        flushes.running = false;
        flushes.done = covered;
        flushes.last_failure = std::move(failure);
        flushes.done_changed.notify_all();
    }
    return flushes.last_failure;
}

std::string write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                  FileAccess access) {
    std::error_code error;
    const auto folder = path.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, error);
    if (error) return "无法创建目录 " + path_to_utf8(folder) + ": " + error.message();
    // The temporary file lies in the target's folder because a rename is atomic only within one
    // file system.
    const auto temporary = folder / ("." + path.filename().string() + "." + random_hex8() + ".tmp");
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
    // O_EXCL refuses an existing name instead of writing into that file, and passing the mode at
    // creation means a private file is never readable by others, even briefly.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor < 0) return "无法写入文件 " + path_to_utf8(path) + ": " + std::strerror(errno);
    std::size_t written = 0;
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. Empty
    // content skips it and gives an empty file.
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
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    if (!synced) {
        std::filesystem::remove(temporary, error);
        return "无法写入文件 " + path_to_utf8(path);
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        // A second error code keeps the rename's own error for the message below.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return "无法写入文件 " + path_to_utf8(path) + ": " + error.message();
    }
    // The rename itself survives a power loss only once the folder is flushed. A failure here is
    // reported although the new content is already in place.
    return sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace tavrin
