/*
 * Writes result tables and gradebooks to a target path as CSV or as an Excel workbook. The data is
 * first wrapped as a SheetSource; a writer then puts down the header, receives the rows through a
 * callback and asks for the number of skipped records. That order matters, because records can
 * still be skipped while the rows are handed over. Failures are thrown, and local owners close the
 * file or workbook on the way out.
 */
#include "results/result_export.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/paths.h"
#include "records/roster.h"

namespace tavrin::results {
namespace {

// Column widths in the units of the workbook (about one Latin character each).
constexpr double MIN_COLUMN_WIDTH = 8;
constexpr double MAX_COLUMN_WIDTH = 50;

// How wide a text shows: wide (CJK and other East Asian) characters take two units. The
// widest line of the text counts.
double display_width(std::string_view text) {
    double widest = 0;
    double line = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the UTF-8 sequence, and characters of three or four
        // bytes count double. "成绩 A" measures 2 + 2 + 1 + 1 = 6.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (text[i] == '\n') {
            widest = std::max(widest, line);
            line = 0;
        } else {
            line += lead >= 0xE0 ? 2 : 1;
        }
        i += length;
        // Columns are capped at this width, so measuring further would change nothing and a very
        // long cell costs little.
        if (line >= MAX_COLUMN_WIDTH) break;
    }
    return std::max(widest, line);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// fwrite reports a failure by a short count. Data still in the buffer can fail later, which is why
// write_sheet_csv flushes before it returns.
void put(std::FILE* file, std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size())
        throw std::runtime_error("无法写入导出文件: " + std::string(std::strerror(errno)));
}

void put_csv_row(std::FILE* file, const std::vector<std::string_view>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line += ',';
        line += records::csv_field(fields[i]);
    }
    line += "\r\n";
    put(file, line);
}

// Throwing unwinds write_sheets_xlsx through its Closer, so a failed cell write still closes the
// workbook.
void check(lxw_error error) {
    if (error != LXW_NO_ERROR)
        throw std::runtime_error(std::string("无法写入工作簿: ") + lxw_strerror(error));
}

}  // namespace

namespace {

// The functions refer to table instead of copying it, so the SheetSource must not outlive it. The
// header is taken now, the rows and the count when the writer asks.
SheetSource table_sheet(ResultTable& table) {
    return SheetSource{"结果", table.header(), [&table](const auto& row) { table.for_each_row(row); },
                       [&table] { return table.skipped(); }};
}

SheetSource grade_sheet(Gradebook& gradebook) {
    return SheetSource{"成绩", gradebook.grade_header(),
                       [&gradebook](const auto& row) { gradebook.for_each_grade_row(row); },
                       [&gradebook] { return gradebook.skipped(); }};
}

}  // namespace

void write_sheet_csv(const SheetSource& sheet, const std::filesystem::path& target) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(target.c_str(), "wb"));
    if (!file) throw std::runtime_error("无法创建导出文件: " + std::string(std::strerror(errno)));
    put(file.get(), "\xEF\xBB\xBF");
    // Holds views, first of the header strings and then of the current row's cells. They are valid
    // only during that row's callback, so they are cleared and filled again for the next one.
    std::vector<std::string_view> fields(sheet.header.begin(), sheet.header.end());
    put_csv_row(file.get(), fields);
    sheet.rows([&](const std::vector<ResultCell>& cells) {
        fields.clear();
        for (const auto& cell : cells) fields.push_back(cell.text);
        put_csv_row(file.get(), fields);
    });
    if (const auto skipped = sheet.skipped(); skipped > 0) {
        const auto note = skipped_note(skipped);
        put_csv_row(file.get(), {note});
    }
    // The deleter ignores the result of fclose, so the buffer is flushed and errors are looked for
    // here, where they can still be thrown.
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        throw std::runtime_error("无法写入导出文件: " + std::string(std::strerror(errno)));
}

void write_sheets_xlsx(const std::vector<SheetSource>& sheets, const std::filesystem::path& target) {
    // Rows go to disk as they are written, so that the workbook's memory stays small.
    lxw_workbook_options options{};
    // In this mode a row is finished once a later one is begun, so cells must be written in rising
    // row order, as the loop below does.
    options.constant_memory = LXW_TRUE;
    const auto temporary_folder = target.parent_path().string();
    // Points into temporary_folder, which is declared before closer and therefore outlives the
    // closing of the workbook.
    options.tmpdir = const_cast<char*>(temporary_folder.c_str());
    lxw_workbook* workbook = workbook_new_opt(target.c_str(), &options);
    if (!workbook) throw std::runtime_error("无法创建工作簿");
    // The workbook must be closed on every path, or its temporary files stay behind.
    struct Closer {
        lxw_workbook* workbook;
        bool closed = false;
        lxw_error close() {
            // Set before the call, because workbook_close frees the workbook even when it returns
            // an error, and the destructor must not close it again.
            closed = true;
            return workbook_close(workbook);
        }
        ~Closer() {
            if (!closed) workbook_close(workbook);
        }
    } closer{workbook};

    lxw_format* bold = workbook_add_format(workbook);
    format_set_bold(bold);
    lxw_format* wrapped = workbook_add_format(workbook);
    format_set_text_wrap(wrapped);
    lxw_format* percent = workbook_add_format(workbook);
    format_set_num_format(percent, "0.0%");

    for (const auto& source : sheets) {
        lxw_worksheet* sheet = workbook_add_worksheet(workbook, source.name.c_str());
        if (!sheet) throw std::runtime_error("无法创建工作表");
        const auto& header = source.header;
        std::vector<double> widths(header.size(), MIN_COLUMN_WIDTH);
        for (std::size_t column = 0; column < header.size(); ++column) {
            check(worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(column), header[column].c_str(),
                                         bold));
            // Two units are added as a margin: a header of four Chinese characters measures 8 and
            // gives 10, while "id" gives 4 and stays at the minimum of 8.
            widths[column] = std::max(widths[column], display_width(header[column]) + 2);
        }
        lxw_row_t row = 1;
        source.rows([&](const std::vector<ResultCell>& cells) {
            if (widths.size() < cells.size()) widths.resize(cells.size(), MIN_COLUMN_WIDTH);
            for (std::size_t column = 0; column < cells.size(); ++column) {
                const auto& cell = cells[column];
                const auto place = static_cast<lxw_col_t>(column);
                // A number goes before the text so that the sheet can calculate with it; in the
                // percent format 0.857 shows as 85.7%. A cell with neither is left unwritten.
                if (cell.number) {
                    check(worksheet_write_number(sheet, row, place, *cell.number,
                                                 cell.style == CellStyle::percent ? percent : nullptr));
                } else if (!cell.text.empty()) {
                    const bool lines = cell.text.find('\n') != std::string::npos;
                    check(worksheet_write_string(sheet, row, place, cell.text.c_str(),
                                                 lines ? wrapped : nullptr));
                }
                widths[column] = std::max(widths[column], display_width(cell.text) + 2);
            }
            ++row;
        });
        if (const auto skipped = source.skipped(); skipped > 0)
            check(worksheet_write_string(sheet, row, 0, skipped_note(skipped).c_str(), nullptr));
        // Widths are known only once the rows have passed, so the columns are set last.
        for (std::size_t column = 0; column < widths.size(); ++column) {
            const auto place = static_cast<lxw_col_t>(column);
            check(worksheet_set_column(sheet, place, place, std::min(widths[column], MAX_COLUMN_WIDTH),
                                       nullptr));
        }
        worksheet_freeze_panes(sheet, 1, 0);
    }
    // Closing is what puts the workbook file together, so its error must be reported; the
    // destructor can only drop it.
    check(closer.close());
}

void write_result_csv(ResultTable& table, const std::filesystem::path& target) {
    write_sheet_csv(table_sheet(table), target);
}

void write_result_xlsx(ResultTable& table, const std::filesystem::path& target) {
    write_sheets_xlsx({table_sheet(table)}, target);
}

void write_gradebook_csv(Gradebook& gradebook, const std::filesystem::path& target) {
    write_sheet_csv(grade_sheet(gradebook), target);
}

void write_gradebook_xlsx(Gradebook& gradebook, const std::filesystem::path& target) {
    // The second sheet notes only the records it skipped itself.
    std::size_t skipped_before = 0;
    write_sheets_xlsx(
        {grade_sheet(gradebook), SheetSource{"全部提交", gradebook.attempt_header(),
                                             [&](const auto& row) {
                                                 // Read when this sheet's rows begin and not when it
                                                 // is set up, since the grade sheet is written in
                                                 // between. If the count stands at 2 then and ends at
                                                 // 5, this sheet notes 3.
                                                 skipped_before = gradebook.skipped();
                                                 gradebook.for_each_attempt_row(row);
                                             },
                                             [&] { return gradebook.skipped() - skipped_before; }}},
        target);
}

}  // namespace tavrin::results
