// Inline styles into data/style.css (with known tracking rules stripped), inline scripts into
// data/app.js, and embedded base64 images into files beside the page.
#include <algorithm>

#include "base/base64.h"
#include "web2local/pattern.h"
#include "web2local/text_util.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

// Stands in for each extracted script while the page is rebuilt; _extract_js then turns the first
// into SCRIPT_ELEMENT and drops the rest.
constexpr std::string_view INLINE_JS_MARKER = "<!-- INLINE_JS_REMOVED -->";
constexpr std::string_view SCRIPT_HEADER = "/**\n * App logic - extracted from original page\n */\n\n";
constexpr std::string_view STYLESHEET_LINK = "<link rel=\"stylesheet\" href=\"data/style.css\">\n";
constexpr std::string_view SCRIPT_ELEMENT = "<script src=\"data/app.js\"></script>";

std::size_t total_characters(const std::vector<std::string>& blocks) {
    std::size_t total = 0;
    for (const auto& block : blocks) total += count_characters(block);
    return total;
}

// Maps an image subtype to a file extension; one not listed keeps the part before its plus sign,
// so abc+xml gives abc.
std::string image_extension(std::string_view type) {
    if (type == "jpeg") return "jpg";
    if (type == "png") return "png";
    if (type == "gif") return "gif";
    if (type == "webp") return "webp";
    if (type == "svg+xml") return "svg";
    const auto plus = type.find('+');
    return std::string(plus == std::string_view::npos ? type : type.substr(0, plus));
}

}  // namespace

// Moves the text of the style elements into css_blocks, in document order, and takes the elements
// out of the page. Blank elements disappear too but add no block.
void WebPageProcessor::_extract_css() {
    static const Pattern style(R"(<style(?:\s+[^>]*)?>(.*?)</style>)", PATTERN_CASELESS | PATTERN_DOTALL);
    guarded("style", [&] {
        std::vector<std::string> blocks;
        std::string page = style.replace_all(html, [&](const PatternMatch& match) {
            const auto content = strip(match.group(html, 1));
            if (!content.empty()) blocks.emplace_back(content);
            return std::string();
        });
        // Both members change only after the replacement has finished: the matches are read out of
        // html meanwhile, and an exception midway leaves page and blocks as they were.
        css_blocks = std::move(blocks);
        html = std::move(page);
    });
    web2local_log("  [CSS] 提取 " + std::to_string(css_blocks.size()) + " 个样式块");
}

// Runs each pattern over the result of the one before, so the order matters. From "@media
// print{._bm_a1{color:red}}" the first step leaves "@media print{}", which the last step, for
// empty media rules, then removes.
void WebPageProcessor::_clean_css_content() {
    if (css_blocks.empty()) return;
    static const Pattern steps[] = {
        Pattern(R"(\._bm_[a-f0-9]+\{[^}]*\})"),
        Pattern(R"(\._ck_[a-f0-9]+\{[^}]*\})"),
        Pattern(R"(/\*\s*chunk:[^*]*\*/\s*@media[^}]*\{[^}]*\})"),
        Pattern(R"(@media[^}]*\{[^}]*?opacity:\s*0[^}]*?\})"),
        Pattern(R"(@media[^{]*\{\s*\})"),
    };
    const std::size_t before = total_characters(css_blocks);
    std::vector<std::string> cleaned;
    for (const auto& block : css_blocks) {
        std::string text = block;
        for (const auto& step : steps) {
            // Each step is guarded on its own, and text is assigned only when the step has
            // finished, so one that throws leaves the earlier result in place.
            guarded("css clean-up", [&] { text = step.replace_all(text, ""); });
        }
        const auto trimmed = strip(text);
        // A block with nothing left is dropped; if that empties the list, _write_css writes no
        // stylesheet.
        if (!trimmed.empty()) cleaned.emplace_back(trimmed);
    }
    css_blocks = std::move(cleaned);
    const std::size_t after = total_characters(css_blocks);
    // The comparison also keeps the unsigned subtraction from wrapping around.
    if (after < before) web2local_log("  [CSS] 清理跟踪样式: 移除 " + kb_text(before - after) + " KB");
}

// Puts the link just before the end of the head, or before the body tag if no head end is found;
// with neither, the page stays unchanged. Positions found in the lowered copy are applied to html,
// so ascii_lower must keep the byte length.
void WebPageProcessor::_add_css_reference() {
    const std::string lowered = ascii_lower(html);
    const auto head_end = lowered.find("</head>");
    if (head_end != std::string::npos) {
        // A reference already in the head is enough, so a repeated call adds no second link there.
        if (std::string_view(html).substr(0, head_end).find("data/style.css") != std::string_view::npos)
            return;
        html.insert(head_end, STYLESHEET_LINK);
        return;
    }
    const auto body = lowered.find("<body");
    if (body != std::string::npos) html.insert(body, STYLESHEET_LINK);
}

// Works in two passes: the first collects script texts for data/app.js, the second rebuilds the
// page without those elements.
void WebPageProcessor::_extract_js() {
    // The lookaheads test just what directly follows the tag name. A tag such as <script async
    // src=...> therefore matches, but its usual empty content adds no block.
    static const Pattern inline_script(
        R"(<script(?!\s+src)(?!\s+type=["'](?:application|module))[^>]*>(.*?)</script>)",
        PATTERN_CASELESS | PATTERN_DOTALL);
    static const Pattern any_script(R"(<script[^>]*>.*?</script>)", PATTERN_CASELESS | PATTERN_DOTALL);
    static const Pattern script_content(R"(<script[^>]*>(.*?)</script>)", PATTERN_DOTALL);
    guarded("inline script", [&] {
        std::vector<std::string> blocks;
        for (const auto& match : inline_script.find_all(html)) {
            const auto content = strip(match.group(html, 1));
            if (!content.empty()) blocks.emplace_back(content);
        }
        // Without inline code the page and _js_content are left untouched.
        if (blocks.empty()) {
            js_blocks.clear();
            return;
        }
        // Elements are replaced by the marker from the last to the first, so each text is
        // rebuilt once rather than once per element.
        const auto elements = any_script.find_all(html);
        std::string page;
        // End of the last element handled; the text between elements is copied from here
        // unchanged.
        std::size_t copied = 0;
        for (const auto& element : elements) {
            const std::string_view text = element.group(html, 0);
            // Limits the search to the start of the element, so that these words deep inside a
            // long script do not count.
            const std::string_view head = first_characters(text, 100);
            page.append(html, copied, element.begin() - copied);
            copied = element.end();
            if (head.find(" src=") != std::string_view::npos ||
                head.find("application") != std::string_view::npos ||
                head.find("module") != std::string_view::npos) {
                page.append(text);
                continue;
            }
            const std::string content = script_content.replace_all(
                text, [&](const PatternMatch& inner) { return std::string(inner.group(text, 1)); });
            // Blank elements stay in the page, matching the first pass, which collected nothing
            // from them.
            if (strip(content).empty()) {
                page.append(text);
            } else {
                page.append(INLINE_JS_MARKER);
            }
        }
        page.append(html, copied);
        // The combined script loads where the first extracted one stood: marker, paragraph, marker
        // becomes script element, paragraph.
        const auto first = page.find(INLINE_JS_MARKER);
        if (first != std::string::npos) {
            page = page.substr(0, first) + std::string(SCRIPT_ELEMENT) +
                   replace_all_text(std::string_view(page).substr(first + INLINE_JS_MARKER.size()),
                                    INLINE_JS_MARKER, "");
        }
        // Must follow the loop, whose matches and views refer to the old html.
        html = std::move(page);
        js_blocks = std::move(blocks);
        std::string content(SCRIPT_HEADER);
        for (std::size_t index = 0; index < js_blocks.size(); ++index) {
            // The line breaks also end a trailing // comment, which would otherwise swallow the
            // start of the next block.
            if (index > 0) content += "\n\n";
            content += js_blocks[index];
        }
        _js_content = std::move(content);
        web2local_log("  [JS] 提取 " + std::to_string(js_blocks.size()) + " 个脚本块 → data/app.js (" +
                      kb_text(total_characters(js_blocks)) + " KB)");
    });
}

// Collects decoded copies in resources for _write_images; html itself is not changed here.
void WebPageProcessor::_extract_images() {
    static const Pattern quoted(
        R"re(<img[^>]*\s+src="(data:image/(jpeg|png|gif|webp|svg\+xml);base64,([^"]+))")re",
        PATTERN_CASELESS);
    // Here data: must follow the equals sign directly, so a quoted src value does not match.
    static const Pattern unquoted(
        R"(<img[^>]*\s+src=(data:image/(jpeg|png|gif|webp|svg\+xml);base64,([^\s>]+)))", PATTERN_CASELESS);
    // Shared by both passes so that names do not collide: after image_0 to image_2 from quoted
    // sources, the first unquoted one is image_3. An image that fails to decode uses up no number.
    std::size_t number = 0;
    for (const Pattern* pattern : {&quoted, &unquoted}) {
        guarded("embedded image", [&] {
            for (const auto& match : pattern->find_all(html)) {
                std::string extension = image_extension(match.group(html, 2));
                auto bytes = base64_decode_lenient(match.group(html, 3));
                if (!bytes) continue;
                // The leading bytes outrank the declared type: PNG data labelled jpeg is stored as
                // .png. Other data, such as webp or svg, keeps the declared type's extension.
                if (bytes->starts_with("\x89PNG")) {
                    extension = "png";
                } else if (bytes->starts_with("\xFF\xD8")) {
                    extension = "jpg";
                } else if (bytes->starts_with("GIF87a") || bytes->starts_with("GIF89a")) {
                    extension = "gif";
                }
                resources.emplace_back("image_" + std::to_string(number++) + "." + extension,
                                       std::move(*bytes));
            }
        });
    }
    if (number > 0) web2local_log("  [图片] 提取 " + std::to_string(number) + " 个 base64 图片");
}

}  // namespace tavrin::web2local
