// Removal of the elements published pages carry for tracking, analytics, feature flags and
// build bookkeeping, and completion of the page into a whole HTML document.
#include "web2local/pattern.h"
#include "web2local/text_util.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

// Works in two passes over the page text held in html. cleanup() runs a fixed list of patterns,
// each on what the earlier ones left, and cuts out whatever matches. beautify_html() trims the
// page and adds the parts of a document it lacks, from the doctype down to the title, in an order
// that matters because later steps look for tags that earlier ones put in. The patterns are
// compiled once and shared by later calls. These flags make them ignore letter case and let a dot
// run across line breaks.
constexpr std::uint32_t CLEANUP_FLAGS = PATTERN_CASELESS | PATTERN_DOTALL;

// The prefix goes into the pattern unescaped, so it must hold no pattern characters. At least one
// character must follow it in the id, and id must be the sole attribute. With empty_only the
// element may hold nothing but white space; otherwise the match runs to the nearest closing tag.
std::string template_pattern(std::string_view prefix, bool empty_only) {
    return std::string(R"(<template\s+id=["']?)") + std::string(prefix) + R"([^>"']+["']?>)" +
           (empty_only ? R"(\s*)" : R"(.*?)") + R"(</template>\s*\n?)";
}

// The removal patterns in the order they are applied; the last one (hidden audio) only when
// audio is not kept.
const std::vector<std::unique_ptr<Pattern>>& cleanup_patterns() {
    // Built on the first call and kept for the life of the program, so converting further pages
    // does not compile the list again.
    static const auto patterns = [] {
        // cleanup() leaves out the hidden audio pattern by its position, so a new pattern must go
        // before it, never after. Most entries end by swallowing the white space behind the
        // element, which keeps removals from leaving empty lines.
        const std::vector<std::string> sources = {
            R"(<(i|b|span)\s+[^>]*?(?:display:\s*none|visibility:\s*hidden|aria-hidden["']?=\s*["']?true["']?)[^>]*>\s*</\1>\s*\n?)",
            R"(<div\s+[^>]*?position:\s*absolute[^>]*?left:\s*-?9999px[^>]*>.*?</div>\s*\n?)",
            template_pattern("metadata-", true),
            template_pattern("metadata-", false),
            template_pattern("analytics-", false),
            template_pattern("tracking-", false),
            template_pattern("telemetry-", false),
            template_pattern("log-", false),
            R"(<script\s+type=["']?application/ld\+json["']?>.*?</script>\s*\n?)",
            R"(<script\s+type=["']?application/json["']?[^>]*>.*?</script>\s*\n?)",
            R"(<script>\s*//\s*Feature flag:.*?</script>\s*\n?)",
            R"(<script>var\s+_bm_[^<]*?</script>\s*\n?)",
            R"(<script>/\*[^*]*?\*/var\s+_bm_[^<]*?</script>\s*\n?)",
            R"(<script>/\*.*?var\s+_bm_[^<]*?</script>\s*\n?)",
            R"(<script>\s*//\s*TODO:.*?</script>\s*\n?)",
            R"(<script>[^<]*_bm_[^<]*?var\s+_bm_[^<]*?</script>\s*\n?)",
            R"(<script>[^<]*var\s+_bm_[^<]*?</script>\s*\n?)",
            R"re(<style\s+[^>]*?(?:data-module=|data-build=)"[^"]*"[^>]*>.*?</style>\s*\n?)re",
            R"(<style>/\*[^*]*?chunk[^*]*?\*/.*?</style>\s*\n?)",
            R"(<style>@media[^}]*\{[^}]*?opacity\s*:\s*0[^}]*?\}\s*</style>\s*\n?)",
            R"(<style[^>]*?>\s*\._bm_[^}]*?(?:display:none|visibility:hidden)[^}]*?\}\s*</style>\s*\n?)",
            R"(<noscript>.*?</noscript>\s*\n?)",
            R"(<meta[^>]*?(?:deployment-id|build-id|analytics-config|cache-control|feature-flag)[^>]*>\s*\n?)",
            R"(<link\s+[^>]*?(?:dns-prefetch|preconnect)[^>]*>\s*\n?)",
            R"(<script\s+[^>]*?(?:\[unsafe-url-removed\]|unsafe-url-removed)[^>]*>\s*</script>\s*\n?)",
            R"(<(?:img|link|source)\s+[^>]*?\[unsafe-url-removed\][^>]*/?>\s*\n?)",
            R"(<!--(?!\s*(?:<!)?doctype|saved from url).*?-->\s*\n?)",
            R"(<audio[^>]*?(?:class=["']?(?:sf-hidden|hidden)["']?|\shidden\b)[^>]*>.*?</audio>\s*\n?)",
        };
        std::vector<std::unique_ptr<Pattern>> compiled;
        for (const auto& source : sources)
            compiled.push_back(std::make_unique<Pattern>(source, CLEANUP_FLAGS));
        return compiled;
    }();
    return patterns;
}

}  // namespace

void WebPageProcessor::cleanup() {
    if (options.no_clean) {
        web2local_log("  [清理] 已跳过");
        return;
    }
    const auto& patterns = cleanup_patterns();
    const std::size_t used = options.keep_audio ? patterns.size() - 1 : patterns.size();
    std::size_t removed = 0;
    for (std::size_t index = 0; index < used; ++index) {
        // The result is built in a local string and moved into html at the end, so a pattern that
        // throws leaves the page as the previous one left it. Labels count from 1: index 0 is
        // reported as "clean-up pattern 1".
        guarded("clean-up pattern " + std::to_string(index + 1), [&] {
            std::size_t count = 0;
            std::string page = patterns[index]->replace_all(html, "", &count);
            if (count == 0) return;
            // The replacement is empty, so the new page is never the longer one and this unsigned
            // difference cannot wrap.
            removed += count_characters(html) - count_characters(page);
            html = std::move(page);
        });
    }
    // Removals can leave runs of line breaks. Three or more become two, which is one blank line;
    // this shrinkage is not part of the logged total.
    static const Pattern blank_lines(R"(\n{3,})");
    guarded("blank lines", [&] { html = blank_lines.replace_all(html, "\n\n"); });
    web2local_log("  [清理] 移除 " + std::to_string(removed) + " 字符跟踪/分析元素");
}

// From here until the last statement html is moved from, so nothing called in between may read it;
// the steps below all work on page.
void WebPageProcessor::beautify_html() {
    // Worked on in place: a second copy of a large page, or a lower-cased one, would double the
    // memory the conversion needs.
    std::string page = std::move(html);
    const std::string_view kept = strip(page);
    // An empty view need not point into page, so for a blank page the offset is set to its full
    // size and the two erasures leave an empty string.
    const std::size_t leading =
        kept.empty() ? page.size() : static_cast<std::size_t>(kept.data() - page.data());
    // The tail goes first, while the offset from the old start still holds. For two spaces, nine
    // kept characters and a line break, this cuts at 11 and the next line drops the first 2.
    page.erase(leading + kept.size());
    page.erase(0, leading);
    // A whole page without a doctype renders in quirks mode online; giving it one would change
    // its layout offline. Only a fragment, which has no mode of its own yet, gets one.
    if (!starts_with_caseless(page, "<!doctype") && find_caseless(page, "<html") == std::string::npos)
        page.insert(0, "<!DOCTYPE html>\n");
    // A page without an html tag starts with a doctype by now, its own or the one just inserted.
    // For the inserted one the first '>' is at 14, the line break at 15, and the tag goes in at
    // 16.
    if (find_caseless(page, "<html") == std::string::npos) {
        // Right after the leading doctype declaration and its line break.
        std::size_t position = page.find('>');
        position = position == std::string::npos ? page.size() : position + 1;
        if (position < page.size() && page[position] == '\n') ++position;
        page.insert(position, "<html lang=\"zh-CN\">\n");
    }
    // The body step below puts its end tag in front of this one, so it has to exist before that
    // step runs.
    if (find_caseless(page, "</html>") == std::string::npos) page += "\n</html>";
    if (find_caseless(page, "<head") == std::string::npos) {
        static const Pattern html_tag(R"((<html[^>]*>))", PATTERN_CASELESS);
        guarded("html start tag", [&] {
            // The callback writes the matched start tag back unchanged, so its attributes survive,
            // and the new head follows it. That head is closed at once, which leaves the page's
            // content behind it for the body step.
            page = html_tag.replace_all(page, [&](const PatternMatch& match) {
                return std::string(match.group(page, 1)) +
                       "\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
                       "content=\"width=device-width, "
                       "initial-scale=1.0\">\n</head>";
            });
        });
    }
    if (find_caseless(page, "<body") == std::string::npos) {
        static const Pattern head_end(R"(</head>)", PATTERN_CASELESS);
        static const Pattern html_end(R"(</html>)", PATTERN_CASELESS);
        guarded("body", [&] {
            // The body opens right behind the head and closes right before the end of the
            // document, so everything between the two becomes its content.
            page = head_end.replace_all(page, "</head>\n<body>");
            page = html_end.replace_all(page, "</body>\n</html>");
        });
    }
    if (page.find("<title>") == std::string::npos) {
        static const Pattern heading(R"(<h1[^>]*>([^<]+)</h1>)");
        static const Pattern head_start(R"((<head[^>]*>))", PATTERN_CASELESS);
        guarded("title", [&] {
            // This name stays when no first-level heading holds plain text alone; a heading with
            // nested tags does not match.
            std::string title = "WebPage";
            PatternMatch match;
            // The heading is copied out here because the next search reuses match and the
            // insertion then changes page, which would leave a view into it invalid.
            if (heading.search(page, 0, match)) title = std::string(strip(match.group(page, 1)));
            if (head_start.search(page, 0, match)) page.insert(match.end(), "\n<title>" + title + "</title>");
        });
    }
    html = std::move(page);
}

}  // namespace tavrin::web2local
