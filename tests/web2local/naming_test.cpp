// Address clean-up, resolution (RFC 3986) and flat naming; character references; decoding.
#include <gtest/gtest.h>

#include "processor_harness.h"
#include "support/temp_dir.h"
#include "web2local/charset.h"
#include "web2local/html_entities.h"
#include "web2local/url.h"

namespace tavrin::web2local {
namespace {

using testing::ProcessorHarness;

// Runs tables of inputs and expected outputs through the address, naming, character reference and
// charset functions. Free functions are called directly, while the naming rules that depend on the
// current page go through a ProcessorHarness, whose page address or file path supplies the base.
// The loops use EXPECT and print the input, so one bad row does not hide the others.
TEST(Url, ResolvesTheExamplesOfRfc3986) {
    // The base ends in a segment with a parameter and a query, which shows what each kind of
    // reference keeps: "g" replaces both, "?y" keeps "d;p" and changes the query, and "#s" keeps
    // the two. Surplus ".." steps stop at the root, and dots after "?" or "#" are left alone.
    const std::string base = "http://a/b/c/d;p?q";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& [reference, expected] : cases)
        EXPECT_EQ(resolve_reference(base, reference), expected) << reference;
}

TEST(Naming, CleansAndResolvesAddresses) {
    // A page loses its query, whatever the case of its extension, while a script keeps its own
    // because "?v=1" may select another file. An address holding the removal marker becomes empty.
    const std::vector<std::pair<std::string, std::string>> cleaned = {
        {"https://a.b/page.html?from=menu", "https://a.b/page.html"},
        {"https://a.b/PAGE.HTM?x", "https://a.b/PAGE.HTM"},
        {"https://a.b/app.js?v=1", "https://a.b/app.js?v=1"},
        {"https://a.b/[Unsafe-URL-Removed]/x.js", ""},
    };
    for (const auto& [address, expected] : cleaned)
        EXPECT_EQ(WebPageProcessor::_clean_url(address), expected) << address;

    ProcessorHarness harness;
    // The last segment is dropped to get the base folder "/app/", so "../img/x.png" climbs one
    // level to "/img/x.png".
    harness.processor.original_url = "https://a.b/app/index.html";
    // An empty result means there is nothing to fetch. That covers inline data, fragments,
    // scripts, mail links and drive paths, and also the relative "data/style.css", since "data/"
    // is where the naming test below puts files from outside the page's folder.
    const std::vector<std::pair<std::string, std::string>> resolved = {
        {"../img/x.png", "https://a.b/img/x.png"},
        {"//c.d/x.js", "https://c.d/x.js"},
        {"http://e.f/y.css", "http://e.f/y.css"},
        {"data:image/png;base64,AA", ""},
        {"#top", ""},
        {"javascript:void(0)", ""},
        {"blob:https://a.b/1", ""},
        {"data/style.css", ""},
        {"x[unsafe-url-removed]", ""},
        {"C:\\pics\\x.png", ""},
        {"mailto:a@b.c", ""},
        {"s.css?v=2#f", "https://a.b/app/s.css?v=2#f"},
    };
    for (const auto& [reference, expected] : resolved) {
        EXPECT_EQ(harness.processor._resolve_url(reference), expected) << reference;
    }
}

TEST(Naming, ResolvesAgainstTheLocalPageFolder) {
    tavrin::testing::TempDir site;
    const auto page = site.write("page/index.html", "<p></p>");
    site.write("page/img/x.png", "png");
    // Here the page is a file on disk, so references resolve to file paths instead of web
    // addresses.
    ProcessorHarness harness({}, page.string());
    EXPECT_EQ(harness.processor._resolve_url("img/x.png"), (site.path() / "page/img/x.png").string());
    // A file that does not exist leaves the reference as it was written, so a caller cannot take a
    // changed result for granted.
    EXPECT_EQ(harness.processor._resolve_url("img/missing.png"), "img/missing.png");
    // A stylesheet's own folder is the base of its references.
    EXPECT_EQ(harness.processor._resolve_url("../img/x.png", (site.path() / "page/css/s.css").string()),
              (site.path() / "page/img/x.png").string());
}

TEST(Naming, KeepsTheSitesLayoutAndGivesOtherHostsAFolder) {
    ProcessorHarness harness;  // the page is https://a.b/app/index.html
    // Addresses below the page's own folder keep their relative path, and the host is compared
    // without regard to case. Anything else goes below "data/" and its host, even on the same
    // site: "/lib/app.js" is outside "/app/", so it becomes "data/a.b/lib/app.js". The colon
    // before a port turns into "_", and an address without a file name gets "resource.bin".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://a.b/app/lib/app.js?v=3", "lib/app.js"},
        {"https://A.B/app/css/x.css", "css/x.css"},
        {"https://a.b/lib/app.js", "data/a.b/lib/app.js"},
        {"http://a.b:8080/", "data/a.b_8080/resource.bin"},
        {"https://a.b/getScript?name=x.js", "data/a.b/getScript.js"},
        {"https://a.b/app/data.json?x=1", "data.json"},
        {"https://cdn.jsx.b/lib", "data/cdn.jsx.b/lib.js"},
        {"https://a.b/app/img/space%20name.png", "img/space name.png"},
        {"https://a.b/app/%E4%B8%AD.png", "中.png"},
        {"https://a.b/app/a%2Fb%3F%3A.png", "a_b__.png"},
        {"https://a.b/app/x/%2E%2E/y.png", "x/_/y.png"},
        {"https://a.b/app/", "resource.bin"},
        {"https://u:p@a.b/s.css#x", "data/u_p@a.b/s.css"},
        {"C:\\site\\img\\x.png", "data/_x.png"},
        {"/tmp/site/x.png", "data/_x.png"},
    };
    // Escapes are decoded, but a decoded separator must not create a folder: "a%2Fb%3F%3A.png"
    // gives "a_b__.png", and an encoded ".." becomes "_" instead of climbing. A name without an
    // extension can gain one from the rest of the address, as "getScript?name=x.js" does.
    for (const auto& [address, expected] : cases) {
        // Two rows expect the same "data/_x.png" from one harness, so this function does not make
        // names unique by itself.
        EXPECT_EQ(harness.processor._url_to_local_name(address), expected) << address;
    }
    // The opposite direction, from file name to reference. "%", "#" and "?" have to be escaped or
    // a browser would read them as an escape, a fragment or a query; "/" stays a separator.
    EXPECT_EQ(encode_reference_path("img/space name%#?.png"), "img/space%20name%25%23%3F.png");
}

TEST(CharacterReferences, UnescapeByHtml5Rules) {
    // Text is unescaped once, so "&amp;amp;" stops at "&amp;". Without a full match the longest
    // known prefix counts: "&notit;" yields the not sign followed by "it;", while "&notin;" is a
    // name of its own. Number 128 is read as Windows-1252, giving the euro sign, and zero,
    // surrogates and values above 0x10FFFF become U+FFFD.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&lt;p class=&quot;a&quot;&gt;", "<p class=\"a\">"},
        {"&#60;&#x3C;&#X3c;", "<<<"},
        {"&amp;amp;", "&amp;"},
        {"&ampx", "&x"},
        {"&notit;", "\xC2\xACit;"},
        {"&notin;", "\xE2\x88\x89"},
        {"&NotNestedGreaterGreater;", "\xE2\xAA\xA2\xCC\xB8"},
        {"&#128;", "\xE2\x82\xAC"},
        {"&#0;", "\xEF\xBF\xBD"},
        {"&#xD800;", "\xEF\xBF\xBD"},
        {"&#x110000;", "\xEF\xBF\xBD"},
        {"&#1;x", "x"},
        {"&bogus; & &# &#x;", "&bogus; & &# &#x;"},
        {"&nbsp", "\xC2\xA0"},
        {"中&copy;文", "中\xC2\xA9文"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(unescape_html(text), expected) << text;
}

TEST(Charset, DecodesDetectsAndDeclares) {
    EXPECT_EQ(content_type_charset("text/html; charset=GBK"), "GBK");
    EXPECT_EQ(content_type_charset("text/html;charset=\"utf-8\""), "utf-8");
    EXPECT_EQ(content_type_charset("text/html"), "");
    const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文
    // value_or turns a failed decode into an ordinary mismatch instead of an access to an empty
    // optional.
    EXPECT_EQ(decode_strict(gbk, "gbk").value_or(""), "中文");
    EXPECT_FALSE(decode_strict("\xFF\xFF", "utf-8").has_value());
    // Byte 0xFF cannot occur in UTF-8. The strict decoder above refuses the whole text, while this
    // one puts U+FFFD in its place and keeps the neighbours. The literal is split because "b" is a
    // hex digit and would extend the escape.
    EXPECT_EQ(decode_lenient("a\xFF"
                             "b",
                             "utf-8"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(decode_lenient("\xE9", "iso-8859-1"), "\xC3\xA9");
    EXPECT_EQ(detect_encoding("plain ascii"), "UTF-8");

    // A declaration counts in the first 1,024 bytes only, and names as browsers read them.
    EXPECT_EQ(declared_page_charset("<meta charset=\"GB2312\">"), "GB18030");
    EXPECT_EQ(declared_page_charset("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">"),
              "WINDOWS-1252");
    // The 1,024 spaces fill the window exactly, so the tag starts one byte too late to count.
    EXPECT_EQ(declared_page_charset(std::string(1024, ' ') + "<meta charset=\"gbk\">"), "");
    EXPECT_EQ(declared_page_charset("<meta charset=\"no-such-set\">"), "");
    // Just the real declaration changes; the second tag merely has "charset=gbk" in the content of
    // a named meta.
    EXPECT_EQ(declare_utf8_page("<head><meta charset=\"gbk\"><meta name=\"x\" content=\"charset=gbk\"></head>"),
              "<head><meta charset=\"utf-8\"><meta name=\"x\" content=\"charset=gbk\"></head>");
    EXPECT_EQ(declare_utf8_page("<html><head><title>t</title></head>"),
              "<html><head>\n<meta charset=\"utf-8\"><title>t</title></head>");
}

}  // namespace
}  // namespace tavrin::web2local
