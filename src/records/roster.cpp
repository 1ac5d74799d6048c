/*
 * Turns a teacher's class list between CSV text and a vector of entries. Reading goes from
 * read_roster_file through parse_csv, which knows nothing of columns, to roster_from_rows, which
 * picks the columns and drops unusable rows. Saving goes from save_roster_file through
 * roster_file_text and csv_field, and its output reads back through the same path. Ids are
 * normalized only when find_in_roster compares them, so the entries keep the teacher's spelling.
 * The functions share no state.
 */
#include "records/roster.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <variant>

#include "app/file_util.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "records/student_identity.h"

namespace tavrin::records {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view text) {
    // ASCII whitespace and the ideographic space (U+3000) that Chinese input leaves behind.
    const auto is_space = [](std::string_view rest, bool from_end) -> std::size_t {
        // The result is the number of bytes to remove, so 0 ends the trimming loops; the
        // ideographic space takes 3 bytes in UTF-8.
        if (rest.empty()) return 0;
        const char c = from_end ? rest.back() : rest.front();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
        constexpr std::string_view IDEOGRAPHIC = "\xE3\x80\x80";
        if (from_end ? rest.ends_with(IDEOGRAPHIC) : rest.starts_with(IDEOGRAPHIC)) return 3;
        return 0;
    };
    while (const auto n = is_space(text, false)) text.remove_prefix(n);
    while (const auto n = is_space(text, true)) text.remove_suffix(n);
    return std::string(text);
}

}  // namespace

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    // Set once the current field has had any character or an opening quote. It tells an opening
    // quote from one inside plain text: ab"c keeps its quote.
    bool field_started = false;
    const auto end_field = [&] {
        row.push_back(std::move(field));
        // A moved-from string has no guaranteed content, so it is cleared before the next field is
        // built in it.
        field.clear();
        field_started = false;
    };
    const auto end_row = [&] {
        end_field();
        rows.push_back(std::move(row));
        row.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one: "a""b" gives a"b. The second quote is
            // skipped so that it does not close the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && !field_started) {
            quoted = true;
            field_started = true;
        } else if (c == ',') {
            end_field();
        } else if (c == '\r' || c == '\n') {
            // CRLF is taken as one line end; otherwise the LF would add an extra row with one
            // empty cell.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_row();
        } else {
            field += c;
            field_started = true;
        }
    }
    // The last record may lack a line end. Checking field_started keeps a final "" field, and
    // checking row keeps the empty field after a closing comma, as in "a,".
    if (field_started || !field.empty() || !row.empty()) end_row();
    return rows;
}

std::vector<RosterEntry> roster_from_rows(const std::vector<std::vector<std::string>>& rows) {
    std::size_t id_column = 0;
    std::size_t name_column = 1;
    std::size_t first = 0;
    // The first row that holds anything may name the columns.
    while (first < rows.size() && std::all_of(rows[first].begin(), rows[first].end(),
                                              [](const std::string& cell) { return trimmed(cell).empty(); }))
        ++first;
    if (first < rows.size()) {
        const auto& header = rows[first];
        std::optional<std::size_t> id_at;
        std::optional<std::size_t> name_at;
        for (std::size_t i = 0; i < header.size(); ++i) {
            const auto cell = trimmed(header[i]);
            if (!id_at && (cell == "学号" || cell == "student_id")) id_at = i;
            if (!name_at && (cell == "姓名" || cell == "name")) name_at = i;
        }
        // Both titles must be present. With only one, the default columns 0 and 1 stay and the row
        // is read as data.
        if (id_at && name_at) {
            id_column = *id_at;
            name_column = *name_at;
            ++first;
        }
    }
    std::vector<RosterEntry> roster;
    std::set<std::string> seen;
    for (std::size_t r = first; r < rows.size(); ++r) {
        const auto& row = rows[r];
        auto id = id_column < row.size() ? trimmed(row[id_column]) : std::string();
        // Rows too short for the id column count as having no id. Skipping happens before the size
        // check, so blank and repeated rows do not use up the limit.
        if (id.empty() || !seen.insert(id).second) continue;
        if (roster.size() >= MAX_ROSTER_ENTRIES)
            throw RosterError("名单过长：最多 " + std::to_string(MAX_ROSTER_ENTRIES) + " 名学生");
        roster.push_back({replace_invalid_utf8(id),
                          replace_invalid_utf8(name_column < row.size() ? trimmed(row[name_column]) : "")});
    }
    return roster;
}

std::string roster_file_text(const std::vector<RosterEntry>& roster) {
    std::string text = "\xEF\xBB\xBF学号,姓名\r\n";
    for (const auto& entry : roster)
        text += csv_field(entry.student_id) + "," + csv_field(entry.name) + "\r\n";
    return text;
}

std::vector<RosterEntry> read_roster_file(const fs::path& file) {
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is gone still counts as present
    // and goes on to the read instead of passing for an empty roster.
    if (!fs::exists(fs::symlink_status(file, error))) return {};
    const auto text = read_file_text(file);
    if (!text) throw RosterError("无法读取名单文件");
    return roster_from_rows(parse_csv(*text));
}

void save_roster_file(const fs::path& file, const std::vector<RosterEntry>& roster) {
    const auto failure = write_file_atomically(file, roster_file_text(roster));
    // An empty string from the write means success; other text is the reason for the failure.
    if (!failure.empty()) throw std::runtime_error(failure);
}

const RosterEntry* find_in_roster(const std::vector<RosterEntry>& roster, std::string_view student_id) {
    // Both sides are normalized on each call, and an entry whose id is refused can never match.
    // The returned pointer points into the caller's vector and lasts only while that vector is
    // unchanged.
    const auto wanted = normalized_student_id(student_id);
    if (!std::holds_alternative<std::string>(wanted)) return nullptr;
    for (const auto& entry : roster) {
        const auto id = normalized_student_id(entry.student_id);
        if (std::holds_alternative<std::string>(id) && std::get<std::string>(id) == std::get<std::string>(wanted))
            return &entry;
    }
    return nullptr;
}

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace tavrin::records
