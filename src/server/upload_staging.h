// Where the listener stages the files of form uploads while their requests are handled.
#pragma once

#include <filesystem>

namespace tavrin::server::listener {

// The staging folder of this run (not yet made): each run stages uploads in a folder named
// after its tag, in one parent per user. Removes what runs that ended left behind (a killed
// run never got to remove its staged uploads), and never the folder of a server that still
// runs.
std::filesystem::path upload_staging_root();

}  // namespace tavrin::server::listener
