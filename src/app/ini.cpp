/*
 * Reads, looks up and writes configuration text. parse_ini goes through the text line by line,
 * gathers each value as a list of lines in raw sections, and only when the whole text is accepted
 * joins them and fills an IniDocument. Stored values stay raw: get expands their "%" references on
 * each read, so a changed option shows in the values that refer to it. Keys are stored in lower
 * case and compared exactly, so a key must pass through ini_key before it reaches
 * IniSection::find.
 */
#include "app/ini.h"

#include <algorithm>
#include <set>

#include "base/utf8.h"

namespace tavrin {
namespace {

// Ends values that refer to themselves, directly or in a circle: get starts at depth 1 and each
// nested value containing "%" adds one, so the eleventh level fails.
constexpr int MAX_INTERPOLATION_DEPTH = 10;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view rstrip(std::string_view text) {
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Python-style quoting of a line for error texts.
std::string quoted(std::string_view text) {
    // Only newlines and single quotes are escaped, which keeps a quoted line, whose own newline is
    // included, on one line of the error text.
    std::string out = "'";
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\'') out += "\\'";
        else out += c;
    }
    return out + "'";
}

std::string location(std::string_view source, int line) {
    return "While reading from " + quoted(source) + " [line " + (line < 10 ? " " : "") + std::to_string(line) + "]";
}

// Expands a value as seen from one section. References inside a value taken from the defaults are
// looked up in the section first, so a section can override part of a default value.
struct Interpolation {
    const IniDocument& document;
    const IniSection* section;

    const std::string* lookup(std::string_view key) const {
        if (section) {
            if (const auto* value = section->find(key)) return value;
        }
        return document.defaults().find(key);
    }

    // Appends the expansion of `rest` to `out`, copying plain text up to each "%" and then
    // consuming one token. On failure `out` may already hold part of the text, so the caller must
    // drop it, as get does.
    bool expand(std::string_view rest, std::string& out, int depth) const {
        if (depth > MAX_INTERPOLATION_DEPTH) return false;
        while (!rest.empty()) {
            const auto percent = rest.find('%');
            if (percent == std::string_view::npos) {
                out.append(rest);
                return true;
            }
            out.append(rest.substr(0, percent));
            rest.remove_prefix(percent);
            if (rest.size() >= 2 && rest[1] == '%') {
                out += '%';
                rest.remove_prefix(2);
            } else if (rest.size() >= 2 && rest[1] == '(') {
                const auto close = rest.find(')', 2);
                // For "%(dir)s/x" `close` is 5, the name is the 3 characters from index 2, and 7
                // characters are consumed below. An empty name, a missing ")" or anything but "s"
                // after it fails the whole value.
                if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
                    rest[close + 1] != 's') {
                    return false;
                }
                const auto* value = lookup(ini_key(rest.substr(2, close - 2)));
                if (!value) return false;
                rest.remove_prefix(close + 2);
                if (value->find('%') != std::string::npos) {
                    if (!expand(*value, out, depth + 1)) return false;
                } else {
                    out += *value;
                }
            } else {
                return false;
            }
        }
        return true;
    }
};

}  // namespace

std::string ini_key(std::string_view key) { return ascii_lower(key); }

const std::string* IniSection::find(std::string_view key) const {
    for (const auto& [name, value] : entries) {
        if (name == key) return &value;
    }
    return nullptr;
}

void IniSection::set(std::string_view key, std::string value) {
    const auto lowered = ini_key(key);
    for (auto& [name, current] : entries) {
        if (name == lowered) {
            current = std::move(value);
            return;
        }
    }
    entries.emplace_back(lowered, std::move(value));
}

bool IniDocument::has_section(std::string_view name) const { return find_section(name) != nullptr; }

const IniSection* IniDocument::find_section(std::string_view name) const {
    for (const auto& section : sections_) {
        if (section.name == name) return &section;
    }
    return nullptr;
}

IniSection* IniDocument::find_section(std::string_view name) {
    for (auto& section : sections_) {
        if (section.name == name) return &section;
    }
    return nullptr;
}

// Returns the existing section when the name is taken, so names stay unique. Adding one may move
// the vector's storage, which invalidates references and pointers to sections obtained earlier.
IniSection& IniDocument::add_section(std::string_view name) {
    if (auto* existing = find_section(name)) return *existing;
    sections_.push_back(IniSection{std::string(name), {}});
    return sections_.back();
}

bool IniDocument::has_option(std::string_view section, std::string_view key) const {
    const auto* found = find_section(section);
    if (!found) return false;
    const auto lowered = ini_key(key);
    return found->find(lowered) || defaults_.find(lowered);
}

std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
    const auto* found = find_section(section);
    if (!found) return std::nullopt;
    const Interpolation interpolation{*this, found};
    const auto* raw = interpolation.lookup(ini_key(key));
    if (!raw) return std::nullopt;
    std::string out;
    if (!interpolation.expand(*raw, out, 1)) return std::nullopt;
    return out;
}

std::string IniDocument::write() const {
    std::string out;
    const auto write_section = [&out](const IniSection& section) {
        out += "[" + section.name + "]\n";
        for (const auto& [key, value] : section.entries) {
            std::string written;
            for (char c : value) {
                written += c;
                // The tab makes the next line a continuation when the text is parsed again;
                // without it, that line would be read as a header or an option.
                if (c == '\n') written += '\t';
            }
            out += key + " = " + written + "\n";
        }
        out += "\n";
    };
    if (!defaults_.entries.empty()) write_section(defaults_);
    for (const auto& section : sections_) write_section(section);
    return out;
}

// Stops at once on a repeated section or key or on a line before the first header. A malformed
// option line is only remembered while parsing goes on, so one of those errors further down takes
// precedence over it.
IniParseResult parse_ini(std::string_view text, std::string_view source_name) {
    IniParseResult result;
    if (!is_valid_utf8(text)) {
        result.error = "'utf-8' codec can't decode the file " + quoted(source_name);
        return result;
    }
    // Values are collected as lines and joined at the end, so that blank lines inside a
    // value survive while trailing ones are dropped.
    struct RawSection {
        std::string name;
        std::vector<std::pair<std::string, std::vector<std::string>>> entries;
    };
    std::vector<RawSection> sections;
    RawSection defaults{"DEFAULT", {}};
    RawSection* current = nullptr;
    std::vector<std::string>* current_lines = nullptr;  // the value that continuation lines extend
    std::size_t indent_level = 0;
    std::set<std::pair<std::string, std::string>> seen_keys;
    std::string first_error;

    int line_number = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        const auto end = text.find('\n', position);
        const auto line = text.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position + 1);
        position = end == std::string_view::npos ? text.size() : end + 1;
        ++line_number;

        const auto stripped = strip(line);
        const bool comment = !stripped.empty() && (stripped.front() == '#' || stripped.front() == ';');
        if (comment) continue;
        if (stripped.empty()) {
            // Kept because the value may go on after the blank line; trailing ones are dropped by
            // rstrip in `fill`.
            if (current_lines) current_lines->emplace_back();
            continue;
        }
        std::size_t indent = 0;
        while (indent < line.size() && is_space(line[indent])) ++indent;
        // Checked before headers and options, so an indented "[x]" or "a = b" below an option
        // becomes part of its value.
        if (current_lines && indent > indent_level) {
            current_lines->emplace_back(stripped);
            continue;
        }
        indent_level = indent;
        // Cleared before the line is examined, so that indented lines after a header or a
        // malformed line are not added to the previous option.
        current_lines = nullptr;
        // The search from index 2 demands at least one character for the name, so "[]" is no
        // header. The name runs to the last "]": "[a]b]" gives "a]b", and text after that bracket
        // is ignored.
        if (stripped.front() == '[' && stripped.size() >= 3 && stripped.find(']', 2) != std::string_view::npos) {
            const std::string name(stripped.substr(1, stripped.rfind(']') - 1));
            // The defaults may appear in several blocks, which fill the same raw section;
            // `seen_keys` still refuses a repeated key.
            if (name == "DEFAULT") {
                current = &defaults;
                continue;
            }
            const bool repeated = std::any_of(sections.begin(), sections.end(),
                                              [&name](const RawSection& section) { return section.name == name; });
            if (repeated) {
                result.error = location(source_name, line_number) + ": section " + quoted(name) + " already exists";
                return result;
            }
            sections.push_back(RawSection{name, {}});
            // Taken anew after each push_back, which may move the sections and leave an older
            // pointer dangling.
            current = &sections.back();
            continue;
        }
        // A leading byte-order mark also ends here: it is not whitespace, so the first line starts
        // with neither "[" nor a comment sign.
        if (!current) {
            result.error = "File contains no section headers.\nfile: " + quoted(source_name) +
                           ", line: " + std::to_string(line_number) + "\n" + quoted(line);
            return result;
        }
        const auto delimiter = stripped.find_first_of("=:");
        if (delimiter == std::string_view::npos || rstrip(stripped.substr(0, delimiter)).empty()) {
            if (first_error.empty()) {
                first_error = "Source contains parsing errors: " + quoted(source_name) + "\n\t[line " +
                              std::to_string(line_number) + "]: " + quoted(line);
            }
            continue;
        }
        const auto key = ini_key(rstrip(stripped.substr(0, delimiter)));
        if (!seen_keys.insert({current->name, key}).second) {
            result.error = location(source_name, line_number) + ": option " + quoted(key) + " in section " +
                           quoted(current->name) + " already exists";
            return result;
        }
        current->entries.emplace_back(key, std::vector<std::string>{std::string(strip(stripped.substr(delimiter + 1)))});
        current_lines = &current->entries.back().second;
    }
    if (!first_error.empty()) {
        result.error = first_error;
        return result;
    }
    IniDocument document;
    // Joins the collected lines: "a", "", "b", "" become "a\n\nb", since the inner blank line
    // stays and rstrip drops the trailing newline.
    const auto fill = [](const RawSection& raw, IniSection& section) {
        for (const auto& [key, lines] : raw.entries) {
            std::string value;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i) value += '\n';
                value += lines[i];
            }
            section.set(key, std::string(rstrip(value)));
        }
    };
    fill(defaults, document.mutable_defaults());
    for (const auto& raw : sections) fill(raw, document.add_section(raw.name));
    result.document = std::move(document);
    return result;
}

// Copies everything but well-formed tokens to `remaining`, so a "%" left there is an error. For
// "50%" nothing is taken out and the position is 2. Names are not looked up, so get can still
// return nothing for a value accepted here.
std::optional<std::string> check_ini_value(std::string_view value) {
    std::string remaining;
    std::size_t i = 0;
    while (i < value.size()) {
        if (value.compare(i, 2, "%%") == 0) {
            i += 2;
        } else if (value.compare(i, 2, "%(") == 0) {
            const auto close = value.find(')', i + 2);
            // Must accept the same token form as Interpolation::expand, or a stored value could
            // not be read back.
            if (close != std::string_view::npos && close > i + 2 && close + 1 < value.size() && value[close + 1] == 's') {
                i = close + 2;
            } else {
                remaining += value[i++];
            }
        } else {
            remaining += value[i++];
        }
    }
    const auto percent = remaining.find('%');
    if (percent == std::string::npos) return std::nullopt;
    return "invalid interpolation syntax in " + quoted(value) + " at position " + std::to_string(percent);
}

}  // namespace tavrin
