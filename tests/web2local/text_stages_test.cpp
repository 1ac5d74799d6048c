// The stages that work on the page text alone: clean-up, beautification, inline extraction
// and the CDN replacement, as tables of page text in and page text out.
#include <gtest/gtest.h>

#include "processor_harness.h"
#include "web2local/pattern.h"

namespace tavrin::web2local {
namespace {

using testing::ProcessorHarness;

// The expected text is compared with the whole result, so a line break too many or too few fails
// the case.
struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

WebPageOptions with_audio_kept(bool keep) {
    WebPageOptions options;
    options.keep_audio = keep;
    return options;
}

// The table gives the page text directly to the clean-up, without fetching a page. Cases whose
// expected text equals the input mark the limits of a rule and matter as much as the removals:
// loosening a pattern would show there first.
TEST(Cleanup, RemovesTrackingElementsAsTheTableSays) {
    // Several removals take the following line break with them, so "a", a comment, a line break
    // and "b" give "ab". Attribute order can decide: a JSON script goes when its type comes first
    // and stays when its id does. Five line breaks in a row shrink to two, which leaves one blank
    // line.
    const std::vector<TextCase> cases = {
        {"icon font i with aria-hidden", "<p>a</p>\n<i class=\"fa\" aria-hidden=\"true\"></i>\n<p>b</p>",
         "<p>a</p>\n<p>b</p>"},
        {"empty span display:none", "<span style=\"display:none\"></span>x", "x"},
        {"span with text stays", "<span style=\"display:none\">t</span>",
         "<span style=\"display:none\">t</span>"},
        {"off-screen div ends at the first div end tag",
         "<div style=\"position:absolute;left:-9999px\"><div>x</div></div>y", "</div>y"},
        {"structured data", "a<script type=\"application/ld+json\">{}</script>\nb", "ab"},
        {"structured data with another attribute stays",
         "<script type=\"application/ld+json\" id=\"x\">{}</script>",
         "<script type=\"application/ld+json\" id=\"x\">{}</script>"},
        {"json data with id first stays", "<script id=\"d\" type=\"application/json\">{}</script>",
         "<script id=\"d\" type=\"application/json\">{}</script>"},
        {"json data script", "<script type='application/json' id=\"d\">{}</script>x", "x"},
        {"metadata template", "<template id=\"metadata-1\"><b>m</b></template>x", "x"},
        {"feature flag script", "<SCRIPT>// Feature flag: on\nvar a;</SCRIPT>x", "x"},
        {"bm script", "<script>var _bm_x = 1;</script>x", "x"},
        {"build style", "<style data-build=\"7\">.a{}</style>x", "x"},
        {"noscript", "<noscript><img src=\"t.gif\"></noscript>\nx", "x"},
        {"meta build id", "<meta name=\"build-id\" content=\"1\">\nx", "x"},
        {"preconnect link", "<link rel=\"preconnect\" href=\"https://c.d\">x", "x"},
        {"unsafe image", "<img src=\"[unsafe-url-removed]\">x", "x"},
        {"comment", "a<!-- note -->\nb", "ab"},
        {"comment with a space before saved from url", "<!-- saved from url=(0014)about:internet -->x", "x"},
        {"saved from url comment stays", "<!--saved from url=(0014)about:internet -->x",
         "<!--saved from url=(0014)about:internet -->x"},
        {"doctype comment stays", "<!-- <!DOCTYPE html> -->x", "<!-- <!DOCTYPE html> -->x"},
        {"hidden audio", "<audio class=\"sf-hidden\" src=\"a.mp3\"><source src=\"b.mp3\"></audio>\nx", "x"},
        {"blank lines shrink", "a\n\n\n\n\nb", "a\n\nb"},
    };
    for (const auto& test : cases) {
        // A new harness for each case keeps the log and the page state of one case out of the
        // next.
        ProcessorHarness harness;
        harness.processor.html = test.input;
        harness.processor.cleanup();
        EXPECT_EQ(harness.processor.html, test.expected) << test.name;
    }
}

TEST(Cleanup, CountsRemovedCharactersAndHonoursItsOptions) {
    ProcessorHarness harness;
    // The comment is 10 characters long but 12 bytes, since the Chinese character in it takes
    // three bytes in UTF-8. The log line below must say 10, so the count is of characters.
    harness.processor.html = "你<!-- 好 -->x";
    harness.processor.cleanup();
    EXPECT_TRUE(harness.logged("  [清理] 移除 10 字符跟踪/分析元素")) << harness.log_text();

    WebPageOptions skip;
    skip.no_clean = true;
    ProcessorHarness skipped(skip);
    // Both elements would go in a normal clean-up, so an unchanged page shows that the option
    // skips the whole step.
    skipped.processor.html = "<!-- c --><noscript></noscript>";
    skipped.processor.cleanup();
    EXPECT_EQ(skipped.processor.html, "<!-- c --><noscript></noscript>");
    EXPECT_TRUE(skipped.logged("  [清理] 已跳过"));

    ProcessorHarness kept(with_audio_kept(true));
    // An audio element with this class is removed in the table above; here only the option makes
    // the difference.
    kept.processor.html = "<audio class=\"sf-hidden\" src=\"a.mp3\"></audio>";
    kept.processor.cleanup();
    EXPECT_EQ(kept.processor.html, "<audio class=\"sf-hidden\" src=\"a.mp3\"></audio>");
}

// Works out what is added to an incomplete page: a bare fragment gets the whole frame, while a
// page that has one gets only the pieces it is judged to lack.
TEST(Beautify, CompletesTheDocument) {
    // The title comes from the first heading with its outer spaces trimmed, so " Lesson " gives
    // "Lesson" while the heading itself stays as it was. A heading whose text sits in another tag
    // falls back to "WebPage". The new title goes directly after the opening head tag.
    const std::vector<TextCase> cases = {
        {"fragment", "<p>Hi</p>",
         "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<title>WebPage</title>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, "
         "initial-scale=1.0\">\n</head>\n<body>\n<p>Hi</p>\n"
         "</body>\n</html>"},
        {"title from h1", "<html><head></head><body><h1> Lesson </h1></body></html>",
         "<html><head>\n<title>Lesson</title></head><body><h1> Lesson </h1></body></html>"},
        {"h1 with markup gives no title", "<html><head></head><body><h1><span>x</span></h1></body></html>",
         "<html><head>\n<title>WebPage</title></head><body><h1><span>x</span></h1></body></html>"},
        {"header counts as head", "<html><header>Top</header></html>",
         "<html><header>\n<title>WebPage</title>Top</header></body>\n</html>"},
        {"upper-case title gets a second one",
         "<!doctype html><html><head><TITLE>x</TITLE></head><body></body></html>",
         "<!doctype html><html><head>\n<title>WebPage</title><TITLE>x</TITLE></head><body></body></html>"},
    };
    for (const auto& test : cases) {
        ProcessorHarness harness;
        harness.processor.html = test.input;
        harness.processor.beautify_html();
        EXPECT_EQ(harness.processor.html, test.expected) << test.name;
    }
    ProcessorHarness mixed;
    // The page already has a title, head and body, so its doctype is the thing under test.
    // Expecting the html tag right behind it shows that no second doctype was put in.
    mixed.processor.html = "<!DocType html><html><head><title>t</title></head><body></body></html>";
    mixed.processor.beautify_html();
    // A page keeps the rendering mode it has online: its own doctype in any spelling, or none.
    EXPECT_TRUE(mixed.processor.html.starts_with("<!DocType html><html>")) << mixed.processor.html;
}

TEST(InlineExtraction, MovesStylesIntoBlocksAndCleansThem) {
    ProcessorHarness harness;
    // Three style elements: an ordinary one, one with nothing but spaces, and one in upper case
    // inside an svg.
    harness.processor.html =
        "<head><style>.a{color:red}</style><style media=\"print\">  "
        "</style></head><body><svg><STYLE>\n.b{}\n</STYLE>"
        "</svg></body>";
    harness.processor._extract_css();
    // The blank element gives no block, though it leaves the page like the others, and the text of
    // each block is trimmed. That is why the log counts two and not three.
    EXPECT_EQ(harness.processor.css_blocks, (std::vector<std::string>{".a{color:red}", ".b{}"}));
    EXPECT_EQ(harness.processor.html, "<head></head><body><svg></svg></body>");
    EXPECT_TRUE(harness.logged("  [CSS] 提取 2 个样式块"));

    // The expected texts are exact, including leftover braces. In the chunk case the match starts
    // at the comment and runs through the brace that closes ".y", so the brace that closed the
    // media rule is what remains before ".k{}".
    const std::vector<TextCase> cleanups = {
        {"media with opacity 0 keeps its last brace", "@media (min-width:1px){.a{opacity:0}}", "}"},
        {"opacity 0.5 counts too", "@media (x){.a{opacity:0.5}}.c{}", "}.c{}"},
        {"generated class names", "._bm_1f{a:b}.x{}._ck_00{c:d}", ".x{}"},
        {"chunk comment, up to the first brace", "/* chunk: 1 */ @media (x){.y{z:1}}.k{}", "}.k{}"},
        {"empty media", "@media print {  }.k{}", ".k{}"},
    };
    for (const auto& test : cleanups) {
        ProcessorHarness cleaning;
        cleaning.processor.css_blocks = {test.input};
        cleaning.processor._clean_css_content();
        // The size has to be checked before the block is read, because a block that becomes empty
        // is dropped from the list, as the last part of this test shows.
        ASSERT_EQ(cleaning.processor.css_blocks.size(), 1u) << test.name;
        EXPECT_EQ(cleaning.processor.css_blocks[0], test.expected) << test.name;
    }
    ProcessorHarness dropping;
    // The first block consists of one generated rule, so cleaning empties it and the whole entry
    // must go. Its 12 bytes are about 0.01 KB, which the log rounds to 0.0.
    dropping.processor.css_blocks = {"._bm_aa{x:y}", ".k{}"};
    dropping.processor._clean_css_content();
    EXPECT_EQ(dropping.processor.css_blocks, std::vector<std::string>{".k{}"});
    EXPECT_TRUE(dropping.logged("  [CSS] 清理跟踪样式: 移除 0.0 KB"));
}

// The link goes before the closing head tag in any letter case, or before the body tag when there
// is no head. A page that already names data/style.css gets no second link, and one with neither
// place is left alone without an error.
TEST(InlineExtraction, LinksTheStylesheetBeforeTheHeadEnd) {
    const std::vector<TextCase> cases = {
        {"head", "<html><HEAD></HEAD><body></body></html>",
         "<html><HEAD><link rel=\"stylesheet\" href=\"data/style.css\">\n</HEAD><body></body></html>"},
        {"no head", "<html><body></body></html>",
         "<html><link rel=\"stylesheet\" href=\"data/style.css\">\n<body></body></html>"},
        {"already linked", "<head><link href=\"data/style.css\"></head>",
         "<head><link href=\"data/style.css\"></head>"},
        {"neither", "<p>x</p>", "<p>x</p>"},
    };
    for (const auto& test : cases) {
        ProcessorHarness harness;
        harness.processor.html = test.input;
        harness.processor._add_css_reference();
        EXPECT_EQ(harness.processor.html, test.expected) << test.name;
    }
}

TEST(InlineExtraction, MovesInlineScriptsToOneFileLoadedWhereTheFirstStood) {
    ProcessorHarness harness;
    // The script with an import must stay a module in the page: data/app.js is loaded by a plain
    // script tag, where an import statement is a syntax error. The script with a src and the blank
    // one stay too.
    harness.processor.html =
        "<head><script src=\"lib.js\"></script><script>var a = 1;</script></head>"
        "<body><script type=\"module\">import x from './x.js';</script>"
        "<script id=\"m\" type=\"module\">let module = 1;</script><script> "
        "</script><script>\nrun();\n</script></body>";
    harness.processor._extract_js();
    // Blocks keep the order of the page, because later scripts may use what earlier ones define.
    // Their outer line breaks are trimmed.
    EXPECT_EQ(harness.processor.js_blocks,
              (std::vector<std::string>{"var a = 1;", "let module = 1;", "run();"}));
    EXPECT_EQ(harness.processor.html,
              "<head><script src=\"lib.js\"></script><script src=\"data/app.js\"></script></head>"
              "<body><script type=\"module\">import x from './x.js';</script>"
              "<script id=\"m\" type=\"module\">let module = 1;</script><script> </script></body>");
    // The content is optional, so its presence is asserted before it is dereferenced.
    ASSERT_TRUE(harness.processor._js_content.has_value());
    EXPECT_EQ(
        *harness.processor._js_content,
        "/**\n * App logic - extracted from original page\n */\n\nvar a = 1;\n\nlet module = 1;\n\nrun();");
    EXPECT_TRUE(harness.logged("  [JS] 提取 3 个脚本块 → data/app.js (0.0 KB)"));

    // With nothing inline to move, the page keeps its text and the content stays unset, which
    // tells "no script file" apart from an empty one.
    ProcessorHarness none;
    none.processor.html = "<script src=\"a.js\"></script>";
    none.processor._extract_js();
    EXPECT_EQ(none.processor.html, "<script src=\"a.js\"></script>");
    EXPECT_FALSE(none.processor._js_content.has_value());
}

TEST(InlineExtraction, DecodesEmbeddedImagesByTheirBytes) {
    ProcessorHarness harness;
    // "/9j/" is FF D8 FF; "iVBORw==" is 89 50 4E 47; "aGk" lacks its padding.
    harness.processor.html =
        "<img alt=\"x\" src=\"data:image/png;base64,/9j/\"><img src=\"data:image/gif;base64,aGk\">"
        "<IMG class=a src=data:image/PNG;base64,iVBORw==><img src=\"data:image/svg+xml;base64,PHN2Zy8+\">";
    // Extraction only collects the pictures; the page keeps its data addresses, and the comparison
    // with this copy pins that.
    const std::string before = harness.processor.html;
    harness.processor._extract_images();
    // Four images go in and three come out, because the one with incomplete base64 is skipped and
    // uses up no number. The numbering is not page order: the svg gets 1 and the unquoted png
    // before it gets 2, so quoted addresses are taken first.
    ASSERT_EQ(harness.processor.resources.size(), 3u);
    // The page calls this picture a png, but its bytes are those of a JPEG, and the bytes decide
    // the extension.
    EXPECT_EQ(harness.processor.resources[0].first, "image_0.jpg");
    EXPECT_EQ(harness.processor.resources[0].second, "\xFF\xD8\xFF");
    EXPECT_EQ(harness.processor.resources[1].first, "image_1.svg");
    EXPECT_EQ(harness.processor.resources[1].second, "<svg/>");
    EXPECT_EQ(harness.processor.resources[2].first, "image_2.png");
    EXPECT_EQ(harness.processor.html, before);
    EXPECT_TRUE(harness.logged("  [图片] 提取 3 个 base64 图片"));
}

TEST(CdnReplacement, SwapsDoubleQuotedKnownAddressesOnce) {
    ProcessorHarness harness;
    const std::string source =
        "https://lf-cdn.docs-workflow.com/pub-dizi-re-ruvoru/workflow/file/document/"
        "Wmw4RouDJcyVTzBs55zhfc.js";
    // The same address stands three times, twice in double quotes and once in single quotes. Only
    // the double-quoted ones are replaced.
    harness.processor.html = "<script src=\"" + source + "\"></script><script src=\"" + source +
                             "\"></script><script src='" + source + "'></script>";
    harness.processor._replace_cdn();
    const std::string target = "https://cdnjs.cloudflare.com/ajax/libs/animejs/3.2.1/anime.min.js";
    EXPECT_EQ(harness.processor.html, "<script src=\"" + target + "\"></script><script src=\"" + target +
                                          "\"></script><script src='" + source + "'></script>");
    // Two places were swapped, yet the log has one line, because it reports each known address and
    // not each occurrence.
    EXPECT_EQ(std::count(harness.lines.begin(), harness.lines.end(),
                         "  [CDN] 替换 Wmw4RouDJcyVTzBs55zhfc.js → anime.min.js"),
              1);

    ProcessorHarness nothing;
    nothing.processor.html = "<p></p>";
    nothing.processor._replace_cdn();
    EXPECT_TRUE(nothing.logged("  [CDN] 无需替换（或未找到匹配）"));
}

// The three rules are the hidden attribute, a hidden class name and an inline style. The near
// misses matter: "unhidden" is not the class "hidden", and "display: none" with a space is not
// matched.
TEST(HiddenMedia, FollowsTheThreeRules) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"<audio hidden src=\"a\">", true},
        {"<audio class=\"x sf-hidden\">", true},
        {"<audio class='hidden'>", true},
        {"<audio class=\"unhidden\">", false},
        {"<audio style=\"display:none\">", true},
        {"<audio style=\"display: none\">", false},
        {"<audio style=\"visibility:hidden\">", true},
        {"<audio controls src=\"a\">", false},
    };
    for (const auto& [tag, hidden] : cases)
        EXPECT_EQ(WebPageProcessor::_is_hidden_media_tag(tag), hidden) << tag;
}

TEST(PatternLimits, APatternOverItsLimitsIsLoggedAndLeavesThePageAsItWas) {
    ProcessorHarness harness;
    // Nested quantifiers over a long run of "a" without the final "b": exponential without limits.
    const Pattern catastrophic("(a|aa)+c");
    const std::string subject = std::string(60, 'a') + "bc";
    EXPECT_THROW(catastrophic.contains(subject), PatternLimitError);

    const std::string page = "<p>x</p><!-- note --><noscript>n</noscript>";
    harness.processor.html = page;
    // The limits belong to the Pattern class and not to one object, so they hold for the patterns
    // of every later test too. They must be raised again before anything else is matched.
    Pattern::set_limits(1, 1);
    harness.processor.cleanup();
    Pattern::set_limits(20'000'000, 100'000);
    // A pattern that runs over its limits is skipped and must not leave a half-cleaned page
    // behind.
    EXPECT_EQ(harness.processor.html, page);
    EXPECT_NE(harness.log_text().find("  [警告] 匹配超出限制，已跳过: clean-up pattern 22"),
              std::string::npos)
        << harness.log_text();
    // The same page is cleaned under workable limits, which shows that the low limits alone had
    // kept it unchanged.
    harness.processor.cleanup();
    EXPECT_EQ(harness.processor.html, "<p>x</p>");
}

}  // namespace
}  // namespace tavrin::web2local
