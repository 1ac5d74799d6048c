// The teacher's roster as the results routes keep it: read and saved in the teacher's folder
// (the file's form is records/roster.h), and imported from a CSV, XLSX or XLS file.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "records/roster.h"

namespace tavrin::results {

using records::RosterEntry;
using records::RosterError;

// The roster of a teacher's folder; empty when it has none. Throws RosterError when the file
// exists but cannot be read.
std::vector<RosterEntry> read_roster(const std::filesystem::path& teacher_folder);

// Replaces the roster file at once (a reader never sees half of it). Throws std::runtime_error.
void save_roster(const std::filesystem::path& teacher_folder, const std::vector<RosterEntry>& roster);

// The roster in an uploaded file, chosen by the extension of `file_name` (.csv, .xlsx or .xls).
// CSV text that is not UTF-8 is read as GB18030, as spreadsheet programs on Chinese systems
// save it. Throws RosterError when the file is of another kind, cannot be read or names no
// student.
std::vector<RosterEntry> import_roster(const std::filesystem::path& file, std::string_view file_name);

}  // namespace tavrin::results
