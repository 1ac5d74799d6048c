// Single-file output: every local file the finished page refers to is put inside the page,
// so that one HTML file can be sent to students by any channel. Stylesheets become style
// elements with their imports resolved, scripts become script elements, and pictures, fonts,
// audio and video become data: addresses (also inside stylesheets).

#include <algorithm>
#include <cstdlib>

#include "app/file_util.h"
#include "app/paths.h"
#include "base/base64.h"
#include "base/percent_coding.h"
#include "base/utf8.h"
#include "web2local/html_tags.h"
#include "web2local/pattern.h"
#include "web2local/text_util.h"
#include "web2local/url.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

constexpr int MAX_IMPORT_DEPTH = 16;

std::string media_type(const std::filesystem::path& file) {
    static const std::pair<std::string_view, std::string_view> TYPES[] = {
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".bmp", "image/bmp"},
        {".avif", "image/avif"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},
        {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},
        {".flac", "audio/flac"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".vtt", "text/vtt"},
        {".css", "text/css;charset=utf-8"},
        {".js", "text/javascript;charset=utf-8"},
        {".mjs", "text/javascript;charset=utf-8"},
        {".json", "application/json"},
    };
    const std::string extension = ascii_lower(path_to_utf8(file.extension()));
    for (const auto& [known, type] : TYPES) {
        if (extension == known) return std::string(type);
    }
    return "application/octet-stream";
}

std::string data_address(const std::filesystem::path& file, std::string_view bytes) {
    return "data:" + media_type(file) + ";base64," + base64_encode(bytes);
}

// Text placed inside a raw-text element must not close it early: every "</element" (any case)
// becomes "<\/element".
std::string guard_closing_tag(std::string_view text, std::string_view element) {
    const auto closes_here = [&](std::size_t position) {
        if (position + 2 + element.size() > text.size() || text[position + 1] != '/') return false;
        for (std::size_t index = 0; index < element.size(); ++index) {
            const char c = text[position + 2 + index];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != element[index]) return false;
        }
        return true;
    };
    std::string guarded;
    guarded.reserve(text.size());
    for (std::size_t position = 0; position < text.size(); ++position) {
        guarded += text[position];
        if (text[position] == '<' && closes_here(position)) guarded += '\\';
    }
    return guarded;
}

class Inliner {
  public:
    explicit Inliner(std::filesystem::path root) : root_(std::move(root)) {}

    // The local file a reference written in `folder` names, or nothing (a web address, a
    // data: address, a file outside the output folder or one that does not exist).
    std::optional<std::filesystem::path> local_file(const std::filesystem::path& folder,
                                                    std::string_view written) const {
        std::string reference(strip(written));
        if (reference.empty() || reference.find(':') != std::string::npos || reference.starts_with("//") ||
            reference.starts_with("#"))
            return std::nullopt;
        if (const auto end = reference.find_first_of("?#"); end != std::string::npos) reference.erase(end);
        const auto file = (folder / path_from_utf8(percent_decode(reference))).lexically_normal();
        std::error_code error;
        if (!is_within(root_, file) || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
        return file;
    }

    std::optional<std::string> data_for(const std::filesystem::path& folder, std::string_view written) const {
        const auto file = local_file(folder, written);
        if (!file) return std::nullopt;
        const auto bytes = read_file_text(*file);
        if (!bytes) return std::nullopt;
        return data_address(*file, *bytes);
    }

    // A stylesheet's text with its imports and url() references as data: addresses. An import
    // stays an import (of a data: address) so that its media query, layer() and supports()
    // keep their meaning.
    std::string stylesheet(std::string text, const std::filesystem::path& folder, int depth) const {
        try {
            return stylesheet_reference_pattern().replace_all(text, [&](const PatternMatch& match) {
                const std::string whole(match.group(text, 0));
                if (match.has(1) || match.has(2)) {
                    const auto file = local_file(folder, match.group(text, match.has(1) ? 1 : 2));
                    if (!file || depth >= MAX_IMPORT_DEPTH) return whole;
                    const auto bytes = read_file_text(*file);
                    if (!bytes) return whole;
                    const std::string inner =
                        stylesheet(replace_invalid_utf8(*bytes), file->parent_path(), depth + 1);
                    return "@import url(\"" + data_address(*file, inner) + "\")" +
                           std::string(match.group(text, 3)) + ";";
                }
                const auto data = data_for(folder, match.group(text, 4));
                return data ? "url(\"" + *data + "\")" : whole;
            });
        } catch (const PatternLimitError&) {
            return text;
        }
    }

  private:
    std::filesystem::path root_;
};

}  // namespace

void WebPageProcessor::_inline_into_single_file() {
    std::error_code error;
    const auto root = std::filesystem::absolute(output_dir, error).lexically_normal();
    const Inliner inliner(root);
    const auto page_root = root;
    TextEdits edits;
    std::size_t inlined = 0;
    for_each_start_tag(html, [&](const HtmlStartTag& tag) {
        if (tag.name == "link") {
            const auto* rel = tag.find("rel");
            const auto* href = tag.find("href");
            if (rel == nullptr || href == nullptr) return;
            std::string relations(" ");
            relations += ascii_lower(attribute_value(html, *rel));
            relations += ' ';
            if (relations.find(" stylesheet ") != std::string::npos) {
                const auto file = inliner.local_file(page_root, attribute_value(html, *href));
                if (!file) return;
                const auto bytes = read_file_text(*file);
                if (!bytes) return;
                // The link stays a link, in its place, with every attribute that scripts and
                // the browser look at (id, title, media, disabled, an alternate relation); only
                // its address becomes the stylesheet itself.
                const std::string sheet =
                    inliner.stylesheet(replace_invalid_utf8(*bytes), file->parent_path(), 0);
                std::string element = "<link";
                for (const auto& attribute : tag.attributes) {
                    if (attribute.name == "href" || attribute.name == "integrity" ||
                        attribute.name == "crossorigin")
                        continue;
                    element += " " + html.substr(attribute.begin, attribute.end - attribute.begin);
                }
                element += " href=\"" + data_address(*file, sheet) + "\">";
                edits.replace(tag.begin, tag.end, std::move(element));
                ++inlined;
                return;
            }
        }
        if (tag.name == "script") {
            const auto* src = tag.find("src");
            if (src == nullptr) return;
            const auto file = inliner.local_file(root, attribute_value(html, *src));
            if (!file) return;
            const auto bytes = read_file_text(*file);
            const auto close = find_caseless(html, "</script", tag.end);
            const auto close_end = close == std::string::npos ? std::string::npos : html.find('>', close);
            if (!bytes || close_end == std::string::npos) return;
            // A deferred or asynchronous script keeps its timing as a data: address; any other
            // script runs in place, as it did from its file.
            if (tag.find("defer") != nullptr || tag.find("async") != nullptr) {
                edits.replace(src->value_begin, src->value_end, data_address(*file, *bytes));
                ++inlined;
                return;
            }
            std::string start = "<script";
            for (const auto& attribute : tag.attributes) {
                if (attribute.name == "src" || attribute.name == "integrity" ||
                    attribute.name == "crossorigin")
                    continue;
                start += " " + html.substr(attribute.begin, attribute.end - attribute.begin);
            }
            edits.replace(tag.begin, close_end + 1,
                          start + ">" + guard_closing_tag(*bytes, "script") + "</script>");
            ++inlined;
            return;
        }
        if (tag.name == "style") {
            const auto close = find_caseless(html, "</style", tag.end);
            if (close == std::string::npos) return;
            std::string content = html.substr(tag.end, close - tag.end);
            std::string replaced = inliner.stylesheet(content, root, 0);
            if (replaced != content)
                edits.replace(tag.end, close, guard_closing_tag(std::move(replaced), "style"));
            return;
        }
        // Attributes that name files: pictures, media, icons and the style attribute.
        TextEdits tag_edits;
        bool changed = false;
        for (const auto& attribute : tag.attributes) {
            if (!attribute.has_value) continue;
            const std::string& name = attribute.name;
            const std::string value = attribute_value(html, attribute);
            std::string rewritten;
            if (name == "src" || name == "poster" || name == "href" || name == "xlink:href" ||
                name == "background" || (name == "data" && tag.name == "object")) {
                if (name == "href" && tag.name != "link" && tag.name != "image") continue;
                const auto data = inliner.data_for(root, value);
                if (!data) continue;
                rewritten = *data;
            } else if (name == "srcset") {
                // One candidate is kept: a browser prefers a candidate it already holds, and
                // every data: address counts as held, so with several it would take any of them.
                // The 1x (lowest density) candidate renders as the page does on a common
                // screen; of width candidates the widest keeps the picture sharp.
                const auto candidates = split_source_set(value);
                if (candidates.empty()) continue;
                const auto measure = [](const SourceCandidate& candidate) {
                    const std::string& descriptor = candidate.descriptor;
                    if (descriptor.ends_with("w")) return -std::atof(descriptor.c_str());
                    if (descriptor.ends_with("x")) return std::atof(descriptor.c_str());
                    return 1.0;
                };
                const auto chosen =
                    *std::min_element(candidates.begin(), candidates.end(),
                                      [&](const SourceCandidate& a, const SourceCandidate& b) {
                                          return measure(a) < measure(b);
                                      });
                const auto data = inliner.data_for(root, chosen.address);
                if (!data) continue;
                rewritten = *data + (chosen.descriptor.empty() ? "" : " " + chosen.descriptor);
            } else if (name == "style") {
                rewritten = inliner.stylesheet(value, root, 0);
                if (rewritten == value) continue;
            } else {
                continue;
            }
            std::string text =
                escape_attribute_value(rewritten, attribute.quote == 0 ? '"' : attribute.quote);
            if (attribute.quote == 0) text = "\"" + text + "\"";
            tag_edits.replace(attribute.value_begin - tag.begin, attribute.value_end - tag.begin,
                              std::move(text));
            changed = true;
        }
        if (!changed) return;
        const std::string_view tag_text = std::string_view(html).substr(tag.begin, tag.end - tag.begin);
        edits.replace(tag.begin, tag.end, tag_edits.apply(tag_text));
        ++inlined;
    });
    html = edits.apply(html);
    web2local_log("  [单文件] 已将 " + std::to_string(inlined) + " 处引用内嵌到页面中");
    // Files that scripts load by path at run time cannot travel inside the page.
    if (!preserved_addresses_.empty()) {
        web2local_log("  [单文件] ⚠️ " + std::to_string(preserved_addresses_.size()) +
                      " 个运行时加载的文件无法内嵌，单文件离线时这些功能不可用");
    }
}

}  // namespace tavrin::web2local
