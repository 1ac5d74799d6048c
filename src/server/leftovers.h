// What runs that ended left below the courseware: hidden staging files of records and uploads
// that a killed run never got to name or remove. Cleared at every start; a file that a running
// server (this one, or another on the same folder) is writing is never touched.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tavrin::server {

// Removes the leftovers in every teacher's "data" and "uploads" task folders below
// `courseware_root`; returns how many files went.
std::size_t remove_leftover_staging_files(const std::filesystem::path& courseware_root);

}  // namespace tavrin::server
