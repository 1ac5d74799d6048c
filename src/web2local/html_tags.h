// A start-tag scanner for the localizer: finds the start tags of a page and splits each into
// its attributes by the HTML tokenizer's rules (names, unquoted, single- and double-quoted
// values), with the byte positions of every part, so that a stage can change or remove one
// attribute without touching the text of any other. Comments and the contents of raw-text
// elements (script, style, textarea, title) are skipped, so markup written inside them is
// never taken for a tag.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::web2local {

struct HtmlAttribute {
    std::string name;       // lower-cased
    std::size_t begin = 0;  // first byte of the name
    std::size_t end = 0;    // one past the value (or the name when there is no value)
    bool has_value = false;
    char quote = 0;  // '"', '\'' or 0 for an unquoted value
    std::size_t value_begin = 0;
    std::size_t value_end = 0;

    std::string_view raw_value(std::string_view html) const {
        return has_value ? html.substr(value_begin, value_end - value_begin) : std::string_view{};
    }
};

struct HtmlStartTag {
    std::string name;       // lower-cased
    std::size_t begin = 0;  // the "<"
    std::size_t end = 0;    // one past the ">"
    std::vector<HtmlAttribute> attributes;

    const HtmlAttribute* find(std::string_view attribute_name) const;
};

// The start tag that begins at `begin` (a "<" followed by a letter), or nothing.
std::optional<HtmlStartTag> parse_start_tag(std::string_view html, std::size_t begin);

// Calls `visit` with every start tag of the page, in order, one at a time: a page of a million
// tags is never held as a list of them beside its text.
void for_each_start_tag(std::string_view html, const std::function<void(const HtmlStartTag&)>& visit);
// Every start tag of the page, in order (for small texts).
std::vector<HtmlStartTag> scan_start_tags(std::string_view html);

// The attribute's value as the browser reads it (character references decoded).
std::string attribute_value(std::string_view html, const HtmlAttribute& attribute);

// A value written back into an attribute of the given quote kind.
std::string escape_attribute_value(std::string_view value, char quote);

// Edits to a text, applied together from the last to the first so that earlier positions stay
// valid. Edits must not overlap.
class TextEdits {
  public:
    void replace(std::size_t begin, std::size_t end, std::string text);
    bool empty() const { return edits_.empty(); }
    std::string apply(std::string_view text) const;

  private:
    struct Edit {
        std::size_t begin;
        std::size_t end;
        std::string text;
    };
    std::vector<Edit> edits_;
};

// The candidates of a srcset: each address with the descriptor that follows it.
struct SourceCandidate {
    std::string address;
    std::string descriptor;
};
std::vector<SourceCandidate> split_source_set(std::string_view value);
// The candidates written back, separated by ", ".
std::string join_source_set(const std::vector<SourceCandidate>& candidates);

// The tag's text without its integrity and crossorigin attributes (a local copy cannot carry
// the original's hash or fetch mode); every other attribute is kept byte for byte.
std::string without_integrity_attributes(std::string_view tag_text);

}  // namespace tavrin::web2local
