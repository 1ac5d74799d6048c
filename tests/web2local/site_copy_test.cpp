// How a copy holds the site: the characters as the browser reads them, the site's layout,
// every form of stylesheet import, links to other pages, and copies of linked pages.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "fixture_site.h"
#include "processor_harness.h"
#include "support/temp_dir.h"
#include "web2local/text_util.h"

namespace tavrin::web2local {
namespace {

using testing::FixtureSite;
using testing::ProcessorHarness;

// Gives Node a command path that is not expected to exist, so these tests take the route without
// Node whatever the machine has installed.
WebPageOptions without_node() {
    WebPageOptions options;
    options.browser.node_command = "/nonexistent/node";
    return options;
}

// Callers append this last, so the pages they serve end in a 607-byte paragraph and carry no
// closing body or html tag.
std::string filler() { return "<p>" + std::string(600, 'x') + "</p>"; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each case serves raw bytes, runs the whole copy and looks for the same text as UTF-8 in the
// saved page. Together the cases fix the precedence: a byte-order mark beats the header, an early
// meta tag decides when the header names no character set, and with neither the bytes themselves
// decide.
TEST(Charset, ReadsThePageAsTheBrowserDoesAndWritesUtf8) {
    const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文
    std::string gbk_paragraphs;
    // Each paragraph adds eight GBK bytes, 240 in all; in the case with no declaration they are
    // the only evidence of the character set. The last escape ends where it should because "<" is
    // no hex digit.
    for (int index = 0; index < 30; ++index) gbk_paragraphs += "<p>" + gbk + "\xD2\xB3\xC3\xE6</p>";  // 中文页面
    // The body holds the bytes as sent, while the expected text is UTF-8 and must occur somewhere
    // in the saved page.
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
        std::string expected;
    };
    // In the late meta case the tag starts at byte 1112 (12 bytes of tags and 1100 spaces), past
    // the first 1024, so its "gbk" must not be applied to the UTF-8 body. In the windows-1252 case
    // the bytes C3 A9 must become two characters, although they would also form a valid UTF-8 "é".
    const Case cases[] = {
        {"header", "text/html; charset=gbk", "<html><head></head><body>" + gbk_paragraphs + filler(), "<p>中文页面</p>"},
        {"byte-order mark over the header", "text/html; charset=iso-8859-1",
         "\xEF\xBB\xBF<html><head></head><body><p>中文</p>" + filler(), "<p>中文</p>"},
        {"meta early", "text/html",
         "<html><head><meta charset=\"windows-1252\"></head><body><p>caf\xC3\xA9</p>" + filler(), "<p>cafÃ©</p>"},
        {"http-equiv early", "text/html",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\"></head><body>" +
             gbk_paragraphs + filler(),
         "<p>中文页面</p>"},
        {"meta after the first 1024 bytes", "text/html",
         "<html><head>" + std::string(1100, ' ') + "<meta charset=\"gbk\"></head><body><p>中文</p>" + filler(),
         "<p>中文</p>"},
        {"none, UTF-8", "text/html", "<html><head></head><body><p>中文 — don’t</p>" + filler(), "<p>中文 — don’t</p>"},
        {"none, GBK", "text/html", "<html><head></head><body>" + gbk_paragraphs + filler(), "<p>中文页面</p>"},
    };
    FixtureSite site;
    int number = 0;
    for (const auto& each : cases) {
        // One server serves all cases, so each needs its own path, /page0.html to /page6.html.
        const std::string path = "/page" + std::to_string(number++) + ".html";
        site.serve(path, each.body, each.content_type);
        ProcessorHarness harness(without_node(), site.url(path));
        const auto result = harness.processor.run();
        ASSERT_TRUE(result.success) << each.name << "\n" << harness.log_text();
        const std::string written = tavrin::testing::read_file(result.page_path);
        EXPECT_TRUE(contains(written, each.expected)) << each.name << "\n" << written.substr(0, 300);
        EXPECT_FALSE(written.starts_with("\xEF\xBB\xBF")) << each.name;
        // Exactly one declaration, and it names UTF-8.
        const std::string lowered = ascii_lower(written);
        // Two spellings pass: the short meta attribute in quotes, and the http-equiv form, where
        // the charset stands inside the content value. Lowering the page first lets "UTF-8" match
        // too.
        EXPECT_TRUE(contains(lowered, "charset=\"utf-8\"") || contains(lowered, "charset=utf-8")) << each.name;
        // An old name found here would mean that the page's own declaration survived and now
        // contradicts the UTF-8 text. iso-8859-1 is not looked for, because it occurs only in a
        // response header.
        EXPECT_FALSE(contains(lowered, "gbk") || contains(lowered, "windows-1252")) << each.name;
    }
}

TEST(Charset, StoresStylesheetsAsUtf8FromTheirOwnCharacterSet) {
    FixtureSite site;
    const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文
    // The page's GBK is named by its header alone. Neither stylesheet response names a character
    // set, so plain.css has only the page to go by.
    site.serve("/p.html",
               "<html><head><link rel=\"stylesheet\" href=\"plain.css\"><link rel=\"stylesheet\" "
               "href=\"declared.css\"></head><body>" +
                   gbk + filler(),
               "text/html; charset=gbk");
    // Without a declaration a stylesheet is read in its page's character set.
    site.serve("/plain.css", "p::after{content:\"" + gbk + "\"}", "text/css");
    // The copy must change the name in this rule to "UTF-8", because the stored bytes are UTF-8
    // and a kept "gbk" would make a browser misread them.
    site.serve("/declared.css", "@charset \"gbk\";\np::before{content:\"" + gbk + "\"}", "text/css");
    ProcessorHarness harness(without_node(), site.url("/p.html"));
    ASSERT_TRUE(harness.processor.run().success) << harness.log_text();
    // Comparing the whole file also shows that no @charset rule is added to a sheet that had none.
    EXPECT_EQ(tavrin::testing::read_file(harness.output() / "plain.css"), "p::after{content:\"中文\"}");
    EXPECT_EQ(tavrin::testing::read_file(harness.output() / "declared.css"),
              "@charset \"UTF-8\";\np::before{content:\"中文\"}");
}

// One stylesheet with five imports is copied twice, as a folder and as a single file. Each
// imported sheet names an image, so the folder copy has to follow references two steps beyond
// main.css.
TEST(StylesheetImports, FollowsEveryFormAndKeepsItsConditions) {
    struct Form {
        const char* written;
        // Whatever the form was, the address comes out as url("...") in double quotes, and the
        // text after it stays as written.
        const char* rewritten;
        const char* single_file_tail;  // what follows the data: address in the single file
    };
    const Form forms[] = {
        {"@import \"a.css\";", "@import url(\"a.css\");", "\");"},
        {"@import 'b.css' screen;", "@import url(\"b.css\") screen;", "\") screen;"},
        {"@import url(c.css) print;", "@import url(\"c.css\") print;", "\") print;"},
        {"@import url(\"d.css\") layer(base);", "@import url(\"d.css\") layer(base);", "\") layer(base);"},
        {"@import url('e.css') supports(display: grid) and (min-width: 1px);",
         "@import url(\"e.css\") supports(display: grid) and (min-width: 1px);",
         "\") supports(display: grid) and (min-width: 1px);"},
    };
    FixtureSite site;
    std::string main_css;
    // The imports go before the body rule, because CSS ignores an @import that follows an ordinary
    // rule.
    for (const auto& form : forms) main_css += std::string(form.written) + "\n";
    main_css += "body{margin:0}";
    site.serve("/s/css/main.css", main_css, "text/css");
    for (const char letter : std::string("abcde")) {
        const std::string name(1, letter);
        // The address is relative to the sheet, not to the page: from /s/css/a.css it means
        // /s/img/a.png.
        site.serve("/s/css/" + name + ".css", "." + name + "{background:url(../img/" + name + ".png)}", "text/css");
        site.serve("/s/img/" + name + ".png", "png " + name, "image/png");
    }
    site.serve("/s/index.html", "<html><head><link rel=\"stylesheet\" href=\"css/main.css\"></head><body>" + filler(),
               "text/html; charset=utf-8");

    ProcessorHarness folder(without_node(), site.url("/s/index.html"));
    ASSERT_TRUE(folder.processor.run().success) << folder.log_text();
    const std::string stored = tavrin::testing::read_file(folder.output() / "css/main.css");
    for (const auto& form : forms) EXPECT_TRUE(contains(stored, form.rewritten)) << form.written << "\n" << stored;
    for (const char letter : std::string("abcde")) {
        const std::string name(1, letter);
        EXPECT_EQ(tavrin::testing::read_file(folder.output() / ("img/" + name + ".png")), "png " + name);
        // The css and img folders lie side by side in the copy as on the site, so the relative
        // address still fits and gains only its quotes.
        EXPECT_TRUE(contains(tavrin::testing::read_file(folder.output() / ("css/" + name + ".css")),
                             "url(\"../img/" + name + ".png\")"));
    }

    WebPageOptions single = without_node();
    single.single_file = true;
    ProcessorHarness one(single, site.url("/s/index.html"));
    const auto result = one.processor.run();
    ASSERT_TRUE(result.success) << one.log_text();
    const std::string page = tavrin::testing::read_file(result.page_path);
    // The stylesheet link keeps being a link; its imports are data: addresses with their
    // conditions after them.
    const std::string start = "<link rel=\"stylesheet\" href=\"data:text/css;charset=utf-8;base64,";
    const auto at = page.find(start);
    // The test must stop here when nothing is found, since npos plus the prefix length would wrap
    // round to a false position.
    ASSERT_NE(at, std::string::npos) << page.substr(0, 400);
    const auto begin = at + start.size();
    // Base64 has no quote character, so the next quote is the end of the attribute.
    const std::string encoded = page.substr(begin, page.find('"', begin) - begin);
    // Decoding gives three bytes for every four characters, so a buffer as long as the encoded
    // text is large enough.
    std::string sheet(encoded.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sheet.data()),
                                       reinterpret_cast<const unsigned char*>(encoded.data()),
                                       static_cast<int>(encoded.size()));
    // EVP_DecodeBlock returns -1 for bad input; the max turns that into an empty sheet, so the
    // checks below fail instead of resize receiving a huge size. Padding is counted as zero bytes,
    // so up to two may trail the text, which the searches do not mind.
    sheet.resize(static_cast<std::size_t>(std::max(length, 0)));
    for (const auto& form : forms) {
        EXPECT_TRUE(contains(sheet, form.single_file_tail)) << form.written << "\n" << sheet.substr(0, 300);
    }
    // The nested sheets are base64, which has no "@", so only the outer sheet's own at-rules are
    // counted: one for each of the five imports.
    EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '@'), 5) << sheet.substr(0, 300);
}

// The page's folder becomes the root of the copy, so /docs/guide/img/x is stored as img/x. Files
// above that folder or on another host go below data/, in a folder named after host and port.
TEST(SiteLayout, KeepsTheSitesPathsAndPutsOtherHostsInTheirOwnFolder) {
    FixtureSite site;
    FixtureSite other("127.0.0.2");
    site.serve("/docs/guide/page.html",
               "<!DOCTYPE html><html><head>"
               "<link rel=\"stylesheet\" href=\"_static/css/theme.css?v=3\">"
               "<link rel=\"canonical\" href=\"" +
                   site.url("/docs/guide/canonical.png") + "\"><link rel=\"alternate\" href=\"" +
                   site.url("/docs/guide/alt.png") + "\"><link rel=\"preconnect\" href=\"" + other.origin() +
                   "\"><link rel=\"dns-prefetch\" href=\"" + other.origin() + "/\"><link rel=\"manifest\" href=\"" +
                   site.url("/docs/guide/site.webmanifest") +
                   "\"></head><body>"
                   "<img src=\"img/space%20name.png\"><img src=\"/shared/logo.png\"><img src=\"" +
                   other.url("/cdn/pic.png") +
                   "\">"
                   "<a href=\"next.html\">next</a><a href=\"#top\">top</a><a href=\"page.html#part\">part</a>"
                   "<a href=\"mailto:a@b.c\">mail</a>" +
                   filler(),
               "text/html; charset=utf-8");
    // The file is served under its address with the query, but its stored name and the reference
    // to it drop "?v=3".
    site.serve("/docs/guide/_static/css/theme.css?v=3", "body{background:url(../img/bg.png)}", "text/css");
    site.serve("/docs/guide/_static/img/bg.png", "bg", "image/png");
    site.serve("/docs/guide/img/space%20name.png", "spaced", "image/png");
    site.serve("/shared/logo.png", "logo", "image/png");
    other.serve("/cdn/pic.png", "pic", "image/png");
    // These addresses do answer, so that the zero counts at the end show they were not asked for,
    // rather than that they failed.
    for (const char* path : {"/docs/guide/canonical.png", "/docs/guide/alt.png", "/docs/guide/site.webmanifest"})
        site.serve(path, "not a resource", "image/png");

    WebPageOptions options = without_node();
    options.download_external = true;
    ProcessorHarness harness(options, site.url("/docs/guide/page.html"));
    const auto result = harness.processor.run();
    ASSERT_TRUE(result.success) << harness.log_text();
    const auto out = harness.output();
    const std::string host_folder = "data/127.0.0.1_" + site.host().substr(site.host().find(':') + 1);
    const std::string other_folder = "data/127.0.0.2_" + other.host().substr(other.host().find(':') + 1);
    EXPECT_EQ(tavrin::testing::read_file(out / "_static/css/theme.css"), "body{background:url(\"../img/bg.png\")}");
    EXPECT_EQ(tavrin::testing::read_file(out / "_static/img/bg.png"), "bg");
    // The file name has a real space, while the reference in the page keeps %20.
    EXPECT_EQ(tavrin::testing::read_file(out / "img/space name.png"), "spaced");
    EXPECT_EQ(tavrin::testing::read_file(out / host_folder / "shared/logo.png"), "logo");
    EXPECT_EQ(tavrin::testing::read_file(out / other_folder / "cdn/pic.png"), "pic");
    const std::string page = tavrin::testing::read_file(result.page_path);
    // A link to a page that is not copied becomes absolute and so leads online. A link to the page
    // itself shrinks to its fragment, from page.html#part to #part.
    for (const std::string& reference : std::vector<std::string>{
             "href=\"_static/css/theme.css\"", "src=\"img/space%20name.png\"", "src=\"" + host_folder + "/shared/logo.png\"",
          "src=\"" + other_folder + "/cdn/pic.png\"", "href=\"" + site.url("/docs/guide/next.html") + "\"",
          std::string("href=\"#top\""), std::string("href=\"#part\""), std::string("href=\"mailto:a@b.c\"")}) {
        EXPECT_TRUE(contains(page, reference)) << reference << "\n" << page;
    }
    // Links that name no file of the page are never fetched.
    for (const char* path : {"/docs/guide/canonical.png", "/docs/guide/alt.png", "/docs/guide/site.webmanifest"})
        EXPECT_EQ(site.count(path), 0) << path;
    // A count of one also shows that the preconnect and dns-prefetch links to this host caused no
    // request.
    EXPECT_TRUE(other.received().size() == 1) << "only the picture is fetched from the other host";
}

TEST(LinkedPages, CopiesTheSitesLinkedPagesAsDeepAndAsManyAsAsked) {
    FixtureSite site;
    const auto page = [&](const std::string& path, const std::string& links) {
        site.serve(path, "<!DOCTYPE html><html><head><title>" + path + "</title></head><body>" + links + filler(),
                   "text/html");
    };
    // Of the six links three can be copied: ../outside.html lies above /book/, pic.png is an image
    // and missing.html is not served.
    page("/book/index.html",
         "<a href=\"ch1.html\">1</a><a href=\"ch2.html#s\">2</a><a href=\"sub/ch3\">3</a>"
         "<a href=\"../outside.html\">o</a><a href=\"pic.png\">p</a><a href=\"missing.html\">m</a>");
    // The link back to the index closes a loop, so a page already taken must be recognised and
    // linked to.
    page("/book/ch1.html", "<a href=\"ch1-1.html\">1.1</a><a href=\"index.html#top\">home</a>");
    page("/book/ch2.html", "<a href=\"ch1.html\">1</a>");
    // This address has no extension, and its copy has to gain one: sub/ch3.html.
    page("/book/sub/ch3", "<a href=\"../index.html\">home</a><a href=\"../ch2.html\">2</a>");
    page("/book/ch1-1.html", "<a href=\"ch1.html\">up</a>");
    page("/outside.html", "");
    site.serve("/book/pic.png", "png", "image/png");

    // The depth counts link steps from the index; the limit counts linked pages, without the index
    // itself.
    struct Case {
        int depth;
        int limit;
        std::vector<std::string> copied;
    };
    // ch1-1 is two steps away, through ch1, so depth 1 leaves it out and depth 2 brings it in. In
    // the last case the depth would allow more, but the first two links in page order use up the
    // limit.
    const Case cases[] = {
        {1, 20, {"ch1.html", "ch2.html", "sub/ch3.html"}},
        {2, 20, {"ch1.html", "ch2.html", "sub/ch3.html", "ch1-1.html"}},
        {3, 2, {"ch1.html", "ch2.html"}},
    };
    for (const auto& each : cases) {
        WebPageOptions options = without_node();
        options.copy_linked_pages = true;
        options.link_depth = each.depth;
        options.page_limit = each.limit;
        ProcessorHarness harness(options, site.url("/book/index.html"));
        const auto result = harness.processor.run();
        ASSERT_TRUE(result.success) << harness.log_text();
        const auto out = harness.output();
        for (const auto& copied : each.copied)
            EXPECT_TRUE(std::filesystem::exists(out / copied)) << each.depth << " " << copied << "\n" << harness.log_text();
        EXPECT_FALSE(std::filesystem::exists(out / "outside.html"));
        EXPECT_FALSE(std::filesystem::exists(out / "pic.png.html"));
        const std::string index = tavrin::testing::read_file(out / "index.html");
        EXPECT_TRUE(contains(index, "href=\"ch1.html\"")) << index;
        // Links to whatever was not copied turn into absolute addresses, because a relative one
        // would point at a file that the folder does not hold.
        EXPECT_TRUE(contains(index, "href=\"" + site.url("/outside.html") + "\""));
        EXPECT_TRUE(contains(index, "href=\"" + site.url("/book/pic.png") + "\""));
        EXPECT_TRUE(contains(index, "href=\"" + site.url("/book/missing.html") + "\""));
        if (each.limit > 2) {
            EXPECT_TRUE(contains(index, "href=\"ch2.html#s\"")) << index;
            EXPECT_TRUE(contains(index, "href=\"sub/ch3.html\"")) << index;
            const std::string third = tavrin::testing::read_file(out / "sub/ch3.html");
            EXPECT_TRUE(contains(third, "href=\"../index.html\"")) << third;
            EXPECT_TRUE(contains(third, "href=\"../ch2.html\"")) << third;
            const std::string first = tavrin::testing::read_file(out / "ch1.html");
            // The same link is local or absolute depending on whether its target was copied; at
            // depth 1 ch1-1 was not.
            EXPECT_TRUE(contains(first, each.depth >= 2 ? "href=\"ch1-1.html\"" : "href=\"" + site.url("/book/ch1-1.html") + "\""))
                << first;
            EXPECT_TRUE(contains(first, "href=\"index.html#top\"")) << first;
        } else {
            // This can hold only because each harness writes to an output folder of its own: the
            // earlier cases did store this file.
            EXPECT_FALSE(std::filesystem::exists(out / "sub/ch3.html"));
        }
    }
}

}  // namespace
}  // namespace tavrin::web2local
