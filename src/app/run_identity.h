// Who wrote a file in passing. Files a run writes only for a moment (a record before it gets
// its name, staged uploads) carry the run's tag in their names, so that a later start can tell
// what runs that ended (killed, crashed, the power cut) left behind from what a running server
// is writing now, and removes only the former.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin {

// This process's tag, "{process id}-{start time}": a process id alone is used again by later
// processes, the pair never is.
const std::string& this_run_tag();

// Whether the run with that tag still runs. A tag of a process id alone (older names) counts
// as running while some process has that id.
bool run_is_alive(std::string_view tag);

// A hidden name for a file this run writes in passing: ".{tag}.{random}.tmp".
std::string run_staging_name();

// Whether `name` is a staging name that nobody writes any more: one of a run that ended, or an
// untagged hidden ".tmp" name of older builds whose file has not changed for an hour (a record
// is written in moments; a copy being made changes its file all the time).
bool is_leftover_staging_file(const std::filesystem::path& file);

}  // namespace tavrin
