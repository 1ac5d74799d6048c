// Puts back the user-editable files that a packaged build ships with: the index page, the
// configuration and the starter courseware. Never overwrites a file that exists.
#pragma once

#include "app/paths.h"

namespace tavrin {

// initialize_folders: does nothing in a development run.
void initialize_folders(const AppPaths& paths);

}  // namespace tavrin
