/*
 * Picks an unused time-stamped name in a folder it creates first. The file itself is not created,
 * so the name counts as taken only once the caller has written it.
 */
#include "ui/media_files.h"

#include <QDateTime>

#include "app/paths.h"

namespace tavrin::ui {

std::filesystem::path new_media_file(const std::filesystem::path& folder, std::string_view prefix,
                                     std::string_view extension) {
    std::filesystem::create_directories(folder);
    const auto stem = std::string(prefix) + "_" +
                      QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss").toStdString();
    auto file = folder / path_from_utf8(stem + std::string(extension));
    // If a.png and a_2.png exist, the loop ends with a_3.png.
    for (int number = 2; std::filesystem::exists(file); ++number) {
        file = folder / path_from_utf8(stem + "_" + std::to_string(number) + std::string(extension));
    }
    return file;
}

}  // namespace tavrin::ui
