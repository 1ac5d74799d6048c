#include "app/root_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "app/paths.h"

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#if defined(SYS_openat2)
#define TAVRIN_HAS_OPENAT2 1
#endif
#endif

namespace tavrin {

OpenFile::~OpenFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

namespace {

namespace fs = std::filesystem;

// Whether a relative path is already in normal form: segments of names only, none of them
// empty, "." or "..", and no backslash (a separator on some systems).
bool is_plain(std::string_view relative) {
    if (relative.empty() || relative.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const auto end = relative.find('/', start);
        const auto part = relative.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The request path with its ".." segments applied by text: nothing when it climbs above the
// folder or holds a NUL, which would cut the name short in the system calls.
// The path is given as the system's own text (the kernel lookup is made on Linux only).
std::optional<fs::path::string_type> lexical_relative(std::string_view relative) {
    while (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) {
        relative.remove_prefix(1);
    }
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    // Already normal: on a system whose paths are UTF-8 text, the text is the path.
    if (is_plain(relative)) {
        if constexpr (std::is_same_v<fs::path::value_type, char>) return fs::path::string_type(relative);
        return path_from_utf8(relative).native();
    }
    auto normal = path_from_utf8(relative).lexically_normal();
    if (!normal.empty() && *normal.begin() == "..") return std::nullopt;
    return normal.native();
}

#ifndef _WIN32
FoundEntry entry_from(fs::path path, const struct stat& info) {
    FoundEntry entry;
    entry.kind = S_ISDIR(info.st_mode)   ? EntryKind::directory
                 : S_ISREG(info.st_mode) ? EntryKind::regular_file
                                         : EntryKind::other;
    entry.size = static_cast<std::uintmax_t>(info.st_size);
    entry.device = static_cast<std::uint64_t>(info.st_dev);
    entry.inode = static_cast<std::uint64_t>(info.st_ino);
    entry.modified_seconds = info.st_mtim.tv_sec;
    entry.modified_nanoseconds = info.st_mtim.tv_nsec;
    entry.path = std::move(path);
    return entry;
}

#endif

std::optional<FoundEntry> entry_at(fs::path path) {
#ifdef _WIN32
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error) return std::nullopt;
    FoundEntry entry;
    entry.kind = fs::is_directory(status)      ? EntryKind::directory
                 : fs::is_regular_file(status) ? EntryKind::regular_file
                                               : EntryKind::other;
    if (entry.kind == EntryKind::regular_file) entry.size = fs::file_size(path, error);
    const auto modified = fs::last_write_time(path, error).time_since_epoch();
    entry.modified_seconds = std::chrono::duration_cast<std::chrono::seconds>(modified).count();
    entry.path = std::move(path);
    return entry;
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return entry_from(std::move(path), info);
#endif
}

// The lookup of every platform: the joined path resolved through the file system.
std::optional<FoundEntry> find_by_path(const fs::path& root, std::string_view relative) {
    auto resolved = contained_path(root, relative);
    if (!resolved) return std::nullopt;
    return entry_at(std::move(*resolved));
}

class PortableRootFolder final : public RootFolder {
  public:
    explicit PortableRootFolder(fs::path folder) : RootFolder(std::move(folder)) {}
    std::optional<FoundEntry> find(std::string_view relative) const override {
        return find_by_path(path(), relative);
    }
};

#ifdef TAVRIN_HAS_OPENAT2

// Whether openat2 works here: unknown (0), yes (1), no (2). Probed once; a kernel or a
// sandbox that refuses the call later switches every folder to the portable lookup.
std::atomic<int> openat2_state{0};

int open_beneath(int folder, const char* name, unsigned long long resolve, unsigned long long flags = O_PATH) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, folder, name, &how, sizeof how));
}

// Opens what `name` names for reading, so that a file is sent through the handle that was
// judged; what cannot be read that way (no read permission, a socket) is opened as a bare
// reference, enough to tell what it is. O_NONBLOCK keeps a named pipe from waiting for a writer.
int open_entry_beneath(int folder, const char* name, unsigned long long resolve, bool& readable) {
    readable = true;
    const int opened = open_beneath(folder, name, resolve, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (opened >= 0 || (errno != EACCES && errno != ENXIO && errno != ENODEV && errno != EOPNOTSUPP))
        return opened;
    readable = false;
    return open_beneath(folder, name, resolve);
}

bool refused_by_system(int error) { return error == ENOSYS || error == EPERM; }

// The path an open descriptor stands for, with every link followed.
std::optional<fs::path> path_of_descriptor(int descriptor) {
    const auto link = "/proc/self/fd/" + std::to_string(descriptor);
    std::error_code error;
    auto target = fs::read_symlink(link, error);
    if (error || !target.is_absolute()) return std::nullopt;
    return target;
}

class Descriptor {
  public:
    explicit Descriptor(int value) : value_(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (value_ >= 0) ::close(value_);
    }
    int get() const { return value_; }
    int release() { return std::exchange(value_, -1); }

  private:
    int value_;
};

class KernelRootFolder final : public RootFolder {
  public:
    explicit KernelRootFolder(fs::path folder) : RootFolder(std::move(folder)) {}

    std::optional<FoundEntry> find(std::string_view relative) const override {
        const auto normal = lexical_relative(relative);
        if (!normal) return std::nullopt;
        if (openat2_state.load(std::memory_order_relaxed) == 2) return find_by_path(path(), relative);
        const auto root = current_root();
        if (!root) return find_by_path(path(), relative);

        const char* name = normal->empty() ? "." : normal->c_str();
        constexpr unsigned long long BENEATH = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        // Most paths hold no link: then the path below the folder is known without asking.
        bool through_link = false;
        bool readable = false;
        int opened = open_entry_beneath(root->descriptor.get(), name, BENEATH | RESOLVE_NO_SYMLINKS, readable);
        if (opened < 0 && errno == ELOOP) {
            through_link = true;
            opened = open_entry_beneath(root->descriptor.get(), name, BENEATH, readable);
        }
        if (opened < 0) {
            const int error = errno;
            switch (error) {
                case ENOENT:
                case ENOTDIR:
                case ENAMETOOLONG:
                case ELOOP:
                case EACCES:
                    return std::nullopt;
                default:
                    if (refused_by_system(error)) openat2_state.store(2, std::memory_order_relaxed);
                    // EXDEV: an absolute link, or a link that leads out; the path lookup
                    // judges absolute links that stay inside. EAGAIN: a rename raced the lookup.
                    return find_by_path(path(), relative);
            }
        }
        Descriptor found(opened);
        struct stat info {};
        if (::fstat(found.get(), &info) != 0) return std::nullopt;
        std::optional<FoundEntry> entry;
        if (!through_link) {
            // Joined as text: the folder's path is absolute and normal, the rest is normal.
            auto joined = normal->empty() ? root->real_path
                                          : fs::path(root->real_path.native() +
                                                     (root->real_path.native().ends_with('/') ? "" : "/") + *normal);
            if (!joined.has_filename()) joined = joined.parent_path();  // "folder/" names the folder
            entry = entry_from(std::move(joined), info);
        } else {
            auto real = path_of_descriptor(found.get());
            if (!real || !is_within(root->real_path, *real)) return find_by_path(path(), relative);
            entry = entry_from(std::move(*real), info);
        }
        if (readable && entry->kind == EntryKind::regular_file) {
            entry->open_file = std::make_shared<const OpenFile>(found.release());
        }
        return entry;
    }

  private:
    struct OpenRoot {
        Descriptor descriptor;
        fs::path real_path;
        dev_t device;
        ino_t inode;
    };

    // The open folder, opened again when the folder at the path is another one than before
    // (created, replaced or renamed since). Nothing when it cannot be opened.
    std::shared_ptr<const OpenRoot> current_root() const {
        struct stat info {};
        if (::stat(path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return nullptr;
        const std::lock_guard lock(mutex_);
        if (root_ && root_->device == info.st_dev && root_->inode == info.st_ino) return root_;
        const int descriptor = ::open(path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) return nullptr;
        auto opened = std::shared_ptr<OpenRoot>(new OpenRoot{Descriptor(descriptor), {}, {}, {}});
        struct stat identity {};
        if (::fstat(descriptor, &identity) != 0) return nullptr;
        opened->device = identity.st_dev;
        opened->inode = identity.st_ino;
        if (auto real = path_of_descriptor(descriptor)) {
            opened->real_path = std::move(*real);
        } else {
            std::error_code error;
            opened->real_path = fs::weakly_canonical(path(), error);
            if (error) return nullptr;
        }
        root_ = std::move(opened);
        return root_;
    }

    mutable std::mutex mutex_;
    mutable std::shared_ptr<const OpenRoot> root_;
};

#endif  // TAVRIN_HAS_OPENAT2

}  // namespace

bool kernel_resolution_available() {
#ifdef TAVRIN_HAS_OPENAT2
    int state = openat2_state.load(std::memory_order_relaxed);
    if (state == 0) {
        const int probe = open_beneath(AT_FDCWD, ".", RESOLVE_BENEATH);
        state = probe >= 0 || !refused_by_system(errno) ? 1 : 2;
        if (probe >= 0) ::close(probe);
        openat2_state.store(state, std::memory_order_relaxed);
    }
    return state == 1;
#else
    return false;
#endif
}

std::shared_ptr<const RootFolder> open_root_folder(const fs::path& folder, ResolutionMethod method) {
#ifdef TAVRIN_HAS_OPENAT2
    if (method == ResolutionMethod::kernel && kernel_resolution_available()) {
        return std::make_shared<KernelRootFolder>(folder);
    }
#else
    (void)method;
#endif
    return std::make_shared<PortableRootFolder>(folder);
}

}  // namespace tavrin
