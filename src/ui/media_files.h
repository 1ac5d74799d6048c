// Names of the files that the window stores in the media folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrin::ui {

// Creates `folder` with its parents and returns "{prefix}_{%Y%m%d_%H%M%S}{extension}" in it.
// A name already taken within the same second gets "_2", "_3", ... so nothing is overwritten.
// Throws std::filesystem::filesystem_error when the folder cannot be created.
std::filesystem::path new_media_file(const std::filesystem::path& folder, std::string_view prefix,
                                     std::string_view extension);

}  // namespace tavrin::ui
