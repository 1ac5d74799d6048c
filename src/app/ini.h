// The INI dialect of config.ini: "[SECTION]" headers (case-sensitive), "key = value" or
// "key: value" lines with case-insensitive keys, "#" and ";" comment lines, indented
// continuation lines, a "[DEFAULT]" section that lends its keys to every section, and "%%"
// and "%(name)s" interpolation when a value is read. A file that repeats a section or a key
// within a section, has a line outside any section, or starts with a byte-order mark does not
// parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

struct IniSection {
    std::string name;
    // Keys in lower case with their raw (not interpolated) values, in file order.
    std::vector<std::pair<std::string, std::string>> entries;

    const std::string* find(std::string_view key) const;
    // Sets a raw value, keeping the key's place or appending it.
    void set(std::string_view key, std::string value);
};

class IniDocument {
public:
    // Sections in the order they were read; "[DEFAULT]" is not among them.
    const std::vector<IniSection>& sections() const { return sections_; }
    const IniSection& defaults() const { return defaults_; }

    bool has_section(std::string_view name) const;
    // Whether the section exists and it or "[DEFAULT]" holds the key.
    bool has_option(std::string_view section, std::string_view key) const;
    // The interpolated value; nothing when the section or key is missing or the value holds
    // a "%" that is not "%%" or a resolvable "%(name)s".
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

    IniSection& add_section(std::string_view name);
    IniSection* find_section(std::string_view name);
    const IniSection* find_section(std::string_view name) const;
    IniSection& mutable_defaults() { return defaults_; }

    // The written form: "[DEFAULT]" first when it has keys, then every section; a "[NAME]" line,
    // one "key = value" line per key, an empty line.
    std::string write() const;

private:
    std::vector<IniSection> sections_;
    IniSection defaults_{"DEFAULT", {}};
};

struct IniParseResult {
    std::optional<IniDocument> document;
    std::string error;  // set when the text does not parse
};

// Parses UTF-8 text; `source_name` names the file in error texts.
IniParseResult parse_ini(std::string_view text, std::string_view source_name);

// Checks that a value about to be stored can be read back: every "%" is part of "%%" or of
// "%(name)s". Returns the error text, or nothing when the value is fine.
std::optional<std::string> check_ini_value(std::string_view value);

// Lower-cases ASCII letters, as keys are compared.
std::string ini_key(std::string_view key);

}  // namespace tavrin
