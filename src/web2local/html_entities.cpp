/*
 * Turns the character references in a piece of HTML into UTF-8 text in one forward pass.
 * unescape_html copies plain stretches through and, at each `&`, takes either the numeric path,
 * where numeric_reference applies replacement, range and drop rules in that order, or the named
 * path, which looks names up in a table built on first use. Decoded output is not scanned again,
 * so `&amp;lt;` becomes `&lt;` and stays so. An `&` that starts no reference is kept as text.
 */
#include "web2local/html_entities.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tavrin::embedded {
std::string_view web2local_text(std::string_view file_name);
}

namespace tavrin::web2local {
namespace {

// Writes a lead byte that carries the length, then six bits per following byte: 0x20AC takes the
// three-byte branch and gives 0xE2, 0x82, 0xAC. Surrogates and values above 0x10FFFF are not
// checked here, so numeric_reference replaces them before calling.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The named references of HTML5, name (with or without its semicolon) to UTF-8 text. The
// table text/html5_named_references.txt ("name HEX[,HEX]" per line) was generated from the
// `html5` dictionary of html/entities.py in Debian's libpython3.11-stdlib package, which is
// the HTML5 standard's list of named character references.
const std::unordered_map<std::string, std::string>& named_references() {
    // The lambda runs once, on the first call; later calls share the finished map. Keys keep the
    // semicolon their line has, so the two spellings of a name are separate entries.
    static const auto table = [] {
        std::unordered_map<std::string, std::string> map;
        const std::string_view text = embedded::web2local_text("html5_named_references.txt");
        std::size_t position = 0;
        while (position < text.size()) {
            auto end = text.find('\n', position);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view line = text.substr(position, end - position);
            position = end + 1;
            const auto space = line.find(' ');
            if (space == std::string_view::npos) continue;
            std::string value;
            std::string_view codes = line.substr(space + 1);
            // One name can stand for several code points, so each comma-separated hex number adds
            // its bytes to the same value. Without a further comma, codes becomes empty and the
            // loop ends.
            while (!codes.empty()) {
                const auto comma = codes.find(',');
                const auto code = codes.substr(0, comma);
                std::uint32_t code_point = 0;
                std::from_chars(code.data(), code.data() + code.size(), code_point, 16);
                append_utf8(value, code_point);
                codes = comma == std::string_view::npos ? std::string_view{} : codes.substr(comma + 1);
            }
            map.emplace(std::string(line.substr(0, space)), std::move(value));
        }
        return map;
    }();
    return table;
}

// Numeric references in the C1 range name the Windows-1252 characters (and 0 and 0x0D are
// replaced), as the HTML5 parser does.
std::uint32_t replaced_code_point(std::uint32_t code_point, bool& found) {
    // Entries that map to themselves, such as 0x81, still matter: a found entry is written out at
    // once, while 0x81 without one would reach is_dropped_code_point and yield nothing.
    static const std::unordered_map<std::uint32_t, std::uint32_t> replacements = {
        {0x00, 0xFFFD}, {0x0D, 0x0D},   {0x80, 0x20AC}, {0x81, 0x81},   {0x82, 0x201A}, {0x83, 0x0192},
        {0x84, 0x201E}, {0x85, 0x2026}, {0x86, 0x2020}, {0x87, 0x2021}, {0x88, 0x02C6}, {0x89, 0x2030},
        {0x8A, 0x0160}, {0x8B, 0x2039}, {0x8C, 0x0152}, {0x8D, 0x8D},   {0x8E, 0x017D}, {0x8F, 0x8F},
        {0x90, 0x90},   {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C}, {0x94, 0x201D}, {0x95, 0x2022},
        {0x96, 0x2013}, {0x97, 0x2014}, {0x98, 0x02DC}, {0x99, 0x2122}, {0x9A, 0x0161}, {0x9B, 0x203A},
        {0x9C, 0x0153}, {0x9D, 0x9D},   {0x9E, 0x017E}, {0x9F, 0x0178},
    };
    const auto entry = replacements.find(code_point);
    found = entry != replacements.end();
    return found ? entry->second : code_point;
}

// Code points that a numeric reference may not produce; the reference then yields nothing.
bool is_dropped_code_point(std::uint32_t code_point) {
    if ((code_point >= 0x1 && code_point <= 0x8) || (code_point >= 0xE && code_point <= 0x1F) ||
        (code_point >= 0x7F && code_point <= 0x9F) || (code_point >= 0xFDD0 && code_point <= 0xFDEF) ||
        code_point == 0xB) {
        return true;
    }
    // Matches the last two code points of each plane, which are noncharacters: 0xFFFE, 0xFFFF,
    // 0x1FFFE and so on up to 0x10FFFF.
    return (code_point & 0xFFFE) == 0xFFFE;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes the numeric reference whose digits are `digits`.
std::string numeric_reference(std::string_view digits, int base) {
    // Leading zeros do not change the value; a very long number is out of range anyway.
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // The preset lies one above the last code point, so more than eight digits give U+FFFD without
    // being parsed. The smallest nine-digit decimal, 100000000, is already past 0x10FFFF, and
    // eight hex digits fit in 64 bits.
    std::uint64_t value = 0x110000;
    if (digits.size() <= 8) {
        value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    }
    std::string out;
    bool found = false;
    // The table has to come before the drop check, whose range 0x7F to 0x9F covers the
    // Windows-1252 numbers: `&#x80;` must become 0x20AC, not nothing.
    if (value <= 0xFFFF) {
        const auto replaced = replaced_code_point(static_cast<std::uint32_t>(value), found);
        if (found) {
            append_utf8(out, replaced);
            return out;
        }
    }
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        append_utf8(out, 0xFFFD);
        return out;
    }
    if (is_dropped_code_point(static_cast<std::uint32_t>(value))) return out;
    append_utf8(out, static_cast<std::uint32_t>(value));
    return out;
}

}  // namespace

std::string unescape_html(std::string_view text) {
    // Text without an `&` is copied as it is, without building the named table.
    if (text.find('&') == std::string_view::npos) return std::string(text);
    const auto& named = named_references();
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const auto amp = text.find('&', position);
        if (amp == std::string_view::npos) {
            out.append(text.substr(position));
            break;
        }
        out.append(text.substr(position, amp - position));
        std::size_t cursor = amp + 1;
        if (cursor < text.size() && text[cursor] == '#') {
            ++cursor;
            int base = 10;
            if (cursor < text.size() && (text[cursor] == 'x' || text[cursor] == 'X')) {
                base = 16;
                ++cursor;
            }
            const std::size_t digits_start = cursor;
            while (cursor < text.size() && (base == 16 ? is_hex_digit(text[cursor]) : is_digit(text[cursor])))
                ++cursor;
            // No digits follow, as in `&#;` or `&#xyz`: only the `&` is written, and the rest is
            // then copied as plain text.
            if (cursor == digits_start) {
                out += '&';
                position = amp + 1;
                continue;
            }
            out += numeric_reference(text.substr(digits_start, cursor - digits_start), base);
            if (cursor < text.size() && text[cursor] == ';') ++cursor;
            position = cursor;
            continue;
        }
        // A name: up to 32 characters other than tab, line feed, form feed, space, "<", "&",
        // "#" and ";", then an optional ";".
        std::size_t name_end = cursor;
        while (name_end < text.size() && name_end - cursor < 32) {
            const char c = text[name_end];
            if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
                c == ';')
                break;
            ++name_end;
        }
        if (name_end == cursor) {
            out += '&';
            position = amp + 1;
            continue;
        }
        std::size_t reference_end = name_end;
        if (reference_end < text.size() && text[reference_end] == ';') ++reference_end;
        const std::string candidate(text.substr(cursor, reference_end - cursor));
        // The full candidate is tried before its prefixes, so `&notin;` matches its own entry
        // before the shorter `not` can claim its start.
        if (const auto entry = named.find(candidate); entry != named.end()) {
            out += entry->second;
            position = reference_end;
            continue;
        }
        // The longest legacy name (without semicolon) that begins the candidate.
        bool replaced = false;
        // The candidate has at least one character, so size() - 1 cannot wrap around. Counting
        // down finds the longest match: `&notit;` tries `notit`, `noti`, then `not`, and leaves
        // `it;` to be copied as text.
        for (std::size_t length = candidate.size() - 1; length > 1; --length) {
            if (const auto entry = named.find(candidate.substr(0, length)); entry != named.end()) {
                out += entry->second;
                position = cursor + length;
                replaced = true;
                break;
            }
        }
        // An unknown name goes back whole, with its semicolon if it had one. The name ended before
        // any further `&`, so this jump skips no later reference.
        if (!replaced) {
            out += '&';
            out.append(candidate);
            position = reference_end;
        }
    }
    return out;
}

}  // namespace tavrin::web2local
