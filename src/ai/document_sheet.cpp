/*
 * Turns worksheet rows into lines of text, and numbers and date serials into their plain forms.
 * append_sheet_rows finds the widest row first, then writes each row that is not blank, padded to
 * that width. serial_date_text rounds a serial to seconds, splits off the days and converts them
 * through day counts relative to 1970-01-01. No state is kept between calls; only the collector
 * passed in changes.
 */
#include "ai/document_sheet.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/number_text.h"

namespace tavrin::ai {
namespace {

constexpr std::string_view CELL_SEPARATOR = " | ";
constexpr double LAST_SERIAL = 2958466.0;  // 10000-01-01, the first day spreadsheets cannot show

// Decodes the code point at text[i] (the text is valid UTF-8) and advances i.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) return lead;
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    // The shift leaves just the payload bits of the lead byte: for E3 80 80, extra is 2, the mask
    // is 0x0F and the result is 0x3000, the ideographic space.
    char32_t code = lead & (0x3F >> extra);
    for (int k = 0; k < extra && i < text.size(); ++k) code = (code << 6) | (text[i++] & 0x3F);
    return code;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
long days_from_civil(long year, unsigned month, unsigned day) {
    // Years are counted from March, so that a leap day falls at the end: 1 January 1970 becomes
    // month 10 of 1969, with day_of_year 306.
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<long>(day_of_era) - 719468;
}

void civil_from_days(long days, long& year, unsigned& month, unsigned& day) {
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    // The divisions take out the leap days before dividing by 365: on the last day of an era,
    // 146096 - 100 + 4 - 1 = 145999 still gives year 399, not 400.
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    year = static_cast<long>(year_of_era) + era * 400 + (month <= 2);
}

std::string time_text(long seconds) {
    // Room for the widest longs, so that no value can be cut.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return buffer;
}

}  // namespace

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!is_space(next_code_point(text, i))) return false;
    }
    return true;
}

void append_sheet_rows(const std::vector<SheetRow>& rows, TextCollector& out) {
    unsigned width = 0;
    for (const SheetRow& row : rows) {
        for (const SheetCell& cell : row.cells) width = std::max(width, cell.column);
    }
    std::vector<std::string_view> values;
    for (const SheetRow& row : rows) {
        if (out.full()) return;
        bool blank = true;
        for (const SheetCell& cell : row.cells) blank = blank && is_blank(cell.text);
        if (blank) continue;
        // The views point into the cells of rows, so no text is copied here; assign also clears
        // what the row before left behind.
        values.assign(width, std::string_view());
        // Needs a column of at least 1; the width loop above ensures the upper bound. If a column
        // occurs twice, the later cell wins.
        for (const SheetCell& cell : row.cells) values[cell.column - 1] = cell.text;
        std::string line;
        for (unsigned column = 0; column < width; ++column) {
            if (column > 0) line += CELL_SEPARATOR;
            line += values[column];
        }
        line += '\n';
        out.append(line);
    }
}

std::string number_text(double value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
    if (value == std::floor(value) && std::fabs(value) < 1e16) {
        return std::to_string(static_cast<long long>(value) + 0);  // + 0 turns -0 into 0
    }
    // Other numbers as Python prints floats: the shortest digits that read back as the same number.
    return shortest_float_text(value);
}

std::string serial_date_text(double serial, bool date1904) {
    if (!std::isfinite(serial) || serial < 0 || serial >= LAST_SERIAL) return {};
    // Rounding before the split lets a carry reach the date: 0.999999 becomes 86400 seconds, thus
    // day 1 at midnight rather than a time of day.
    const auto total_seconds = static_cast<long>(std::llround(serial * 86400.0));
    long days = total_seconds / 86400;
    const long seconds = total_seconds % 86400;
    if (days == 0) return time_text(seconds);
    // Serial 60 is the 29 February 1900 that never was; serials below it are one day early.
    if (!date1904 && serial < 60) days += 1;
    // With the 1900 epoch, serial 1 becomes 2 days after 1899-12-30, which is 1900-01-01, and
    // serial 61 stays 61 days, which is 1900-03-01. Serials 59 and 60 both give 1900-02-28.
    const long epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
    long year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(epoch + days, year, month, day);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04ld-%02u-%02u", year, month, day);
    std::string text = buffer;
    // Midnight is left out: 45352 gives "2024-03-01", while 45352.25 gives "2024-03-01 06:00:00".
    if (seconds != 0) text += " " + time_text(seconds);
    return text;
}

}  // namespace tavrin::ai
