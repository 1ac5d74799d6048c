// The route POST "/api/web2local/convert": body checks, containment, and a whole fixture site
// converted and then opened from disk in Chromium with the network blocked.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture_site.h"
#include "processor_harness.h"
#include "server/local_addresses.h"
#include "support/temp_dir.h"
#include "web2local/child_process.h"
#include "web2local/routes.h"

namespace tavrin::web2local {
namespace {

using testing::FixtureSite;

// Calls the route handler directly, with no HTTP server in between, on a courseware folder inside
// a temporary directory. `dir` comes first because the constructor builds `context.templates_dir`
// from it. `defaults` stays open so that a test can swap the address policy before it posts.
struct RouteHarness {
    tavrin::testing::TempDir dir;
    server::RouteContext context;
    WebPageOptions defaults;

    RouteHarness() {
        // The folder name is not ASCII, so output paths built below it have to survive such
        // characters.
        context.templates_dir = dir.path() / "我的课件";
        std::filesystem::create_directories(context.templates_dir);
        // No program exists at this path, so conversions through this harness have to succeed on
        // the plain request; the headless browser cannot start.
        defaults.browser.node_command = "/nonexistent/node";
        defaults.network.idle_timeout = std::chrono::milliseconds(3000);
        defaults.network.address_policy = AddressPolicy::permissive();
    }
    // Takes the body as raw text so that malformed JSON can be sent too. The reply is parsed with
    // exceptions on, so a response that is not JSON, even an error, fails the test. It reads the
    // harness without changing it, which lets two threads post through one harness.
    std::pair<int, nlohmann::json> post(const std::string& body) const {
        server::Request request;
        request.method = "POST";
        request.path = "/api/web2local/convert";
        request.body = body;
        const auto response = api_web2local_convert(request, context, defaults);
        return {response.status, nlohmann::json::parse(response.body)};
    }
};

TEST(ConvertRoute, RefusesBadBodiesAndPathsOutsideTheCourseware) {
    RouteHarness harness;
    // The two path cases have an acceptable address under the permissive policy, so their 400 has
    // to come from the path. "a/../../x" begins inside the folder, but normalises to "../x" and
    // leaves it. The array is valid JSON of the wrong type and is answered with 500, unlike a
    // missing or unusable address, which gives 400.
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {R"({})", 400, "请提供网址"},
        {R"({"url":"C:\\page.html"})", 400, "请提供网址"},
        {R"({"url":"ftp://a.b/x"})", 400, "请提供网址"},
        {R"({"url":"http://127.0.0.1:9/x","output_path":"../x"})", 400, "路径越界"},
        {R"({"url":"http://127.0.0.1:9/x","output_path":"a/../../x"})", 400, "路径越界"},
        {R"([1,2])", 500, "请求体必须是 JSON 对象"},
    };
    for (const auto& [body, status, message] : cases) {
        const auto [code, reply] = harness.post(body);
        EXPECT_EQ(code, status) << body;
        // The default is true, the opposite of what is expected, so a reply without the field
        // fails as well.
        EXPECT_EQ(reply.value("success", true), false) << body;
        EXPECT_EQ(reply.value("message", ""), message) << body;
    }
    // For text that does not parse, the test requires some message but does not fix its wording.
    const auto [code, reply] = harness.post("not json");
    EXPECT_EQ(code, 500);
    EXPECT_FALSE(reply.value("message", "").empty());
}

// A 1x1 PNG.
const std::string PNG_BYTES = std::string(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89"
    "\x00\x00\x00"
    "\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99=\x1d\x00\x00\x00\x00IEND\xae"
    "B`\x82",
    70);

// Returns the first of the two fonts that can be opened, and an empty string if neither can. The
// site then serves an empty font file, and the font check of the offline render cannot pass,
// because it needs a font Chromium really loads.
std::string font_bytes() {
    for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}) {
        std::ifstream file(path, std::ios::binary);
        if (file) return std::string(std::istreambuf_iterator<char>(file), {});
    }
    return {};
}

// Registers a page whose resources are reached in different ways: by relative and absolute
// addresses, through stylesheets, inline as data, and as mere strings inside a script. The
// expected file list in the conversion test mirrors these paths, so the two have to be changed
// together.
void serve_fixture_site(FixtureSite& site) {
    // The image, audio and video addresses are absolute and contain this origin. The conversion
    // test later searches the copy for it to prove that they were rewritten.
    const std::string o = site.origin();
    site.serve(
        "/site/index.html",
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Fixture</title>\n"
        "<link rel=\"stylesheet\" href=\"css/main.css\" integrity=\"sha384-abc\" crossorigin=\"anonymous\">\n"
        "<link rel=\"preconnect\" href=\"https://example.invalid\">\n"
        "<style>@font-face{font-family:\"FixtureFont\";src:url(\"fonts/f.ttf\")}\n"
        ".inline{color:rgb(1, 2, 3);font-family:\"FixtureFont\"}</style>\n"
        "<script src=\"js/lib.js\"></script>\n"
        "</head><body>\n<h1>标题</h1>\n<p class=\"inline\">文字</p>\n<!-- tracking comment -->\n"
        "<img id=\"pic\" src=\"" +
            o +
            "/site/img/a.png\">\n"
            "<audio controls src=\"" +
            o +
            "/site/media/a.mp3\"></audio>\n"
            "<video src=\"" +
            o + "/site/media/v.mp4\" poster=\"" + o +
            "/site/img/a.png\"></video>\n"
            "<iframe srcdoc=\"&lt;p&gt;small&lt;/p&gt;\"></iframe>\n"
            "<script>window.appReady = true; const model = './models/model.json';\n"
            "const runtime = './vendor/wasm';</script>\n"
            "<img "
            "src=\"data:image/"
            "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/"
            "iZk9HQAAAABJRU5ErkJggg==\">\n"
            "</body></html>",
        "text/html; charset=utf-8");
    // Two steps away from the page: theme.css is named only in this import. The background is
    // relative to the stylesheet, so ../img/bg.png means /site/img/bg.png, not a path beside the
    // page.
    site.serve("/site/css/main.css", "@import \"theme.css\";\n.inline{background:url(../img/bg.png)}");
    site.serve("/site/css/theme.css", "h1{color:rgb(4, 5, 6)}");
    site.serve("/site/fonts/f.ttf", font_bytes());
    site.serve("/site/js/lib.js", "window.libLoaded = true;");
    site.serve("/site/img/a.png", PNG_BYTES);
    site.serve("/site/img/bg.png", PNG_BYTES);
    site.serve("/site/media/a.mp3", "mp3");
    site.serve("/site/media/v.mp4", "mp4");
    // The page's script mentions model.json as a plain string, and the two shard names occur only
    // in this manifest. Fetching them means reading the JSON and resolving its paths against the
    // folder of model.json.
    site.serve("/site/models/model.json",
               R"({"weightsManifest":[{"paths":["group1-shard1of2.bin","group1-shard2of2.bin"]}]})");
    site.serve("/site/models/group1-shard1of2.bin", "w1");
    site.serve("/site/models/group1-shard2of2.bin", "w2");
    // The page's script names just the folder ./vendor/wasm. Neither file name appears in anything
    // the site serves, so the converter has to ask for them by itself.
    site.serve("/site/vendor/wasm/vision_wasm_internal.js", "wasm-js");
    site.serve("/site/vendor/wasm/vision_wasm_internal.wasm", "wasm");
    std::string gbk_text;  // 中文页面, often enough for the detector to recognise it
    for (int index = 0; index < 20; ++index) gbk_text += "<p>\xD6\xD0\xCE\xC4\xD2\xB3\xC3\xE6</p>";
    site.serve("/gbk.html",
               "<!DOCTYPE html><html><body>" + gbk_text + std::string(600, ' ') + "</body></html>",
               "text/html; charset=gbk");
}

// Opens the page from disk in Chromium with every non-file request refused and reports what
// loaded.
nlohmann::json render_offline(const std::filesystem::path& page) {
    // Has to outlive the child process, since it holds both the script and the working directory.
    tavrin::testing::TempDir scratch;
    // Requests other than file: ones are aborted, so whatever the report says was loaded came from
    // disk or from data inside the page. Standard output carries nothing but the JSON report,
    // because the caller parses it whole; errors go to standard error with exit status 1. The font
    // is requested explicitly and awaited, otherwise its status could be read before loading ends.
    const auto script = scratch.write("render.js", R"JS(
const playwright = require('playwright-core');
(async () => {
  const browser = await playwright.chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run', '--allow-file-access-from-files'] });
  const page = await browser.newPage();
  const blocked = [];
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:')) return route.continue();
    blocked.push(url);
    return route.abort();
  });
  await page.goto('file://' + process.argv[2], { waitUntil: 'load' });
  const report = await page.evaluate(async () => {
    await document.fonts.load('16px FixtureFont');
    await document.fonts.ready;
    const img = document.getElementById('pic');
    const inline = document.querySelector('.inline');
    return {
      h1: getComputedStyle(document.querySelector('h1')).color,
      inline: getComputedStyle(inline).color,
      background: getComputedStyle(inline).backgroundImage,
      font: [...document.fonts].some((f) => f.family.includes('FixtureFont') && f.status === 'loaded'),
      image: img.complete && img.naturalWidth > 0,
      app: window.appReady === true,
      lib: window.libLoaded === true,
    };
  });
  report.blocked = blocked;
  process.stdout.write(JSON.stringify(report));
  await browser.close();
})().catch((error) => { console.error(String(error)); process.exit(1); });
)JS");
    // The script lies in a temporary folder, where Node's usual search through parent folders
    // would not find playwright-core. NODE_PATH supplies the module folders, joined with colons:
    // /a and /b become "/a:/b", with no colon in front.
    std::string node_path;
    for (const auto& folder : node_module_folders())
        node_path += (node_path.empty() ? "" : ":") + folder.string();
    ChildRun run;
    run.arguments = {"node", script.string(), page.string()};
    run.working_directory = scratch.path();
    run.added_environment = {{"NODE_PATH", node_path}};
    run.timeout = std::chrono::seconds(60);
    const auto outcome = run_child(run);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.standard_error << outcome.error;
    // Parsing without exceptions turns broken or empty output into a discarded value. It is not an
    // object, so the caller's ASSERT_TRUE on is_object() stops the test there.
    return nlohmann::json::parse(outcome.standard_output, nullptr, false);
}

TEST(ConvertRoute, ConvertsAFixtureSiteThatThenRendersOffline) {
    FixtureSite site;
    serve_fixture_site(site);
    RouteHarness harness;
    // The suffix contains folder parts, yet the page is expected as index_20250101.html directly
    // in the output folder: only the last part may reach the file name.
    nlohmann::json body = {{"url", site.url("/site/index.html")},
                           {"output_path", ""},
                           {"extract_inline", true},
                           {"download_external", true},
                           {"index_suffix", "../x/20250101"}};
    const auto [status, reply] = harness.post(body.dump());
    ASSERT_EQ(status, 200) << reply.dump(2);
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["message"], "转换完成");
    EXPECT_EQ(reply["output_path"], "localpage");
    // The reply gives the folder relative to the courseware folder, so the absolute path is put
    // together here.
    const auto out = harness.context.templates_dir / "localpage";
    const auto files = reply["files"].get<std::vector<std::string>>();
    // The site's files keep their paths relative to the page.
    const std::string prefix = "img/";
    // Four of these names are not served by the site. The page index_20250101.html takes the
    // suffix, image_0.png stands for the image embedded as data, and data/style.css and
    // data/app.js for the inline style and script that extract_inline moves out.
    for (const std::string& expected :
         std::vector<std::string>{"index_20250101.html", "image_0.png", "data/style.css", "data/app.js",
                                  "css/main.css", "css/theme.css", "fonts/f.ttf", "js/lib.js", "img/a.png",
                                  "img/bg.png", "media/a.mp3", "media/v.mp4"}) {
        EXPECT_NE(std::find(files.begin(), files.end(), expected), files.end()) << expected << "\n"
                                                                                << reply["files"].dump();
    }
    // These are looked up on disk, not in the reply's file list. They must keep their relative
    // places because the script still refers to them by ./models and ./vendor/wasm.
    for (const char* preserved :
         {"models/model.json", "models/group1-shard1of2.bin", "models/group1-shard2of2.bin",
          "vendor/wasm/vision_wasm_internal.js", "vendor/wasm/vision_wasm_internal.wasm"}) {
        EXPECT_TRUE(std::filesystem::exists(out / preserved)) << preserved;
    }
    const auto logs = reply["logs"].get<std::vector<std::string>>();
    ASSERT_FALSE(logs.empty());
    // The line break is part of the first log entry, so entries are not necessarily single lines.
    EXPECT_EQ(logs.front(), "\n=======================================================");
    EXPECT_NE(std::find(logs.begin(), logs.end(), "  转换完成！"), logs.end());
    const std::string page = tavrin::testing::read_file(out / "index_20250101.html");
    // A kept integrity attribute would make the browser reject a stylesheet whose content does not
    // match the hash.
    EXPECT_EQ(page.find("integrity"), std::string::npos);
    EXPECT_EQ(page.find("tracking comment"), std::string::npos);
    EXPECT_EQ(page.find(site.origin()), std::string::npos) << page;

    const auto report = render_offline(out / "index_20250101.html");
    ASSERT_TRUE(report.is_object());
    // This colour is set only in theme.css, so it proves that the import inside main.css still
    // resolves from disk.
    EXPECT_EQ(report["h1"], "rgb(4, 5, 6)") << report.dump();
    EXPECT_EQ(report["inline"], "rgb(1, 2, 3)") << report.dump();
    // The computed value is an absolute file address containing the temporary folder, so just its
    // stable end, img/bg.png, is compared.
    EXPECT_NE(report["background"].get<std::string>().find(prefix + "bg.png"), std::string::npos)
        << report.dump();
    // The font rule stood in the page with the address fonts/f.ttf. Once the style is moved to
    // data/style.css, the same text would point to data/fonts/f.ttf, so this also checks that
    // addresses are adjusted to the new place.
    EXPECT_EQ(report["font"], true) << report.dump();
    EXPECT_EQ(report["image"], true) << report.dump();
    EXPECT_EQ(report["app"], true) << report.dump();
    EXPECT_EQ(report["lib"], true) << report.dump();

    // A GBK page into its own folder.
    const auto [gbk_status, gbk_reply] =
        harness.post(nlohmann::json{{"url", site.url("/gbk.html")}, {"output_path", "gbk"}}.dump());
    ASSERT_EQ(gbk_status, 200) << gbk_reply.dump();
    // The file is compared byte for byte with a UTF-8 literal, so the text is found only if the
    // GBK bytes were converted.
    EXPECT_NE(
        tavrin::testing::read_file(harness.context.templates_dir / "gbk/index.html").find("<p>中文页面</p>"),
        std::string::npos);
}

// Runs two conversions at once on one harness, with separate output folders, and looks in each log
// for an address that belongs to the other.
TEST(ConvertRoute, KeepsTheLogsOfSimultaneousConversionsApart) {
    FixtureSite site;
    serve_fixture_site(site);
    RouteHarness harness;
    std::pair<int, nlohmann::json> first;
    std::pair<int, nlohmann::json> second;
    // The thread writes `first` and the main thread writes `second`. `first` is not read until
    // after the join, so neither needs a lock.
    std::thread other([&] {
        first = harness.post(
            nlohmann::json{{"url", site.url("/site/index.html")}, {"output_path", "one"}}.dump());
    });
    second = harness.post(nlohmann::json{{"url", site.url("/gbk.html")}, {"output_path", "two"}}.dump());
    other.join();
    ASSERT_EQ(first.first, 200);
    ASSERT_EQ(second.first, 200);
    // "gbk.html" occurs only in the second request's address and "/site/" only in the first's, so
    // finding one in the wrong log means that lines were mixed.
    for (const auto& line : first.second["logs"])
        EXPECT_EQ(line.get<std::string>().find("gbk.html"), std::string::npos);
    for (const auto& line : second.second["logs"])
        EXPECT_EQ(line.get<std::string>().find("/site/"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::web2local

namespace tavrin::web2local {
namespace {

// The production policy: this server and this machine are never browsed, neither by the first
// address nor after a redirect, neither by the plain request nor by the headless browser.
TEST(ConvertRoute, RefusesThisMachineAndRedirectsLeadingThere) {
    // A default-constructed policy is the production one. The stricter and looser variants below
    // are assigned from it or copied and extended.
    const AddressPolicy production;
    const std::vector<std::pair<std::string, bool>> addresses = {
        {"127.0.0.1", false}, {"127.8.9.10", false},   {"::1", false},        {"::ffff:127.0.0.1", false},
        {"0.0.0.0", false},   {"93.184.216.34", true}, {"2001:db8::1", true},
    };
    for (const auto& [address, allowed] : addresses)
        EXPECT_EQ(production.allows(address), allowed) << address;
    // Names below "localhost" are this machine whatever the resolver says (HTTP clients connect
    // to loopback for them without asking it).
    for (const std::string url :
         {"http://localhost/", "http://LocalHost:8000/", "http://tavrin-test.localhost/"})
        EXPECT_FALSE(production.allows_url(url)) << url;
    // One address carries markup. Every refusal below is compared with the exact message, so the
    // address may not be echoed in it.
    std::vector<std::string> refused_urls = {"http://localhost:8000/x",
                                             "http://127.0.0.1:8000/<img src=x onerror=alert(1)>",
                                             "http://[::1]:8000/", "http://LOCALHOST/"};
    // The machine is also reachable by the addresses of its network interfaces. Loopback ones are
    // covered above, and IPv6 ones are skipped because they would need brackets in the URL. With
    // no other interface the loop adds nothing.
    for (const auto& own : server::machine_addresses()) {
        if (is_loopback_address(own) || own.find(':') != std::string::npos) continue;
        EXPECT_FALSE(production.allows(own)) << own;
        refused_urls.push_back("http://" + own + ":8000/");
    }
    FixtureSite site;
    site.serve("/page.html", "<!DOCTYPE html><html><body>" + std::string(600, 'x') + "</body></html>",
               "text/html");
    // Unlike the addresses above, this page really is being served, so its request count can show
    // whether the refusal came before any connection.
    refused_urls.push_back(site.url("/page.html"));

    RouteHarness harness;
    harness.defaults.network.address_policy = production;
    for (const auto& url : refused_urls) {
        const auto [status, reply] = harness.post(nlohmann::json{{"url", url}}.dump());
        EXPECT_EQ(status, 400) << url;
        EXPECT_EQ(reply.value("message", ""), "不能转换本机地址") << url;
    }
    EXPECT_EQ(site.count("/page.html"), 0);
    // Refused before anything is written: no output folder is left behind.
    EXPECT_FALSE(std::filesystem::exists(harness.context.templates_dir / "localpage"));

    // An allowed address (the fixture, let through as an exception) that redirects to a loopback
    // one: the page, a resource and the headless browser are all refused there.
    site.redirect("/away.html", "http://127.0.0.2:" + site.host().substr(10) + "/page.html");
    site.serve(
        "/with-resource.html",
        "<!DOCTYPE html><html><body><img src=\"/away.png\">" + std::string(600, 'x') + "</body></html>",
        "text/html");
    site.redirect("/away.png", "http://127.0.0.2:" + site.host().substr(10) + "/secret.png");
    AddressPolicy fixture_only = production;
    fixture_only.exceptions = {"127.0.0.1"};
    harness.defaults.network.address_policy = fixture_only;
    const auto [status, reply] = harness.post(nlohmann::json{{"url", site.url("/away.html")}}.dump());
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply.value("message", ""), "不能转换本机地址");

    const auto [resource_status, resource_reply] =
        harness.post(nlohmann::json{{"url", site.url("/with-resource.html")}}.dump());
    // A refused resource does not fail the conversion as a refused page does. The reply is still
    // 200, and the message and `unlocalized` report what was left out, under the address used in
    // the page, not the redirect's target.
    ASSERT_EQ(resource_status, 200) << resource_reply.dump();
    EXPECT_EQ(resource_reply["message"], "转换完成（1 个资源未能本地化）");
    EXPECT_EQ(resource_reply["unlocalized"], nlohmann::json::array({site.url("/away.png")}));
    const auto logs = resource_reply["logs"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "  [下载] ⚠️ 不能转换本机地址: " + site.url("/away.png")),
              logs.end());
    // The summary has to be the very last entry, after the lines about single downloads.
    EXPECT_EQ(logs.back(), "  ⚠ 未能本地化 1 个资源: " + site.url("/away.png"));

    WebPageOptions browser_first;
    browser_first.force_browser = true;
    testing::ProcessorHarness browser(browser_first, site.url("/away.html"));
    // The harness constructor sets the permissive policy whatever options it is given, so the
    // stricter one has to be assigned to the processor afterwards and before run().
    browser.processor.options.network.address_policy = fixture_only;
    const auto result = browser.processor.run();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "不能转换本机地址");
    EXPECT_TRUE(browser.logged("  [警告] Playwright 抓取失败: 不能转换本机地址")) << browser.log_text();
    EXPECT_EQ(site.count("/secret.png"), 0);

    // The window calls the processor without the route: this machine is refused before any
    // request or browser starts.
    testing::ProcessorHarness direct(browser_first, site.url("/page.html"));
    direct.processor.options.network.address_policy = production;
    EXPECT_EQ(direct.processor.run().error, "不能转换本机地址");
    // The line announcing the browser must be missing: the refusal comes before the fetch starts,
    // unlike the redirect case above, where the browser fetch itself fails.
    EXPECT_FALSE(direct.logged("  [抓取] 增强加载: 使用 Playwright 抓取...")) << direct.log_text();
}

// Output names, the absolute-folder refusal and the single-file field of the route.
TEST(ConvertRoute, NamesPagesForPeopleAndKeepsFoldersInsideTheCourseware) {
    FixtureSite site;
    site.serve(
        "/p.html",
        "<!DOCTYPE html><html><head><title>课堂练习</title><link rel=\"stylesheet\" href=\"s.css\"></head>"
        "<body>" +
            std::string(600, 'x') + "</body></html>",
        "text/html");
    // The single-file check at the end expects exactly this text in base64, so a change here needs
    // a new string there.
    site.serve("/s.css", "body{color:red}", "text/css");
    RouteHarness harness;
    const auto [absolute_status, absolute_reply] =
        harness.post(nlohmann::json{{"url", site.url("/p.html")}, {"output_path", "/tmp/x"}}.dump());
    EXPECT_EQ(absolute_status, 400);
    EXPECT_EQ(absolute_reply["message"], "路径越界");
    // Guards against dropping the leading slash and treating /tmp/x as a folder below the
    // courseware.
    EXPECT_FALSE(std::filesystem::exists(harness.context.templates_dir / "tmp"));

    const auto folder = harness.context.templates_dir / "named";
    // The order matters, as each pass builds on the files left by the one before. The same request
    // finds index.html taken on the second pass and index_1.html too on the third, and moves on to
    // the next free number.
    for (const char* expected : {"index.html", "index_1.html", "index_2.html"}) {
        const auto [status, reply] =
            harness.post(nlohmann::json{{"url", site.url("/p.html")}, {"output_path", "named"}}.dump());
        ASSERT_EQ(status, 200) << reply.dump();
        EXPECT_TRUE(std::filesystem::exists(folder / expected)) << expected;
        EXPECT_NE(tavrin::testing::read_file(folder / expected).find("<title>课堂练习</title>"),
                  std::string::npos);
    }
    const auto [single_status, single_reply] = harness.post(nlohmann::json{
        {"url", site.url("/p.html")},
        {"output_path", "single"},
        {"single_file", true}}.dump());
    ASSERT_EQ(single_status, 200) << single_reply.dump();
    // The list is compared as a whole, so a stylesheet written beside the page would fail here.
    EXPECT_EQ(single_reply["files"], nlohmann::json::array({"index.html"}));
    // The stylesheet is inside the page, as the address of its link.
    EXPECT_NE(tavrin::testing::read_file(harness.context.templates_dir / "single/index.html")
                  .find("href=\"data:text/css;charset=utf-8;base64,Ym9keXtjb2xvcjpyZWR9\""),
              std::string::npos);
}

}  // namespace
}  // namespace tavrin::web2local
