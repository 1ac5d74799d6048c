// Everything the page needs to render, fetched whatever the options: stylesheets with their
// imports, fonts and pictures, scripts, pictures in src, srcset and poster, audio and video,
// icons, and the url() references of style elements and style attributes. Relative and
// absolute references alike, on any host. References are found by parsing each start tag's
// attributes, so only the attribute concerned changes.
#include <algorithm>
#include <optional>

#include "app/paths.h"
#include "web2local/html_tags.h"
#include "web2local/pattern.h"
#include "web2local/text_util.h"
#include "web2local/url.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

// Downloads what a page's start tags need for rendering and writes local references in place of
// the addresses. render_references picks attributes by tag name and marks how each is handled; the
// localize lambda turns one address into a local reference, or into an empty string that leaves it
// as written. The base element is dealt with first, because later addresses resolve against it.
// The main walk only records edits, as offsets into unchanged html, and applies them together at
// the end.
enum class ReferenceKind { file, stylesheet, source_set };

struct Reference {
    // Borrowed from the tag being visited and used only within that tag's callback.
    const HtmlAttribute* attribute;
    ReferenceKind kind;
};

// Splits on HTML's whitespace characters and lowercases, so "Shortcut  ICON" gives "shortcut" and
// "icon"; runs of spaces produce no empty tokens.
std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> found;
    std::string current;
    for (const char c : ascii_lower(text)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            if (!current.empty()) found.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next token
            // is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) found.push_back(std::move(current));
    return found;
}

bool has_token(const std::vector<std::string>& list, std::string_view token) {
    return std::find(list.begin(), list.end(), token) != list.end();
}

// The references of one start tag that rendering needs.
std::vector<Reference> render_references(const HtmlStartTag& tag, std::string_view html) {
    std::vector<Reference> found;
    // Missing attributes and ones without a value, as in a bare src, are skipped, so the caller
    // has a value range to replace.
    const auto add = [&](std::string_view name, ReferenceKind kind) {
        if (const auto* attribute = tag.find(name); attribute != nullptr && attribute->has_value)
            found.push_back({attribute, kind});
    };
    const std::string& name = tag.name;
    if (name == "link") {
        const auto* rel = tag.find("rel");
        const auto relations =
            rel != nullptr ? tokens(attribute_value(html, *rel)) : std::vector<std::string>{};
        // Tested first so that rel="preload stylesheet" counts as a stylesheet and has its imports
        // followed. Relations not named here, such as canonical, keep their address.
        if (has_token(relations, "stylesheet")) {
            add("href", ReferenceKind::stylesheet);
        } else if (has_token(relations, "icon") || has_token(relations, "apple-touch-icon") ||
                   has_token(relations, "mask-icon") || has_token(relations, "preload") ||
                   has_token(relations, "modulepreload")) {
            add("href", ReferenceKind::file);
        }
    } else if (name == "script" || name == "audio" || name == "track" || name == "embed") {
        add("src", ReferenceKind::file);
    } else if (name == "img" || name == "source") {
        add("src", ReferenceKind::file);
        add("srcset", ReferenceKind::source_set);
    } else if (name == "video") {
        add("src", ReferenceKind::file);
        add("poster", ReferenceKind::file);
    } else if (name == "input") {
        // Other input types do not display their src, so only image buttons are considered.
        const auto* type = tag.find("type");
        if (type != nullptr && ascii_lower(attribute_value(html, *type)) == "image")
            add("src", ReferenceKind::file);
    } else if (name == "object") {
        add("data", ReferenceKind::file);
    } else if (name == "image") {
        add("href", ReferenceKind::file);
        add("xlink:href", ReferenceKind::file);
    } else if (name == "body" || name == "table" || name == "td" || name == "th") {
        add("background", ReferenceKind::file);
    }
    return found;
}

}  // namespace

void WebPageProcessor::_localize_page_resources() {
    web2local_log("\n  [资源] 下载页面所需的样式、脚本、图片、字体与音视频...");
    const std::size_t stored_before = _downloaded_urls.size();

    // A <base href> would make the browser resolve the local copies against the web address:
    // the page's references resolve against it here, and the element goes.
    std::optional<std::pair<std::size_t, std::size_t>> base_tag;
    // Only the first base element with an href is used; one without is passed over. The tag is
    // merely noted here, since erasing it during the walk would shift the text being read.
    for_each_start_tag(html, [&](const HtmlStartTag& tag) {
        if (base_tag || tag.name != "base") return;
        const auto* href = tag.find("href");
        if (href == nullptr) return;
        const std::string base = _resolve_url(strip(attribute_value(html, *href)));
        // An address that is not http leaves page_base_ alone, though the element is still
        // removed.
        if (is_http_address(base)) page_base_ = base;
        base_tag = {tag.begin, tag.end};
    });
    if (base_tag) html.erase(base_tag->first, base_tag->second - base_tag->first);

    // One reference: the local reference the page gets, empty when it stays as written.
    const auto localize = [&](std::string_view written, ReferenceKind kind) -> std::string {
        const std::string address(strip(written));
        // Inline data, script addresses and same-page fragments have nothing to download.
        if (address.empty() ||
            starts_with_any(ascii_lower(address), {"data:", "blob:", "#", "javascript:", "about:"}))
            return {};
        const std::string resolved = _resolve_url(address);
        if (resolved.empty()) return {};
        // Absolute file paths are accepted besides web addresses, which lets a page read from disk
        // bring its neighbouring files. Other results, such as a mailto address, stay as written.
        const bool is_local_file = !is_http_address(resolved) && path_from_utf8(resolved).is_absolute();
        if (!is_http_address(resolved) && !is_local_file) return {};
        const std::string name = _download_file(resolved);
        if (name.empty()) return {};
        // The stylesheet's own address is passed along because its relative references resolve
        // against it, not against the page.
        if (kind == ReferenceKind::stylesheet) _localize_css_imports(stored_file(name), resolved);
        return page_reference(name);
    };

    bool inside_hidden_audio = false;
    std::size_t audio_end = std::string::npos;
    TextEdits edits;
    for_each_start_tag(html, [&](const HtmlStartTag& tag) {
        // A view into html, valid because html is not modified until the walk has finished.
        const std::string_view tag_text = std::string_view(html).substr(tag.begin, tag.end - tag.begin);
        // Hidden sound effects are kept only when asked for (the clean-up removes them too).
        if (inside_hidden_audio && (audio_end == std::string::npos || tag.begin > audio_end))
            inside_hidden_audio = false;
        if (tag.name == "audio") {
            inside_hidden_audio = !options.keep_audio && _is_hidden_media_tag(ascii_lower(tag_text));
            // Without a closing tag this is npos, and the hidden state then ends at the next start
            // tag instead of swallowing the rest of the page.
            audio_end = find_caseless(html, "</audio", tag.end);
            if (inside_hidden_audio) return;
        }
        if (inside_hidden_audio && (tag.name == "source" || tag.name == "track")) return;

        TextEdits tag_edits;
        bool changed = false;
        for (const auto& [attribute, kind] : render_references(tag, html)) {
            const std::string value = attribute_value(html, *attribute);
            std::string rewritten;
            if (kind == ReferenceKind::source_set) {
                bool any = false;
                auto candidates = split_source_set(value);
                for (auto& candidate : candidates) {
                    std::string local = localize(candidate.address, ReferenceKind::file);
                    // A candidate that could not be stored keeps its address while the others
                    // change; if none was stored, the whole srcset stays as it is.
                    if (local.empty()) continue;
                    candidate.address = std::move(local);
                    any = true;
                }
                if (!any) continue;
                rewritten = join_source_set(candidates);
            } else {
                rewritten = localize(value, kind);
                if (rewritten.empty()) continue;
            }
            // An unquoted value is written back in double quotes.
            std::string text =
                escape_attribute_value(rewritten, attribute->quote == 0 ? '"' : attribute->quote);
            if (attribute->quote == 0) text = "\"" + text + "\"";
            // Offsets are made relative to the tag, because tag_edits is applied to tag_text
            // alone: a value at 1045 in a tag starting at 1000 begins at 45.
            tag_edits.replace(attribute->value_begin - tag.begin, attribute->value_end - tag.begin,
                              std::move(text));
            changed = true;
        }
        if (const auto* style = tag.find("style"); style != nullptr && style->has_value) {
            std::string value = attribute_value(html, *style);
            if (ascii_lower(value).find("url(") != std::string::npos ||
                ascii_lower(value).find("@import") != std::string::npos) {
                // Rewrites value in place and returns whether anything changed; unchanged styles
                // are not written back.
                if (_localize_stylesheet_text(value, {}, path_from_utf8(page_folder_))) {
                    const char quote = style->quote == 0 ? '"' : style->quote;
                    std::string text = escape_attribute_value(value, quote);
                    if (style->quote == 0) text = "\"" + text + "\"";
                    tag_edits.replace(style->value_begin - tag.begin, style->value_end - tag.begin,
                                      std::move(text));
                    changed = true;
                }
            }
        }
        if (tag.name == "style") {
            // The content lies between this tag's end and the closing tag, so its edit cannot
            // overlap the one for the start tag. An unclosed style element is left alone.
            const auto close = find_caseless(html, "</style", tag.end);
            if (close != std::string::npos) {
                std::string content = html.substr(tag.end, close - tag.end);
                if (_localize_stylesheet_text(content, {}, path_from_utf8(page_folder_)))
                    edits.replace(tag.end, close, std::move(content));
            }
        }
        if (!changed) return;
        std::string rebuilt = tag_edits.apply(tag_text);
        // An integrity hash covers the original bytes, and a browser would reject a local
        // stylesheet whose references were rewritten. Tags without a changed attribute keep
        // theirs.
        edits.replace(tag.begin, tag.end, without_integrity_attributes(rebuilt));
    });
    html = edits.apply(html);
    // The difference from the count taken at the start leaves out files stored by earlier stages.
    web2local_log("  [资源] 页面所需资源已本地化，本阶段新存 " +
                  std::to_string(_downloaded_urls.size() - stored_before) + " 个文件");
}

}  // namespace tavrin::web2local
