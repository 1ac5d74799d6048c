// Puts back the user-editable files that a packaged build ships with: the index page, the
// configuration and the starter courseware. A file that the program or the teacher changed is
// never overwritten; a shipped file that nobody changed since it was placed is updated to the
// version shipped now. A missing page or configuration comes back at every start; a sample
// record or upload comes only once, so that one the teacher deleted stays deleted.
#pragma once

#include "app/paths.h"

namespace tavrin {

// initialize_folders: does nothing in a development run (there the build places the files).
void initialize_folders(const AppPaths& paths);

}  // namespace tavrin
