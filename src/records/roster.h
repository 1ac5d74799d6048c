// A teacher's class roster: 我的课件/{teacher}/roster.csv with the columns 学号,姓名 (UTF-8 with a
// byte-order mark, RFC 4180). The submit route takes a signed-in student's number and name from
// it; the results board shows names beside student ids and lists who has not submitted.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::records {

// Students kept in one roster; more than any class has.
inline constexpr std::size_t MAX_ROSTER_ENTRIES = 5000;

struct RosterEntry {
    std::string student_id;
    std::string name;
    bool operator==(const RosterEntry&) const = default;
};

// A roster file that cannot be used; the text says why, for the teacher.
class RosterError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The records of a CSV text (RFC 4180: quoted fields may hold commas, quotes and line breaks;
// CRLF or LF ends a record). A leading byte-order mark is dropped.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

// The roster in rows of cells: a row holding 学号 and 姓名 (in any columns) names the columns
// and is left out, else the first two columns are id and name. Texts are trimmed; rows
// without an id are left out; an id given twice keeps its first row. Throws RosterError when
// there are more than MAX_ROSTER_ENTRIES students.
std::vector<RosterEntry> roster_from_rows(const std::vector<std::vector<std::string>>& rows);

// The file's text: byte-order mark, the header 学号,姓名, one line per student, CRLF.
std::string roster_file_text(const std::vector<RosterEntry>& roster);

// The roster in the file (the teacher folder's roster.csv); empty when there is none. Throws
// RosterError when the file exists but cannot be read.
std::vector<RosterEntry> read_roster_file(const std::filesystem::path& file);

// Replaces the roster file at once (a reader never sees half of it). Throws std::runtime_error.
void save_roster_file(const std::filesystem::path& file, const std::vector<RosterEntry>& roster);

// The roster entry whose student number is `student_id` once both are normalized (see
// normalized_student_id), or nothing.
const RosterEntry* find_in_roster(const std::vector<RosterEntry>& roster, std::string_view student_id);

// The field as a CSV field: quoted when it holds a comma, a quote or a line break, with quotes
// doubled.
std::string csv_field(std::string_view text);

}  // namespace tavrin::records
