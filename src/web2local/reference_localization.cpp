// Rewriting the references of the page and of its stylesheets to local copies, and swapping
// known script addresses for public copies of the same libraries.
#include <algorithm>
#include <fstream>
#include <functional>

#include "app/file_util.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "web2local/html_tags.h"
#include "web2local/pattern.h"
#include "web2local/text_util.h"
#include "web2local/url.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

// Known script files on one site's content host and the public copies of the same libraries.
constexpr std::string_view CDN_SOURCE_HOST = "lf-cdn.docs-workflow.com";
// _replace_cdn joins the host, this path and a file name without adding separators, so the path
// must begin and end with a slash.
constexpr std::string_view CDN_SOURCE_PATH = "/pub-dizi-re-ruvoru/workflow/file/document/";
constexpr std::string_view CDN_PUBLIC_HOST = "cdnjs.cloudflare.com";

// One exact swap. file_name is the last segment of the source address, and public_path starts with
// a slash because it is appended directly to CDN_PUBLIC_HOST.
struct CdnEntry {
    std::string_view file_name;
    std::string_view public_path;
};
constexpr CdnEntry CDN_MAP[] = {
    {"Wmw4RouDJcyVTzBs55zhfc.js", "/ajax/libs/animejs/3.2.1/anime.min.js"},
    {"d9a9go8cVt2TebwADTbx3C.js", "/ajax/libs/p5.js/1.4.0/p5.min.js"},
};

// Bounds how deeply stylesheets that import one another are followed. The first stylesheet enters
// at depth 0 and the 32nd at depth 31. A 33rd in the chain enters at 32, so it stays stored but
// its own references are left as they are.
constexpr int MAX_STYLESHEET_DEPTH = 32;

// The reference goes between double quotes unescaped here. That relies on reference_from, which
// percent-encodes quotes, parentheses and backslashes, so the text cannot end the url() early.
std::string stylesheet_url(std::string_view reference) { return "url(\"" + std::string(reference) + "\")"; }
// An import keeps its conditions (media queries, layer, supports) after the address.
std::string stylesheet_import(std::string_view reference, std::string_view conditions) {
    // The conditions come from the pattern with their leading space but without the semicolon, so
    // only the semicolon is added. An import of "a.css" with " screen" becomes @import url("...")
    // screen;
    return "@import url(\"" + std::string(reference) + "\")" + std::string(conditions) + ";";
}

bool starts_with_skipped(std::string_view address, bool with_javascript) {
    if (with_javascript) return starts_with_any(address, {"data:", "blob:", "#", "javascript:"});
    return starts_with_any(address, {"data:", "blob:", "#"});
}

}  // namespace

// Works by exact text search, not by parsing tags: only a double-quoted https src with precisely
// this host, path and file name is swapped. A query after the file name or single quotes leave the
// script as it was.
void WebPageProcessor::_replace_cdn() {
    std::size_t replaced = 0;
    for (const auto& entry : CDN_MAP) {
        const std::string source = "src=\"https://" + std::string(CDN_SOURCE_HOST) +
                                   std::string(CDN_SOURCE_PATH) + std::string(entry.file_name) + "\"";
        if (html.find(source) == std::string::npos) continue;
        const std::string target =
            "src=\"https://" + std::string(CDN_PUBLIC_HOST) + std::string(entry.public_path) + "\"";
        html = replace_all_text(html, source, target);
        // Counts the table entries that were found, not the occurrences. A script referenced twice
        // is replaced in both places by replace_all_text but counts once.
        ++replaced;
        web2local_log("  [CDN] 替换 " + std::string(entry.file_name) + " → " +
                      std::string(last_segment(entry.public_path)));
    }
    if (replaced == 0) web2local_log("  [CDN] 无需替换（或未找到匹配）");
}

// Blocks are rewritten in place. The empty origin makes _resolve_url fall back to the page's own
// base, since an inline block has no address of its own.
void WebPageProcessor::_localize_inline_css_urls() {
    if (css_blocks.empty()) return;
    // The combined blocks are written to data/style.css.
    for (auto& block : css_blocks) _localize_stylesheet_text(block, {}, path_from_utf8(data_dir));
    web2local_log("  [CSS] 本地化内联CSS中的 " + std::to_string(css_blocks.size()) + " 个样式块");
}

// Groups 1 and 2 hold an import's address in the url() and the plain string form, group 3 its
// conditions, and group 4 the address of an ordinary url(). The import branch must come first, or
// the url() inside an import would match alone and the import would not be recognised as one.
const Pattern& stylesheet_reference_pattern() {
    // Every import form: a string or url(), followed by media queries, layer() or supports().
    static const Pattern pattern(
        R"(@import\s+(?:url\(\s*["']?([^"')]+?)["']?\s*\)|["']([^"']+)["'])([^;]*);|url\(\s*["']?([^"')]+?)["']?\s*\))",
        PATTERN_CASELESS);
    return pattern;
}

// Turns a stored name, which is relative to the output folder, into a reference that works from a
// file lying in folder. With folder "data/a.org/css", the name "data/a.org/img/bg 1.png" gives
// "../img/bg%201.png". The calculation is purely lexical and does not touch the disk.
std::string WebPageProcessor::reference_from(const std::filesystem::path& folder,
                                             std::string_view stored_name) {
    std::string relative(stored_name);
    while (relative.starts_with("./")) relative.erase(0, 2);
    const auto target = path_from_utf8(relative);
    // An empty folder or "." means the referring file lies in the output folder itself, so the
    // stored name is already the right relative path.
    if (folder.empty() || folder == ".") return encode_reference_path(target.generic_string());
    return encode_reference_path(target.lexically_relative(folder).generic_string());
}

// Replaces content with a version whose references point to stored copies and tells whether any
// reference was rewritten. Origin is the address the stylesheet came from, used to resolve its
// relative references; folder is where the stylesheet lies below the output folder, used to write
// the new ones.
bool WebPageProcessor::_localize_stylesheet_text(std::string& content, const std::string& origin,
                                                 const std::filesystem::path& folder) {
    bool changed = false;
    guarded("stylesheet references", [&] {
        // The callback reads its groups from content while the search is still running. This holds
        // because content is assigned only after replace_all has returned the finished text.
        content = stylesheet_reference_pattern().replace_all(content, [&](const PatternMatch& match) {
            const std::string whole(match.group(content, 0));
            const bool is_import = match.has(1) || match.has(2);
            const std::string address(strip(match.group(content, match.has(1) ? 1 : (match.has(2) ? 2 : 4))));
            if (starts_with_any(address, {"data:", "blob:", "#", "javascript:"})) return whole;
            const std::string resolved = _resolve_url(address, origin);
            if (resolved.empty()) return whole;
            // _resolve_url hands back the bare reference when it finds no file on disk. Only an
            // absolute path therefore stands for a local file, and a leftover relative one keeps
            // its original text.
            const bool is_local_file = !is_http_address(resolved) && path_from_utf8(resolved).is_absolute();
            if (!is_http_address(resolved) && !is_local_file) return whole;
            const std::string name = _download_file(resolved);
            if (name.empty()) return whole;
            // An imported stylesheet has references of its own, so its stored copy is rewritten
            // too, with its own address as the origin. This recurses through
            // _localize_css_imports, while a plain url() target such as a font or picture is only
            // downloaded.
            if (is_import) _localize_css_imports(stored_file(name), resolved);
            changed = true;
            const std::string reference = reference_from(folder, name);
            return is_import ? stylesheet_import(reference, match.group(content, 3))
                             : stylesheet_url(reference);
        });
    });
    return changed;
}

// Runs the stages one after another on the same html. Scripts and stylesheets come before the
// image stage, whose link pass matches only absolute http addresses and so passes over stylesheet
// links that already have a relative local reference.
void WebPageProcessor::_localize_external_resources() {
    const std::string line_rule(40, '=');
    web2local_log("\n  " + line_rule);
    web2local_log("  开始下载外部资源...");
    web2local_log("  " + line_rule);
    _ensure_data_dir();
    _localize_external_scripts();
    _localize_external_styles();
    _localize_external_images();
    _localize_external_media();
    // The number is that of all addresses recorded so far in the conversion, including files
    // fetched for stylesheets, and not just those of the four stages above.
    web2local_log("  [本地化] 完成，共下载 " + std::to_string(_downloaded_urls.size()) + " 个文件 → data/");
}

namespace {

// A replacement that notes whether it changed anything, so that a stage can tell without a
// copy of the whole page from before it.
std::function<std::string(const PatternMatch&)> noting_changes(
    bool& changed, const std::string& subject, std::function<std::string(const PatternMatch&)> rewrite) {
    // Changed and subject are captured by reference, so both must outlive the returned function.
    // Subject must also stay unmodified during the search, because the match offsets are taken
    // against it.
    return [&changed, &subject, rewrite = std::move(rewrite)](const PatternMatch& match) {
        std::string text = rewrite(match);
        if (text != match.group(subject, 0)) changed = true;
        return text;
    };
}

}  // namespace

// Handles scripts whose element is empty apart from white space, then those written with a closing
// slash. When an address is skipped, does not resolve or cannot be stored, the callback returns
// the matched text itself, so the online reference stays in the page.
void WebPageProcessor::_localize_external_scripts() {
    static const Pattern paired(R"re(<script\s+([^>]*?)src="([^"]+)"([^>]*)>\s*</script>)re",
                                PATTERN_CASELESS | PATTERN_DOTALL);
    static const Pattern self_closing(R"re(<script\s+([^>]*?)src="([^"]+)"([^>]*)\s*/>)re", PATTERN_CASELESS);
    bool changed = false;
    for (const Pattern* pattern : {&paired, &self_closing}) {
        guarded("external scripts", [&] {
            html = pattern->replace_all(
                html, noting_changes(changed, html, [&](const PatternMatch& match) -> std::string {
                    const std::string whole(match.group(html, 0));
                    const std::string address(match.group(html, 2));
                    if (starts_with_skipped(address, false)) return whole;
                    const std::string resolved = _resolve_url(address);
                    if (resolved.empty()) return whole;
                    const std::string name = _download_file(resolved);
                    if (name.empty()) return whole;
                    // Both forms are written back with an explicit end tag, since HTML does not
                    // treat a slash in a script start tag as closing the element. The integrity
                    // attributes go because _download_file may store the script in another
                    // encoding, and then a hash of the online bytes would no longer fit.
                    return without_integrity_attributes("<script " + std::string(match.group(html, 1)) +
                                                        "src=\"" + page_reference(name) + "\"" +
                                                        std::string(match.group(html, 3)) + "></script>");
                }));
        });
    }
    if (changed) web2local_log("  [本地化] 外部 JS 引用已替换为本地路径");
}

void WebPageProcessor::_localize_external_styles() {
    static const Pattern link(R"re(<link\s+([^>]*?)href="([^"]+)"([^>]*?)>)re", PATTERN_CASELESS);
    bool changed = false;
    guarded("external stylesheets", [&] {
        html = link.replace_all(
            html, noting_changes(changed, html, [&](const PatternMatch& match) -> std::string {
                const std::string whole(match.group(html, 0));
                const std::string address(match.group(html, 2));
                if (starts_with_skipped(address, false)) return whole;
                // A link counts as a stylesheet if the word occurs anywhere in its tag or if its
                // address ends in ".css". Thus "a.css?v=2" needs the word in the tag, because the
                // query hides the extension from the second test.
                if (ascii_lower(whole).find("stylesheet") == std::string::npos &&
                    !ascii_lower(address).ends_with(".css")) {
                    return whole;
                }
                const std::string resolved = _resolve_url(address);
                if (resolved.empty()) return whole;
                const std::string name = _download_file(resolved);
                if (name.empty()) return whole;
                // The origin passed on is the online or disk address, not the stored file.
                // References inside the stylesheet were written relative to where it came from and
                // would resolve wrongly from its new place.
                _localize_css_imports(stored_file(name), resolved);
                return without_integrity_attributes("<link " + std::string(match.group(html, 1)) + "href=\"" +
                                                    page_reference(name) + "\"" +
                                                    std::string(match.group(html, 3)) + ">");
            }));
    });
    if (changed) web2local_log("  [本地化] 外部 CSS 引用已替换为本地路径");
}

// Asks and marks in one step: the first call for a file returns false and records it, later calls
// return true. The path is made absolute and normalised first, so different spellings of one file
// share a key.
bool WebPageProcessor::stylesheet_rewritten(const std::filesystem::path& stylesheet) {
    const auto key = std::filesystem::absolute(stylesheet).lexically_normal();
    return !rewritten_stylesheets_.insert(key).second;
}

void WebPageProcessor::_localize_css_imports(const std::filesystem::path& stylesheet,
                                             const std::string& origin) {
    // Marking the file before reading it ends import cycles. If a.css imports b.css and b.css
    // imports a.css, the second visit to a.css stops here, while the import in b.css still gets
    // its local reference.
    if (stylesheet_rewritten(stylesheet)) return;
    if (stylesheet_depth_ >= MAX_STYLESHEET_DEPTH) return;
    const std::string file_name = path_to_utf8(stylesheet.filename());
    const auto bytes = read_file_text(stylesheet);
    if (!bytes) {
        web2local_log("  [CSS递归] ⚠️ 读取失败: " + file_name + " → cannot read " +
                      path_to_utf8(stylesheet));
        return;
    }
    // References are rewritten relative to the folder where this stylesheet itself lies: data/
    // for a flat download, its own folder for a file stored under its path.
    std::error_code error;
    const auto root = std::filesystem::absolute(output_dir, error).lexically_normal();
    const auto folder = std::filesystem::absolute(stylesheet, error)
                            .lexically_normal()
                            .parent_path()
                            .lexically_relative(root);
    ++stylesheet_depth_;
    // The patterns run in PCRE2's UTF mode, which expects valid UTF-8, so broken bytes are
    // replaced before the search.
    std::string content = replace_invalid_utf8(*bytes);
    const bool changed =
        _localize_stylesheet_text(content, origin, folder == "." ? std::filesystem::path() : folder);
    --stylesheet_depth_;
    // Without a rewritten reference the stored file keeps its bytes, including invalid ones that
    // were replaced only in memory.
    if (!changed) return;
    std::ofstream file(stylesheet, std::ios::binary | std::ios::trunc);
    file << content;
    // Closing before the test flushes the buffer, so a write error that appears only then, such as
    // a full disk, is noticed too.
    file.close();
    if (!file) throw std::runtime_error("无法写入 " + path_to_utf8(stylesheet));
    web2local_log("  [CSS递归] ✓ 已更新 " + file_name + " 中的内部引用");
}

void WebPageProcessor::_localize_external_images() {
    static const Pattern passes[] = {
        Pattern(R"re((<img\s[^>]*?src=")((?:https?://)[^"]+)("[^>]*?>))re", PATTERN_CASELESS),
        Pattern(R"((<img\s[^>]*?src=')((?:https?://)[^']+)('[^>]*?>))", PATTERN_CASELESS),
        Pattern(R"re((<video\s[^>]*?poster=")((?:https?://)[^"]+)("[^>]*?>))re", PATTERN_CASELESS),
        Pattern(R"re((<link\s[^>]*?href=")((?:https?://)[^"]+)("[^>]*?>))re", PATTERN_CASELESS),
    };
    static const Pattern relation(R"re(\srel\s*=\s*["']?([^"'>]*))re", PATTERN_CASELESS);
    // A link that names no file of this page (canonical, alternate, preconnect, dns-prefetch,
    // manifest, next, ...) is not downloaded: its address is a page or a host, not a resource.
    const auto names_a_resource = [&](std::string_view tag) {
        PatternMatch found;
        if (!relation.search(tag, 0, found)) return true;
        // The spaces at both ends let each kind be matched as a whole word. " dns-prefetch " does
        // not contain " prefetch ", while "alternate stylesheet" is accepted for its second word.
        const std::string relations = " " + ascii_lower(found.group(tag, 1)) + " ";
        for (const auto kind :
             {" icon ", " shortcut ", " apple-touch-icon ", " apple-touch-icon-precomposed ", " mask-icon ",
              " preload ", " modulepreload ", " prefetch ", " stylesheet "}) {
            if (relations.find(kind) != std::string::npos) return true;
        }
        return false;
    };
    bool changed = false;
    for (const auto& pass : passes) {
        // The link pass is recognised by its position in the array, so the index must follow if
        // patterns are added or reordered.
        const bool is_link_pass = &pass == &passes[3];
        guarded("external images", [&] {
            html = pass.replace_all(
                html, noting_changes(changed, html, [&](const PatternMatch& match) -> std::string {
                    const std::string whole(match.group(html, 0));
                    if (is_link_pass && !names_a_resource(whole)) return whole;
                    const std::string resolved = _resolve_url(match.group(html, 2));
                    if (resolved.empty()) return whole;
                    const std::string name = _download_file(resolved);
                    if (name.empty()) return whole;
                    return without_integrity_attributes(std::string(match.group(html, 1)) +
                                                        page_reference(name) +
                                                        std::string(match.group(html, 3)));
                }));
        });
    }
    if (changed) web2local_log("  [本地化] 外部图片已替换为本地路径");
}

// Tells whether a start tag hides its element by the hidden attribute, a class or an inline style.
// The comparisons are case-sensitive, so callers pass the tag in lower case.
bool WebPageProcessor::_is_hidden_media_tag(std::string_view start_tag) {
    static const Pattern hidden_word(R"(\shidden\b)");
    static const Pattern class_attribute(R"(class=["']([^"']*)["'])");
    if (hidden_word.contains(start_tag)) return true;
    PatternMatch match;
    if (class_attribute.search(start_tag, 0, match)) {
        std::string_view classes = match.group(start_tag, 1);
        while (!classes.empty()) {
            const auto start = classes.find_first_not_of(" \t\n\r\f\v");
            if (start == std::string_view::npos) break;
            classes.remove_prefix(start);
            const auto end = classes.find_first_of(" \t\n\r\f\v");
            const auto name = classes.substr(0, end);
            if (name == "sf-hidden" || name == "hidden") return true;
            classes = end == std::string_view::npos ? std::string_view{} : classes.substr(end);
        }
    }
    return start_tag.find("display:none") != std::string_view::npos ||
           start_tag.find("visibility:hidden") != std::string_view::npos;
}

// Collects the replacements first and edits html only at the end. The searches for media tags,
// audio tags and sources all depend on offsets into the same unchanged text.
void WebPageProcessor::_localize_external_media() {
    static const Pattern media(R"re((<(audio|video)\s+[^>]*?src=")(https?://[^"]+)("[^>]*?>))re",
                               PATTERN_CASELESS | PATTERN_DOTALL);
    static const Pattern source(R"re((<source\s+[^>]*?src=")(https?://[^"]+)("[^>]*?>))re",
                                PATTERN_CASELESS | PATTERN_DOTALL);
    static const Pattern audio_tag(R"(<audio\b[^>]*>)", PATTERN_CASELESS);
    struct Replacement {
        std::size_t begin;
        std::size_t end;
        std::string text;
    };
    std::vector<Replacement> replacements;
    guarded("external media", [&] {
        const auto rewrite = [&](const PatternMatch& match, std::size_t prefix, std::size_t address,
                                 std::size_t suffix) {
            const std::string resolved = _resolve_url(match.group(html, address));
            if (resolved.empty()) return;
            const std::string name = _download_file(resolved);
            if (name.empty()) return;
            replacements.push_back(
                {match.begin(), match.end(),
                 without_integrity_attributes(std::string(match.group(html, prefix)) + page_reference(name) +
                                              std::string(match.group(html, suffix)))});
        };
        for (const auto& match : media.find_all(html)) {
            const bool is_audio = ascii_lower(match.group(html, 2)) == "audio";
            // Without keep_audio a hidden audio element is not downloaded and keeps its online
            // address. Video is not subject to this test.
            if (is_audio && !options.keep_audio && _is_hidden_media_tag(ascii_lower(match.group(html, 0))))
                continue;
            rewrite(match, 1, 3, 4);
        }
        // Audio start tags and end tags, found once, tell which audio element a source lies in.
        const auto audio_tags = audio_tag.find_all(html);
        const std::string lowered = ascii_lower(html);
        for (const auto& match : source.find_all(html)) {
            if (!options.keep_audio) {
                const std::size_t position = match.begin();
                const PatternMatch* last = nullptr;
                for (const auto& tag : audio_tags) {
                    // The tags come in page order, so the loop can stop at the first one ending
                    // after the source. What remains in last is the nearest audio start tag before
                    // it.
                    if (tag.end() > position) break;
                    last = &tag;
                }
                if (last != nullptr) {
                    const auto closing = lowered.find("</audio>", last->begin());
                    // 8 is the length of "</audio>". With an audio tag at 100, its end tag at 180
                    // and a source at 190, 188 <= 190 shows that the element ended earlier, so its
                    // being hidden says nothing about this source.
                    const bool closed = closing != std::string::npos && closing + 8 <= position;
                    if (!closed && _is_hidden_media_tag(ascii_lower(last->group(html, 0)))) continue;
                }
            }
            rewrite(match, 1, 2, 3);
        }
    });
    if (replacements.empty()) return;
    // Replacing from the back keeps the remaining offsets valid. With ranges starting at 100 and
    // 300, the one at 300 is changed first and cannot shift the one at 100, whatever the length of
    // the new text.
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement& a, const Replacement& b) { return a.begin > b.begin; });
    for (const auto& replacement : replacements) {
        html.replace(replacement.begin, replacement.end - replacement.begin, replacement.text);
    }
    web2local_log("  [本地化] 外部音视频资源已替换为本地路径");
}

}  // namespace tavrin::web2local
