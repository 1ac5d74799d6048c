/*
 * Reads .xls workbooks through FreeXL when its header is found at build time; otherwise the same
 * functions exist but the readers throw. Both readers go through for_each_xls_sheet(), which opens
 * the file, turns away password-protected workbooks and hands the rows of one sheet after another
 * to a callback. read_xls_sheets() keeps them all, while read_xls_text() appends them to a
 * collector and stops when it is full. FreeXL's error codes become DocumentReadError in fail().
 */
#include "ai/document_xls.h"

#include "ai/document_reader.h"
#include "ai/document_sheet.h"

#if __has_include(<freexl.h>)

#include <freexl.h>

#include <algorithm>
#include <string_view>

#include "base/utf8.h"

namespace tavrin::ai {
namespace {

// The returned views point at string literals, so they stay valid.
std::string_view describe(int code) {
    switch (code) {
        case FREEXL_FILE_NOT_FOUND:
            return "the file does not exist or cannot be read";
        case FREEXL_INSUFFICIENT_MEMORY:
            return "out of memory";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE:
            return "not an Excel 97-2003 workbook";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
            return "the file holds no workbook";
        case FREEXL_INVALID_CHARACTER:
        case FREEXL_UNSUPPORTED_CHARSET:
            return "the workbook's text encoding cannot be read";
        case FREEXL_CRAFTED_FILE:
            return "the workbook is severely damaged";
        default:
            return "the workbook is damaged";
    }
}

[[noreturn]] void fail(int code) {
    throw DocumentReadError(std::string(describe(code)) + " (FreeXL error " + std::to_string(code) + ")");
}

// Owns the FreeXL handle, which is closed exactly once: in the constructor after a failed open,
// otherwise in the destructor.
class XlsHandle {
  public:
    explicit XlsHandle(const std::filesystem::path& path) {
        const int code = freexl_open(path.c_str(), &handle_);
        if (code != FREEXL_OK) {
            freexl_close(handle_);  // FreeXL wants its handle closed even after a failed open
            handle_ = nullptr;
            // The destructor does not run when a constructor throws, which is why the handle is
            // closed above and not left to it.
            fail(code);
        }
    }
    ~XlsHandle() {
        if (handle_ != nullptr) freexl_close(handle_);
    }
    // A copy would close the same handle a second time.
    XlsHandle(const XlsHandle&) = delete;
    XlsHandle& operator=(const XlsHandle&) = delete;
    const void* get() const { return handle_; }

  private:
    const void* handle_ = nullptr;
};

std::string cell_text(const FreeXL_CellValue& value) {
    switch (value.type) {
        case FREEXL_CELL_INT:
            return std::to_string(value.value.int_value);
        case FREEXL_CELL_DOUBLE:
            return number_text(value.value.double_value);
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        // FreeXL hands dates and times over as text, so they take the same path as strings.
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
            // A null text counts as an empty cell, and read_sheet() then leaves it out.
            return value.value.text_value == nullptr ? std::string()
                                                     : replace_invalid_utf8(value.value.text_value);
        default:
            return {};
    }
}

std::vector<SheetRow> read_sheet(const void* workbook, unsigned short index) {
    // The selection is kept in the handle: the dimensions and cell values read below are those of
    // the selected sheet, so sheets must be read one at a time.
    int code = freexl_select_active_worksheet(workbook, index);
    if (code != FREEXL_OK) fail(code);
    unsigned int rows = 0;
    unsigned short columns = 0;
    code = freexl_worksheet_dimensions(workbook, &rows, &columns);
    if (code != FREEXL_OK) fail(code);
    std::vector<SheetRow> sheet;
    // Limits the work as well as the result: cells beyond the limits are not requested from
    // FreeXL.
    const unsigned last_column = std::min<unsigned>(columns, MAX_SHEET_COLUMNS);
    for (unsigned row = 0; row < std::min<unsigned>(rows, MAX_SHEET_ROWS); ++row) {
        SheetRow cells;
        for (unsigned column = 0; column < last_column; ++column) {
            FreeXL_CellValue value;
            code = freexl_get_cell_value(workbook, row, static_cast<unsigned short>(column), &value);
            if (code != FREEXL_OK) fail(code);
            std::string text = cell_text(value);
            // FreeXL counts columns from 0 and SheetRow from 1, so the first column is stored as
            // 1.
            if (!text.empty()) cells.cells.push_back({column + 1, std::move(text)});
        }
        // Rows without any text are left out, so a position in `sheet` is not a row number.
        if (!cells.cells.empty()) sheet.push_back(std::move(cells));
    }
    return sheet;
}

// Calls `each` with the rows of every worksheet until it returns false.
template <class Each>
void for_each_xls_sheet(const std::filesystem::path& path, Each each) {
    require_regular_file(path);
    const XlsHandle workbook(path);
    unsigned int password = 0;
    // Checked before any sheet is read, so that the user gets this reason and not a general
    // reading error.
    if (freexl_get_info(workbook.get(), FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK &&
        password == FREEXL_BIFF_OBFUSCATED) {
        throw DocumentReadError("the workbook is protected by a password");
    }
    unsigned int sheets = 0;
    if (const int code = freexl_get_info(workbook.get(), FREEXL_BIFF_SHEET_COUNT, &sheets);
        code != FREEXL_OK) {
        fail(code);
    }
    // The second bound keeps the cast to unsigned short from wrapping: 65536 would become 0 and
    // read the first sheet again.
    for (unsigned index = 0; index < sheets && index <= 0xFFFF; ++index) {
        if (!each(read_sheet(workbook.get(), static_cast<unsigned short>(index)))) break;
    }
}

}  // namespace

bool xls_reader_available() { return true; }

std::vector<SheetRows> read_xls_sheets(const std::filesystem::path& path) {
    std::vector<SheetRows> sheets;
    for_each_xls_sheet(path, [&](SheetRows rows) {
        sheets.push_back(std::move(rows));
        return true;
    });
    return sheets;
}

std::string read_xls_text(const std::filesystem::path& path) {
    TextCollector out;
    for_each_xls_sheet(path, [&](const SheetRows& rows) {
        append_sheet_rows(rows, out);
        // Returning false ends the loop, so later sheets are not even read once the collector is
        // full.
        return !out.full();
    });
    return out.take();
}

}  // namespace tavrin::ai

#else

namespace tavrin::ai {

// Lets callers find out beforehand that both readers below would throw.
bool xls_reader_available() { return false; }

std::string read_xls_text(const std::filesystem::path&) { throw DocumentReadError("no .xls reader"); }

std::vector<SheetRows> read_xls_sheets(const std::filesystem::path&) {
    throw DocumentReadError("no .xls reader");
}

}  // namespace tavrin::ai

#endif
