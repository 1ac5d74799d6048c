#include "server/upload_staging.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "app/run_identity.h"

namespace tavrin::server::listener {

std::filesystem::path upload_staging_root() {
    // One parent per user, so that another user's folder of the same name never stands in the way.
    const auto parent =
        std::filesystem::temp_directory_path() / ("tavrin-uploads-" + std::to_string(::getuid()));
    const auto own = "run-" + this_run_tag();
    std::error_code error;
    for (std::filesystem::directory_iterator entry(parent, error), end; !error && entry != end;
         entry.increment(error)) {
        const auto name = entry->path().filename().string();
        if (name == own) continue;
        if (name.starts_with("run-") && run_is_alive(std::string_view(name).substr(4))) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry->path(), ignored);
    }
    return parent / own;
}

}  // namespace tavrin::server::listener
