/*
 * Finds start tags in HTML by byte position and changes attributes without rebuilding the tags
 * around them. for_each_start_tag walks the page and hands each `<` outside comments and raw text
 * to parse_start_tag, which records offsets instead of copying values. Those offsets belong to the
 * exact text that was parsed, so attribute_value and TextEdits need that same text. The srcset
 * functions work separately, on a value already taken out of its attribute.
 */
#include "web2local/html_tags.h"

#include <algorithm>

#include "web2local/html_entities.h"
#include "web2local/text_util.h"

namespace tavrin::web2local {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view RAW_TEXT_ELEMENTS[] = {"script", "style", "textarea", "title"};

}  // namespace

// Returns the first match when a name is repeated, and expects attribute_name in lower case
// because stored names are. The pointer goes into this tag's vector and lasts no longer than it.
const HtmlAttribute* HtmlStartTag::find(std::string_view attribute_name) const {
    for (const auto& attribute : attributes) {
        if (attribute.name == attribute_name) return &attribute;
    }
    return nullptr;
}

// Returns nothing if the text ends before the closing `>`, even inside a quoted value. In `<a
// href="x">` parsed from 0, the attribute begins at 3, its value spans 9 to 10, its end is 11 and
// the tag's end is 12.
std::optional<HtmlStartTag> parse_start_tag(std::string_view html, std::size_t begin) {
    if (begin + 1 >= html.size() || html[begin] != '<' || !is_letter(html[begin + 1])) return std::nullopt;
    HtmlStartTag tag;
    tag.begin = begin;
    std::size_t index = begin + 1;
    while (index < html.size() && !is_space(html[index]) && html[index] != '/' && html[index] != '>')
        tag.name += lower(html[index++]);
    while (index < html.size()) {
        while (index < html.size() && (is_space(html[index]) || html[index] == '/')) ++index;
        if (index >= html.size()) return std::nullopt;
        if (html[index] == '>') {
            tag.end = index + 1;
            return tag;
        }
        HtmlAttribute attribute;
        attribute.begin = index;
        // A name runs to whitespace, "/", ">" or "=" (an "=" first in the name belongs to it).
        do {
            attribute.name += lower(html[index++]);
        } while (index < html.size() && !is_space(html[index]) && html[index] != '/' && html[index] != '>' &&
                 html[index] != '=');
        attribute.end = index;
        // A second cursor looks past whitespace for an `=`. If there is none, index and
        // attribute.end stay at the end of the name, so the whitespace is not counted as part of a
        // valueless attribute.
        std::size_t look = index;
        while (look < html.size() && is_space(html[look])) ++look;
        if (look < html.size() && html[look] == '=') {
            ++look;
            while (look < html.size() && is_space(html[look])) ++look;
            if (look >= html.size()) return std::nullopt;
            attribute.has_value = true;
            if (html[look] == '"' || html[look] == '\'') {
                attribute.quote = html[look];
                const auto close = html.find(attribute.quote, look + 1);
                if (close == std::string_view::npos) return std::nullopt;
                attribute.value_begin = look + 1;
                attribute.value_end = close;
                index = close + 1;
            } else {
                // A `/` does not end an unquoted value, so `<a href=/x/>` has the value `/x/`. `<a
                // href=>` gets an empty value with has_value set.
                attribute.value_begin = look;
                while (look < html.size() && !is_space(html[look]) && html[look] != '>') ++look;
                attribute.value_end = look;
                index = look;
            }
            attribute.end = index;
        }
        tag.attributes.push_back(std::move(attribute));
    }
    return std::nullopt;
}

void for_each_start_tag(std::string_view html, const std::function<void(const HtmlStartTag&)>& visit) {
    std::size_t index = 0;
    while ((index = html.find('<', index)) != std::string_view::npos) {
        if (html.substr(index, 4) == "<!--") {
            const auto close = html.find("-->", index + 4);
            if (close == std::string_view::npos) break;
            index = close + 3;
            continue;
        }
        auto tag = parse_start_tag(html, index);
        // End tags and stray `<` characters land here; moving one byte on lets a real tag later in
        // the same text still be found.
        if (!tag) {
            ++index;
            continue;
        }
        index = tag->end;
        const bool raw = std::find(std::begin(RAW_TEXT_ELEMENTS), std::end(RAW_TEXT_ELEMENTS), tag->name) !=
                         std::end(RAW_TEXT_ELEMENTS);
        if (raw) {
            // The search resumes at the element's end tag, which then fails to parse as a start
            // tag and is stepped over. Without an end tag, the rest of the page counts as raw
            // text.
            const auto close = find_caseless(html, "</" + tag->name, index);
            index = close == std::string_view::npos ? html.size() : close;
        }
        visit(*tag);
    }
}

std::vector<HtmlStartTag> scan_start_tags(std::string_view html) {
    std::vector<HtmlStartTag> tags;
    for_each_start_tag(html, [&](const HtmlStartTag& tag) { tags.push_back(tag); });
    return tags;
}

std::string attribute_value(std::string_view html, const HtmlAttribute& attribute) {
    return unescape_html(attribute.raw_value(html));
}

std::string escape_attribute_value(std::string_view value, char quote) {
    std::string escaped;
    for (const char c : value) {
        if (c == '&') {
            escaped += "&amp;";
        } else if (c == '"' && quote != '\'') {
            escaped += "&quot;";
        } else if (c == '\'' && quote == '\'') {
            escaped += "&#39;";
        } else if (quote == 0 && (is_space(c) || c == '>')) {
            // Whitespace and `>` would end an unquoted value, so they become numeric references: a
            // space is written as `&#32;`.
            escaped += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Positions refer to the original text, whatever edits were added before. An empty text deletes
// the range; begin equal to end inserts.
void TextEdits::replace(std::size_t begin, std::size_t end, std::string text) {
    edits_.push_back({begin, end, std::move(text)});
}

std::string TextEdits::apply(std::string_view text) const {
    // The edits in text order, by pointer: a page's many edits are not copied again.
    std::vector<const Edit*> ordered;
    ordered.reserve(edits_.size());
    std::size_t added = 0;
    for (const auto& edit : edits_) {
        ordered.push_back(&edit);
        added += edit.text.size();
    }
    // Stability keeps edits with the same begin in the order they were added, which decides which
    // one wins or comes first.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Edit* a, const Edit* b) { return a->begin < b->begin; });
    std::string result;
    result.reserve(text.size() + added);
    std::size_t position = 0;
    for (const auto* edit_pointer : ordered) {
        const Edit& edit = *edit_pointer;
        // With `abcdef` and the edits (1, 3, `X`) and (2, 4, `Y`), position is 3 after the first,
        // so the second is skipped and the result is `aXdef`.
        if (edit.begin < position) continue;  // overlapping: the earlier edit wins
        result.append(text.substr(position, edit.begin - position));
        result += edit.text;
        position = edit.end;
    }
    result.append(text.substr(position));
    return result;
}

std::vector<SourceCandidate> split_source_set(std::string_view value) {
    std::vector<SourceCandidate> candidates;
    std::size_t index = 0;
    while (index < value.size()) {
        while (index < value.size() && (is_space(value[index]) || value[index] == ',')) ++index;
        if (index >= value.size()) break;
        const std::size_t start = index;
        while (index < value.size() && !is_space(value[index])) ++index;
        std::string address(value.substr(start, index - start));
        std::string descriptor;
        // An address runs to whitespace, so commas inside it are kept, as in a data: URL. A
        // trailing comma ends the candidate without a descriptor: `a.png, b.png 2x` gives `a.png`
        // alone, then `b.png` with `2x`.
        if (address.ends_with(',')) {
            while (address.ends_with(',')) address.pop_back();
        } else {
            const std::size_t descriptor_start = index;
            // A descriptor runs to the next comma outside parentheses.
            int depth = 0;
            while (index < value.size() && (depth > 0 || value[index] != ',')) {
                if (value[index] == '(') ++depth;
                if (value[index] == ')' && depth > 0) --depth;
                ++index;
            }
            descriptor = std::string(strip(value.substr(descriptor_start, index - descriptor_start)));
        }
        candidates.push_back({std::move(address), std::move(descriptor)});
    }
    return candidates;
}

std::string join_source_set(const std::vector<SourceCandidate>& candidates) {
    std::string text;
    for (const auto& candidate : candidates) {
        // The space after the comma is needed: split_source_set would read `a.png,b.png` as one
        // address.
        if (!text.empty()) text += ", ";
        text += candidate.address;
        if (!candidate.descriptor.empty()) text += " " + candidate.descriptor;
    }
    return text;
}

std::string without_integrity_attributes(std::string_view tag_text) {
    const auto tag = parse_start_tag(tag_text, 0);
    if (!tag) return std::string(tag_text);
    TextEdits edits;
    for (const auto& attribute : tag->attributes) {
        if (attribute.name != "integrity" && attribute.name != "crossorigin") continue;
        // The attribute goes with the whitespace before it.
        std::size_t from = attribute.begin;
        while (from > 0 && is_space(tag_text[from - 1])) --from;
        // Neighbouring removals touch but do not overlap, since the next range starts no earlier
        // than this end, so apply carries out both.
        edits.replace(from, attribute.end, "");
    }
    return edits.apply(tag_text);
}

}  // namespace tavrin::web2local
