#include "results/roster.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "ai/document_reader.h"
#include "ai/document_sheet.h"
#include "app/file_util.h"
#include "app/paths.h"
#include "app/utf8.h"
#include "results/result_export.h"
#include "server/courseware_browsing.h"

namespace tavrin::results {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t MAX_ROSTER_FILE_BYTES = 8 * 1024 * 1024;

std::string trimmed(std::string_view text) {
    // ASCII whitespace and the ideographic space (U+3000) that Chinese input leaves behind.
    const auto is_space = [](std::string_view rest, bool from_end) -> std::size_t {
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

std::string from_gb18030(std::string_view text) {
    const iconv_t converter = ::iconv_open("UTF-8", "GB18030");
    if (converter == reinterpret_cast<iconv_t>(-1)) throw RosterError("名单文件不是 UTF-8 文本");
    std::string out(text.size() * 2 + 16, '\0');
    auto* in_pointer = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* out_pointer = out.data();
    std::size_t out_left = out.size();
    const auto result = ::iconv(converter, &in_pointer, &in_left, &out_pointer, &out_left);
    ::iconv_close(converter);
    if (result == static_cast<std::size_t>(-1))
        throw RosterError("名单文件的文字编码无法识别，请另存为 UTF-8 的 CSV");
    out.resize(out.size() - out_left);
    return out;
}

std::vector<std::vector<std::string>> sheet_rows(const ai::SheetRows& sheet) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : sheet) {
        std::vector<std::string> cells;
        for (const auto& cell : row.cells) {
            if (cell.column > 64) break;  // a roster lies in the first columns
            if (cells.size() < cell.column) cells.resize(cell.column);
            cells[cell.column - 1] = cell.text;
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

}  // namespace

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool field_started = false;
    const auto end_field = [&] {
        row.push_back(std::move(field));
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
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_row();
        } else {
            field += c;
            field_started = true;
        }
    }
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

std::vector<RosterEntry> read_roster(const fs::path& teacher_folder) {
    const auto file = teacher_folder / path_from_utf8(server::ROSTER_FILE_NAME);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error))) return {};
    const auto text = read_file_text(file);
    if (!text) throw RosterError("无法读取名单文件");
    return roster_from_rows(parse_csv(*text));
}

void save_roster(const fs::path& teacher_folder, const std::vector<RosterEntry>& roster) {
    const auto failure = write_file_atomically(teacher_folder / path_from_utf8(server::ROSTER_FILE_NAME),
                                               roster_file_text(roster));
    if (!failure.empty()) throw std::runtime_error(failure);
}

std::vector<RosterEntry> import_roster(const fs::path& file, std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    const auto extension =
        dot == std::string_view::npos ? std::string() : ascii_lower(file_name.substr(dot + 1));
    std::vector<std::vector<std::string>> rows;
    try {
        if (extension == "csv") {
            std::error_code error;
            if (fs::file_size(file, error) > MAX_ROSTER_FILE_BYTES && !error)
                throw RosterError("名单文件过大");
            auto text = read_file_text(file);
            if (!text) throw RosterError("无法读取名单文件");
            if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
            if (!is_valid_utf8(*text)) *text = from_gb18030(*text);
            rows = parse_csv(*text);
        } else if (extension == "xlsx" || extension == "xls") {
            const auto sheets = extension == "xlsx" ? ai::read_xlsx_sheets(file) : ai::read_xls_sheets(file);
            if (!sheets.empty()) rows = sheet_rows(sheets.front());
        } else {
            throw RosterError("只支持 CSV、XLSX 或 XLS 格式的名单文件");
        }
    } catch (const ai::DocumentReadError& error) {
        throw RosterError("无法读取名单文件: " + std::string(error.what()));
    }
    auto roster = roster_from_rows(rows);
    if (roster.empty()) throw RosterError("名单文件中没有学生");
    return roster;
}

}  // namespace tavrin::results
