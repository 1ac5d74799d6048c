/*
 * Walks teacher folders, their "data" and "uploads" folders and the task folders in those, and
 * deletes the regular files that is_leftover_staging_file picks out. Errors are swallowed at each
 * level, so a missing or unreadable folder costs its own files and the walk goes on with the next.
 */
#include "server/leftovers.h"

#include "app/run_identity.h"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;

// The folders below `folder` (links are not followed: a leftover lies in the tree itself).
template <class Visit>
void each_folder(const fs::path& folder, Visit visit) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code kind_error;
        if (entry->is_directory(kind_error) && !entry->is_symlink(kind_error)) visit(entry->path());
    }
}

}  // namespace

std::size_t remove_leftover_staging_files(const fs::path& courseware_root) {
    std::size_t removed = 0;
    each_folder(courseware_root, [&](const fs::path& teacher) {
        for (const char* kind : {"data", "uploads"}) {
            each_folder(teacher / kind, [&](const fs::path& task) {
                std::error_code error;
                for (fs::directory_iterator entry(task, error), end; !error && entry != end; entry.increment(error)) {
                    std::error_code kind_error;
                    // An entry whose type cannot be read counts as no regular file and stays.
                    if (!entry->is_regular_file(kind_error) || !is_leftover_staging_file(entry->path())) continue;
                    std::error_code remove_error;
                    // False for an error and for a file already gone, so neither is counted.
                    if (fs::remove(entry->path(), remove_error)) ++removed;
                }
            });
        }
    });
    return removed;
}

}  // namespace tavrin::server
