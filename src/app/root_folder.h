// A published folder that request paths are looked up beneath, for the routes that send files
// (courseware, front end, generated pictures, speech). The rule is the one of contained_path:
// ".." segments are applied to the request path first, by text; links are then followed, and
// the result counts only when it is the folder itself or lies below it, whole component by
// whole component; a NUL refuses the path.
//
// Resolving through the file system path by path costs a chain of link reads per request. On
// Linux the folder is opened once and the kernel resolves each request path beneath it in one
// call (openat2 with RESOLVE_BENEATH); elsewhere, on kernels without it, and for the few paths
// the kernel will not judge (absolute links), the portable lookup does the work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace tavrin {

enum class EntryKind { directory, regular_file, other };

// A file kept open from the lookup that judged it: reading through it reads the file that was
// judged, whatever happens to its path meanwhile (a link swapped in, a rename).
class OpenFile {
  public:
    explicit OpenFile(int descriptor) noexcept : descriptor_(descriptor) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
    // The system's handle, open for reading (positioned reads only: the handle may be shared).
    int descriptor() const noexcept { return descriptor_; }

  private:
    int descriptor_;
};

// What a lookup found: the path with every link followed, and the facts a file reply needs.
struct FoundEntry {
    std::filesystem::path path;
    EntryKind kind = EntryKind::other;
    std::uintmax_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    long long modified_seconds = 0;
    long modified_nanoseconds = 0;
    // A regular file that the lookup could open for reading, held open; nothing where the
    // lookup went by path (then the file is opened by `path` when it is read).
    std::shared_ptr<const OpenFile> open_file;
};

enum class ResolutionMethod {
    // The kernel resolves beneath the open folder where the system offers it.
    kernel,
    // Resolution through the file system by path (std::filesystem), as on every platform.
    portable,
};

class RootFolder {
  public:
    virtual ~RootFolder() = default;

    // The entry that `relative` (UTF-8, may start with "/" or "\") names below the folder, or
    // nothing when it does not exist or does not belong to the folder. An empty path names the
    // folder itself. A missing folder finds nothing; a folder that is created, replaced or
    // renamed while the server runs is looked up afresh.
    virtual std::optional<FoundEntry> find(std::string_view relative) const = 0;

    const std::filesystem::path& path() const { return path_; }

  protected:
    explicit RootFolder(std::filesystem::path path) : path_(std::move(path)) {}

  private:
    std::filesystem::path path_;
};

// A folder for lookups; cheap to make, the folder need not exist yet. Safe to use from many
// threads at once.
std::shared_ptr<const RootFolder> open_root_folder(const std::filesystem::path& folder,
                                                   ResolutionMethod method = ResolutionMethod::kernel);

// Whether this system resolves beneath an open folder in the kernel (Linux 5.6 and later).
bool kernel_resolution_available();

}  // namespace tavrin
