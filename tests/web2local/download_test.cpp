// Flat downloads and the rewriting of the page's and its stylesheets' references, against a
// fixture site on 127.0.0.1.
#include <gtest/gtest.h>

#include "fixture_site.h"
#include "processor_harness.h"
#include "support/temp_dir.h"
#include "web2local/html_tags.h"

namespace tavrin::web2local {
namespace {

using testing::FixtureSite;
using testing::ProcessorHarness;

// Files of another host than the page's lie in a folder per host inside data/.
std::string prefix_of(const FixtureSite& site) { return "data/127.0.0.1_" + site.host().substr(10) + "/"; }

// Runs a single processor through successes and failures in turn. It remembers the addresses it
// has stored, so the order of the calls matters: the third call tests the memory left by the
// first.
TEST(FlatDownload, StoresOnceNumbersCollisionsAndLogsFailures) {
    FixtureSite site;
    site.serve("/lib/app.js?v=3", "one");
    site.serve("/lib/app.js?v=4", "two");
    site.status("/missing.js", 404);
    site.serve("/empty.js", "");
    site.stall("/slow.js");
    site.redirect("/loop1.js", "/loop2.js");
    site.redirect("/loop2.js", "/loop1.js");
    ProcessorHarness harness;
    // The stalled address does not answer, so this limit decides how long the test waits for it.
    harness.processor.options.network.idle_timeout = std::chrono::milliseconds(500);
    // The two loop addresses redirect to each other without end; the limit is what stops the
    // chase.
    harness.processor.options.network.max_redirects = 5;
    auto& processor = harness.processor;
    const std::string p = prefix_of(site);

    // Spaces and quotes around the address are stripped before it is used, and the query does not
    // become part of the stored name.
    EXPECT_EQ(processor._download_file(" \"" + site.url("/lib/app.js?v=3") + "\" "), p + "lib/app.js");
    // Another query makes another address but the same file name, app.js. The second file is
    // numbered, so it does not overwrite the first.
    EXPECT_EQ(processor._download_file(site.url("/lib/app.js?v=4")), p + "lib/app_1.js");
    EXPECT_EQ(processor._download_file(site.url("/lib/app.js?v=3")), p + "lib/app.js");
    // The repeated address returned its earlier name without a second request.
    EXPECT_EQ(site.count("/lib/app.js?v=3"), 1);
    EXPECT_EQ(tavrin::testing::read_file(harness.output() / (p + "lib/app_1.js")), "two");
    // The body "one" has 3 bytes, which is 0.003 KB and prints as 0.0.
    EXPECT_TRUE(harness.logged("  [下载] ✓ " + p + "lib/app.js (0.0 KB)"));
    // front() is the request of the very first download above.
    const auto headers = site.received().front().headers;
    EXPECT_EQ(
        headers.at("User-Agent"),
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
        "Safari/537.36");
    EXPECT_EQ(headers.at("Accept"), "*/*");

    // An empty result means that nothing was stored, so a caller can leave the original address in
    // place.
    EXPECT_EQ(processor._download_file(site.url("/missing.js")), "");
    EXPECT_TRUE(harness.logged("  [下载] ⚠️ HTTP 404: " + site.url("/missing.js")));
    EXPECT_EQ(processor._download_file(site.url("/missing.js")), "");
    EXPECT_EQ(site.count("/missing.js"), 2);  // a failure is tried again
    // A successful reply without a body counts as a failure too.
    EXPECT_EQ(processor._download_file(site.url("/empty.js")), "");
    EXPECT_TRUE(harness.logged("  [下载] ⚠️ 空文件: " + site.url("/empty.js")));
    EXPECT_EQ(processor._download_file(site.url("/slow.js")), "");
    EXPECT_TRUE(harness.logged("  [下载] ⚠️ 超时: " + site.url("/slow.js"))) << harness.log_text();
    EXPECT_EQ(processor._download_file(site.url("/loop1.js")), "");
    // Just the start of this line is compared; the reason after the arrow is left open.
    EXPECT_NE(harness.log_text().find("  [下载] ⚠️ 请求失败: " + site.url("/loop1.js") + " → "),
              std::string::npos);
    EXPECT_EQ(processor._download_file("data:text/plain,x"), "");
    EXPECT_EQ(processor._download_file(site.url("/[unsafe-url-removed].js")), "");
    // The address is refused before a request goes out. The empty result alone would not show
    // that, because a failed request returns the same.
    EXPECT_EQ(site.count("/[unsafe-url-removed].js"), 0);
}

// For a page read from disk, a reference is first resolved against the page's own folder and the
// file is then copied instead of requested.
TEST(FlatDownload, CopiesFilesOfALocalPage) {
    tavrin::testing::TempDir source;
    const auto page = source.write("site/index.html", "<img src=\"img/x.png\">");
    source.write("site/img/x.png", "png-bytes");
    ProcessorHarness harness({}, page.string());
    const std::string resolved = harness.processor._resolve_url("img/x.png");
    // The copy lies flat in data/: the folder img is not kept and the name gets a leading
    // underscore, so img/x.png becomes data/_x.png.
    EXPECT_EQ(harness.processor._download_file(resolved), "data/_x.png");
    EXPECT_EQ(tavrin::testing::read_file(harness.output() / "data/_x.png"), "png-bytes");
    EXPECT_TRUE(harness.logged("  [下载] ✓ data/_x.png (本地复制)"));
    // A relative path is never looked up in the working folder.
    EXPECT_EQ(harness.processor._download_file("img/x.png"), "");
}

// One page fragment and the exact text expected after localizing; `name` is printed when they
// differ.
struct RewriteCase {
    const char* name;
    std::string page;
    std::string expected;
};

// Each case is compared character by character, so spacing, letter case and quotes are part of
// what is pinned. Where the expected text still holds the site's origin, the reference must be
// left alone.
TEST(ReferenceRewriting, LocalizesScriptsStylesheetsImagesAndMedia) {
    FixtureSite site;
    for (const char* path :
         {"/a.js", "/b.js", "/c.css", "/i.png", "/p.jpg", "/m.mp3", "/v.mp4", "/icon.ico"}) {
        // The bodies must not be empty, or the downloads would count as failed and the addresses
        // would stay.
        site.serve(path, std::string("bytes of ") + path);
    }
    const std::string o = site.origin();
    const std::string p = prefix_of(site);
    // Scripts are matched more narrowly than images: a single-quoted or non-empty script stays,
    // while a single-quoted image is rewritten. Relative addresses go the other way: a script's is
    // localized, an image's is not. A self-closing script is written out as a pair of tags, in
    // lower case and with the double space after its name reduced to one; the space before the
    // slash remains.
    const std::vector<RewriteCase> cases = {
        {"script with tags", "<script src=\"" + o + "/a.js\"></script>",
         "<script src=\"" + p + "a.js\"></script>"},
        {"self-closing script", "<SCRIPT  defer src=\"" + o + "/b.js\" />",
         "<script defer src=\"" + p + "b.js\" ></script>"},
        {"integrity and crossorigin go",
         "<script src=\"" + o + "/a.js\" integrity=\"sha384-x\" crossorigin=\"anonymous\"></script>",
         "<script src=\"" + p + "a.js\"></script>"},
        {"the words inside other attributes stay",
         "<img alt=\"data integrity checks\" title=\"crossorigin\" data-note=\"integrity=x\" src=\"" + o +
             "/i.png\" crossorigin>",
         "<img alt=\"data integrity checks\" title=\"crossorigin\" data-note=\"integrity=x\" src=\"" + p +
             "i.png\">"},
        {"single-quoted script stays", "<script src='" + o + "/a.js'></script>",
         "<script src='" + o + "/a.js'></script>"},
        {"script with content stays", "<script src=\"" + o + "/a.js\">x()</script>",
         "<script src=\"" + o + "/a.js\">x()</script>"},
        {"data-src before src is the one rewritten",
         "<script data-src=\"" + o + "/a.js\" src=\"" + o + "/b.js\"></script>",
         "<script data-src=\"" + p + "a.js\" src=\"" + o + "/b.js\"></script>"},
        {"stylesheet link", "<link rel=\"stylesheet\" href=\"" + o + "/c.css\">",
         "<link rel=\"stylesheet\" href=\"" + p + "c.css\">"},
        {"relative script on this page", "<script src=\"/a.js\"></script>",
         "<script src=\"" + p + "a.js\"></script>"},
        {"image double-quoted", "<img alt=\"\" src=\"" + o + "/i.png\">",
         "<img alt=\"\" src=\"" + p + "i.png\">"},
        {"image single-quoted", "<img src='" + o + "/i.png'>", "<img src='" + p + "i.png'>"},
        {"relative image stays", "<img src=\"/i.png\">", "<img src=\"/i.png\">"},
        {"poster", "<video poster=\"" + o + "/p.jpg\"></video>", "<video poster=\"" + p + "p.jpg\"></video>"},
        {"icon link", "<link rel=\"icon\" href=\"" + o + "/icon.ico\">",
         "<link rel=\"icon\" href=\"" + p + "icon.ico\">"},
        {"srcset stays", "<img srcset=\"" + o + "/i.png 2x\">", "<img srcset=\"" + o + "/i.png 2x\">"},
        {"audio and its source", "<audio src=\"" + o + "/m.mp3\"><source src=\"" + o + "/m.mp3\"></audio>",
         "<audio src=\"" + p + "m.mp3\"><source src=\"" + p + "m.mp3\"></audio>"},
        {"hidden audio keeps its remote address",
         "<audio class=\"sf-hidden\" src=\"" + o + "/m.mp3\"><source src=\"" + o + "/m.mp3\"></audio>",
         "<audio class=\"sf-hidden\" src=\"" + o + "/m.mp3\"><source src=\"" + o + "/m.mp3\"></audio>"},
        {"display: none with a space is not hidden",
         "<audio style=\"display: none\" src=\"" + o + "/m.mp3\"></audio>",
         "<audio style=\"display: none\" src=\"" + p + "m.mp3\"></audio>"},
        {"video source", "<video><source src=\"" + o + "/v.mp4\"></video>",
         "<video><source src=\"" + p + "v.mp4\"></video>"},
        {"missing file stays", "<img src=\"" + o + "/none.png\">", "<img src=\"" + o + "/none.png\">"},
    };
    for (const auto& test : cases) {
        // A new processor for each case keeps stored names and remembered addresses of one case
        // out of the next.
        ProcessorHarness harness;
        // Relative references are resolved against this address. "/a.js" starts at the site's
        // root, so it means /a.js and not /page/a.js.
        harness.processor.original_url = site.url("/page/index.html");
        harness.processor.html = test.page;
        harness.processor._localize_external_resources();
        EXPECT_EQ(harness.processor.html, test.expected) << test.name;
    }
    // With audio kept, a hidden audio element is downloaded too.
    WebPageOptions keep;
    // The same kind of hidden element kept its remote address in the cases above, where this
    // option was off.
    keep.keep_audio = true;
    ProcessorHarness kept(keep);
    kept.processor.html = "<audio class=\"sf-hidden\" src=\"" + o + "/m.mp3\"></audio>";
    kept.processor._localize_external_resources();
    EXPECT_EQ(kept.processor.html, "<audio class=\"sf-hidden\" src=\"" + p + "m.mp3\"></audio>");
    // The count is of files stored: this page refers to a single one.
    EXPECT_TRUE(kept.logged("  [本地化] 完成，共下载 1 个文件 → data/"));
}

// Removing integrity and crossorigin touches those attributes only, never the same words inside
// other values; and a stored file is named relative to the folder of whoever refers to it.
TEST(ReferenceRewriting, DropsOnlyIntegrityAttributesAndNamesFilesFromTheirReferrer) {
    // Pairs of a tag and what must be left of it. Attribute names match in either case, values may
    // be unquoted, spaces may surround the equals sign, and the space before a removed attribute
    // goes with it. data-integrity is another attribute and stays.
    const std::vector<std::pair<std::string, std::string>> tags = {
        {"<img alt=\"diagram of data integrity checks\" src=\"a.png\">",
         "<img alt=\"diagram of data integrity checks\" src=\"a.png\">"},
        {"<img title='crossorigin integrity=x' data-integrity=\"y\" integrity=\"sha384-z\" crossorigin>",
         "<img title='crossorigin integrity=x' data-integrity=\"y\">"},
        {"<script INTEGRITY=sha384-q src=\"a.js\" CrossOrigin=\"use-credentials\" "
         "data-x=\"integrity\"></script>",
         "<script src=\"a.js\" data-x=\"integrity\"></script>"},
        {"<link href=\"a.css\" integrity = \"sha\" rel=stylesheet>", "<link href=\"a.css\" rel=stylesheet>"},
    };
    for (const auto& [tag, expected] : tags) EXPECT_EQ(without_integrity_attributes(tag), expected) << tag;

    // Each entry holds the referrer's folder, the stored file and the expected reference, both
    // paths counted from the output folder. From css to data/a.b/f.woff2 there is no shared
    // folder, so one step up comes first. From css/parts to css/theme.css the shared css is left
    // out, which gives ../theme.css. In the last entry the leading ./ is dropped and the space and
    // # are percent-encoded, because a bare # would start a fragment.
    const std::vector<std::tuple<std::string, std::string, std::string>> references = {
        {"", "data/a.b/f.woff2", "data/a.b/f.woff2"},        // the page, a file of another host
        {"data", "data/a.b/f.woff2", "a.b/f.woff2"},         // data/style.css
        {"css", "data/a.b/f.woff2", "../data/a.b/f.woff2"},  // a stylesheet of the page's site
        {"css/parts", "css/theme.css", "../theme.css"},
        {"", "./css/space name#1.css", "css/space%20name%231.css"},
    };
    for (const auto& [folder, stored, expected] : references)
        EXPECT_EQ(WebPageProcessor::reference_from(folder, stored), expected) << folder << " " << stored;
}

// a.css imports b.css, which imports a.css again and also c.css. Following imports must end
// although the first file is met a second time while its own imports are being handled.
TEST(ReferenceRewriting, RewritesStylesheetsOnceEvenInImportCycles) {
    FixtureSite site;
    const std::string p = prefix_of(site);
    site.serve("/css/a.css", "@import \"b.css\";\nbody{background:url('../img/bg.png')}");
    // Covers an unquoted relative import next to an absolute one.
    site.serve("/css/b.css", "@import url(a.css);\n@import url(\"" + site.url("/css/c.css") + "\");\n.x{}");
    site.serve("/css/c.css", ".c{}");
    site.serve("/img/bg.png", "png");
    site.serve("/font.woff2", "font");
    ProcessorHarness harness;
    harness.processor.original_url = site.url("/index.html");
    harness.processor.html = "<link rel=\"stylesheet\" href=\"css/a.css\">";
    // Stores the linked stylesheet, follows its imports and rewrites the references inside the
    // stored copies as well as the one in the page.
    harness.processor._localize_external_styles();
    EXPECT_EQ(harness.processor.html, "<link rel=\"stylesheet\" href=\"" + p + "css/a.css\">");
    // Both reference forms come out as url("..."). The image path reads the same as before because
    // the stored folders mirror the site's: css/a.css and img/bg.png lie under the same prefix.
    EXPECT_EQ(tavrin::testing::read_file(harness.output() / (p + "css/a.css")),
              "@import url(\"b.css\");\nbody{background:url(\"../img/bg.png\")}");
    // The absolute address of c.css shrinks to its bare name, since both files are stored in the
    // same css folder.
    EXPECT_EQ(tavrin::testing::read_file(harness.output() / (p + "css/b.css")),
              "@import url(\"a.css\");\n@import url(\"c.css\");\n.x{}");
    // One request shows that the import back to a.css was answered from memory.
    EXPECT_EQ(site.count("/css/a.css"), 1);
    EXPECT_TRUE(harness.logged("  [CSS递归] ✓ 已更新 a.css 中的内部引用"));

    // Inline styles: a font of another host is named from data/, where data/style.css lies.
    ProcessorHarness inline_styles;
    inline_styles.processor.original_url = site.url("/index.html");
    // Inline styles are kept apart from the page's HTML in this list, one entry per block.
    inline_styles.processor.css_blocks = {"@font-face{src:url(" + site.url("/font.woff2") + ")}"};
    inline_styles.processor._localize_inline_css_urls();
    // substr(5) drops "data/" from the prefix. A stylesheet inside data/ would otherwise point to
    // data/data/.
    EXPECT_EQ(inline_styles.processor.css_blocks[0],
              "@font-face{src:url(\"" + p.substr(5) + "font.woff2\")}");
    EXPECT_TRUE(std::filesystem::exists(inline_styles.output() / (p + "font.woff2")));
    // This count is of style blocks changed, not of files.
    EXPECT_TRUE(inline_styles.logged("  [CSS] 本地化内联CSS中的 1 个样式块"));
}

}  // namespace
}  // namespace tavrin::web2local
