// Names of the files that the generators write: a one-second local timestamp in the name, and
// never an existing file overwritten. A second file of the same second gets "_1", "_2", …
// before its extension.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/local_time.h"

namespace tavrin::ai {


// Creates `folder` (with parents) and an empty file "{stem}{extension}" in it, or
// "{stem}_1{extension}", "{stem}_2{extension}", … when that name is taken. The file is created
// exclusively, so two writers of the same second never share a name. Returns the new file's
// path, or the failure's text.
std::variant<std::filesystem::path, std::string> claim_new_file(const std::filesystem::path& folder,
                                                                std::string_view stem,
                                                                std::string_view extension);

}  // namespace tavrin::ai
