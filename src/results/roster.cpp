/*
 * Turns an uploaded spreadsheet or CSV into roster entries and maps a teacher's folder to its
 * stored roster file. import_roster reduces each format to the same rows of text cells, which
 * records::roster_from_rows then judges, so the rules for a valid row are the same for all
 * formats. Reading and saving share one file name, so what save_roster writes is what read_roster
 * finds.
 */
#include "results/roster.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "ai/document_reader.h"
#include "ai/document_sheet.h"
#include "app/file_util.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "server/courseware_browsing.h"

namespace tavrin::results {
namespace {

namespace fs = std::filesystem;

// 8 MiB (8388608 bytes), tested before a CSV is loaded, since its whole text is held in memory.
constexpr std::uintmax_t MAX_ROSTER_FILE_BYTES = 8 * 1024 * 1024;

// Twice the input plus 16 bytes is room enough for one iconv call: a two-byte character grows to
// three bytes, a four-byte one stays within four. "名单" is 4 bytes in GB18030, gets a 24-byte
// buffer and fills 6.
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
    // iconv also stops with -1 at an invalid or cut-off sequence, so half-converted text is not
    // passed on.
    if (result == static_cast<std::size_t>(-1))
        throw RosterError("名单文件的文字编码无法识别，请另存为 UTF-8 的 CSV");
    out.resize(out.size() - out_left);
    return out;
}

// Columns count from 1 and gaps become empty cells: texts in columns 1 and 3 give {"a", "", "c"},
// which keeps each value at its column's index.
std::vector<std::vector<std::string>> sheet_rows(const ai::SheetRows& sheet) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : sheet) {
        std::vector<std::string> cells;
        for (const auto& cell : row.cells) {
            // Ends the row, so cells must come in ascending column order.
            if (cell.column > 64) break;  // a roster lies in the first columns
            if (cells.size() < cell.column) cells.resize(cell.column);
            cells[cell.column - 1] = cell.text;
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

}  // namespace

std::vector<RosterEntry> read_roster(const fs::path& teacher_folder) {
    return records::read_roster_file(teacher_folder / path_from_utf8(server::ROSTER_FILE_NAME));
}

void save_roster(const fs::path& teacher_folder, const std::vector<RosterEntry>& roster) {
    records::save_roster_file(teacher_folder / path_from_utf8(server::ROSTER_FILE_NAME), roster);
}

std::vector<RosterEntry> import_roster(const fs::path& file, std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    const auto extension =
        dot == std::string_view::npos ? std::string() : ascii_lower(file_name.substr(dot + 1));
    std::vector<std::vector<std::string>> rows;
    try {
        if (extension == "csv") {
            std::error_code error;
            // A failed file_size returns the largest possible value; the !error test, evaluated
            // second, keeps that from being reported as too large and leaves the failure to
            // read_file_text.
            if (fs::file_size(file, error) > MAX_ROSTER_FILE_BYTES && !error)
                throw RosterError("名单文件过大");
            auto text = read_file_text(file);
            if (!text) throw RosterError("无法读取名单文件");
            // The byte order mark must go before parsing, or it would stick to the first cell's
            // text.
            if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
            if (!is_valid_utf8(*text)) *text = from_gb18030(*text);
            rows = records::parse_csv(*text);
        } else if (extension == "xlsx" || extension == "xls") {
            const auto sheets = extension == "xlsx" ? ai::read_xlsx_sheets(file) : ai::read_xls_sheets(file);
            // A workbook's first sheet is the one read; without sheets the rows stay empty and the
            // check below refuses the file.
            if (!sheets.empty()) rows = sheet_rows(sheets.front());
        } else {
            throw RosterError("只支持 CSV、XLSX 或 XLS 格式的名单文件");
        }
    } catch (const ai::DocumentReadError& error) {
        throw RosterError("无法读取名单文件: " + std::string(error.what()));
    }
    auto roster = records::roster_from_rows(rows);
    if (roster.empty()) throw RosterError("名单文件中没有学生");
    return roster;
}

}  // namespace tavrin::results
