// Fetching the page: decoding, redirects, the fall-backs, the headless browser and the
// iframe wrapper.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "app/paths.h"
#include "fixture_site.h"
#include "processor_harness.h"
#include "support/temp_dir.h"
#include "web2local/child_process.h"

namespace tavrin::web2local {
namespace {

using testing::FixtureSite;
using testing::ProcessorHarness;

// The 600 spaces lift a page over the 500 bytes the plain fetch wants, however short its head and
// body are.
std::string padded_page(const std::string& head, const std::string& body) {
    return "<!DOCTYPE html><html><head>" + head + "</head><body>" + body + std::string(600, ' ') +
           "</body></html>";
}

// Starting the browser fails at once with this command, so these tests depend on the plain request
// and on how its failure is handled.
WebPageOptions without_node() {
    WebPageOptions options;
    options.browser.node_command = "/nonexistent/node";
    return options;
}

// The same text arrives as GBK with a charset in the header, as GBK without one, and as UTF-8
// without one. fetch() must return it as UTF-8 each time.
TEST(PageFetch, DecodesByDeclarationDetectionAndRepair) {
    FixtureSite site;
    const std::string gbk_text = "\xD6\xD0\xCE\xC4\xD2\xB3\xC3\xE6";  // 中文页面
    std::string gbk_page;
    // Twenty copies of 8 bytes give the detection 160 non-ASCII bytes to judge by.
    for (int index = 0; index < 20; ++index) gbk_page += "<p>" + gbk_text + "</p>";
    site.serve("/gbk-declared.html", padded_page("", gbk_page), "text/html; charset=gbk");
    site.serve("/gbk-undeclared.html", padded_page("", gbk_page), "text/html");
    site.serve("/utf8.html", padded_page("", "<p>中文页面</p>"), "text/html");
    for (const char* path : {"/gbk-declared.html", "/gbk-undeclared.html", "/utf8.html"}) {
        ProcessorHarness harness(without_node(), site.url(path));
        const std::string page = harness.processor.fetch();
        EXPECT_NE(page.find("<p>中文页面</p>"), std::string::npos) << path;
        EXPECT_NE(harness.log_text().find("  [抓取] 普通请求成功 ("), std::string::npos) << path;
    }
    // front() is the request for the first path in the loop.
    const auto headers = site.received().front().headers;
    EXPECT_EQ(headers.at("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(headers.at("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
}

TEST(PageFetch, KeepsTheRequestedAddressAcrossRedirects) {
    FixtureSite site;
    site.redirect("/old/index.html", "/new/index.html");
    site.serve("/new/index.html", padded_page("", "<p>moved</p>"), "text/html; charset=utf-8");
    ProcessorHarness harness(without_node(), site.url("/old/index.html"));
    // The text comes from the new address, so the redirect was followed, while original_url below
    // still holds the old one.
    EXPECT_NE(harness.processor.fetch().find("<p>moved</p>"), std::string::npos);
    EXPECT_EQ(harness.processor.original_url, site.url("/old/index.html"));
}

// Separates three outcomes: failures for which the browser is still tried, failures that end the
// run at once, and a small page that is kept when the browser cannot start.
TEST(PageFetch, FailsWithTheSpecifiedTextsWhenNothingGivesAPage) {
    FixtureSite site;
    // Long enough to be accepted by size, but without any markup, so length alone is not enough.
    site.serve("/no-markup.html", std::string(2000, 'x'), "text/html");
    site.status("/broken.html", 500, std::string(1000, 'x'));
    site.redirect("/loop.html", "/loop.html");
    struct Case {
        const char* path;
        std::string reason;
    };
    // A reason is added to the error when the server answered with an error status; for text
    // without markup and for an endless redirect the message ends at the address.
    const Case cases[] = {{"/no-markup.html", ""}, {"/broken.html", "（页面返回 500）"}, {"/loop.html", ""}};
    for (const auto& each : cases) {
        ProcessorHarness harness(without_node(), site.url(each.path));
        const auto result = harness.processor.run();
        EXPECT_FALSE(result.success) << each.path;
        EXPECT_EQ(result.error, "无法抓取页面: " + site.url(each.path) + each.reason);
        // A status of 500 leads to a browser attempt, unlike the 404 further down. When the
        // browser cannot start, that goes to the log while result.error keeps the reason from the
        // plain request.
        EXPECT_TRUE(harness.logged("  [抓取] 页面可能需要 JS 渲染，尝试 Playwright...")) << each.path;
        EXPECT_TRUE(harness.logged(
            "  [警告] Playwright 抓取失败: [Errno 2] No such file or directory: '/nonexistent/node'"))
            << harness.log_text();
    }
    // A page that is not there, or a server that never answers, fails at once and says why; the
    // browser would meet the same.
    site.status("/gone.html", 404, std::string(1000, 'x'));
    site.stall("/silent.html");
    WebPageOptions limited = without_node();
    // The time-out message names this limit, so the 2 here and the 2 in the expected text belong
    // together.
    limited.time_limit = std::chrono::seconds(2);
    for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
             {"/gone.html", "（页面返回 404）"}, {"/silent.html", "（请求超时：2 秒内没有响应）"}}) {
        ProcessorHarness harness(limited, site.url(path));
        const auto started = std::chrono::steady_clock::now();
        const auto result = harness.processor.run();
        // A loose bound: it shows that the 2-second limit takes effect, without measuring it
        // closely.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << path;
        EXPECT_EQ(result.error, "无法抓取页面: " + site.url(path) + reason) << harness.log_text();
        EXPECT_FALSE(harness.logged("  [抓取] 页面可能需要 JS 渲染，尝试 Playwright...")) << path;
    }
    // A small page that is a real page is kept when the browser is not available.
    site.serve("/short.html", "<html><head><title>短页</title></head><body>too short</body></html>",
               "text/html");
    // The page has 69 bytes, too few for the plain fetch to accept directly, so the browser is
    // tried first. 69 / 1024 is 0.07, logged as 0.1 KB.
    ProcessorHarness small(without_node(), site.url("/short.html"));
    const auto kept = small.processor.run();
    // page_path is read below, so the test must stop here if the run failed.
    ASSERT_TRUE(kept.success) << small.log_text();
    EXPECT_TRUE(small.logged("  [抓取] Playwright 不可用，保留普通请求得到的页面 (0.1 KB)"))
        << small.log_text();
    EXPECT_NE(tavrin::testing::read_file(kept.page_path).find("too short"), std::string::npos);

    ProcessorHarness upper({}, "HTTP://a.b/x.html");
    EXPECT_EQ(upper.processor.run().error, "文件不存在: HTTP://a.b/x.html");
}

TEST(PageFetch, ReadsLocalFilesInTheirOwnCharacterSet) {
    tavrin::testing::TempDir source;
    // A page saved in GBK says so, as pages saved by browsers do.
    const auto page = source.write("p.html", "<meta charset=\"gbk\"><p>\xD6\xD0\xCE\xC4</p>");
    ProcessorHarness harness({}, page.string());
    // The text is now UTF-8 although its meta tag still says gbk: reading converts the characters
    // and leaves the markup as it was.
    EXPECT_EQ(harness.processor.fetch(), "<meta charset=\"gbk\"><p>中文</p>");
    EXPECT_TRUE(harness.logged("  [读取] 本地文件: " + page.string() + " (0.0 KB)")) << harness.log_text();
}

// Puts a page into an iframe's srcdoc attribute. Each character of the input is looked at once, so
// the ampersands of the entities written here are not escaped again. The upper-case tag name makes
// the search for it ignore letter case.
std::string wrapper_with(const std::string& inner) {
    std::string escaped;
    for (const char c : inner) {
        if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else if (c == '"')
            escaped += "&quot;";
        else if (c == '&')
            escaped += "&amp;";
        else
            escaped += c;
    }
    return "<html><body><IFRAME class=\"w\" srcdoc=\"" + escaped + "\"></IFRAME></body></html>";
}

TEST(IframeUnwrapping, TakesALargeEnoughStyledPage) {
    const std::string start = "<meta charset=\"utf-8\"><style>p{}</style><p>";
    const std::string end = "</p>";
    // Builds a page of exactly the given length. The fixed parts take 43 and 4 characters, so
    // inner(5000) holds 4953 times x. The length must be at least 47, because the unsigned
    // subtraction would wrap below that.
    const auto inner = [&](std::size_t characters) {
        return start + std::string(characters - start.size() - end.size(), 'x') + end;
    };
    ProcessorHarness short_one;
    // One character under the limit. Escaping makes the attribute longer than 5000, yet it is
    // refused, so the limit applies to the text after unescaping.
    short_one.processor.html = wrapper_with(inner(4999));
    EXPECT_FALSE(short_one.processor.extract_iframe());

    ProcessorHarness long_one;
    long_one.processor.html = wrapper_with(inner(5000));
    EXPECT_TRUE(long_one.processor.extract_iframe());
    // The entities are turned back into markup, so the page equals what went into the wrapper.
    // 5000 / 1024 is 4.88, logged as 4.9 KB.
    EXPECT_EQ(long_one.processor.html, inner(5000));
    EXPECT_TRUE(long_one.logged("  [提取] iframe srcdoc 内容 (4.9 KB)"));

    ProcessorHarness unstyled;
    // Well over the limit and with a doctype, but without a style element, which is what this
    // refusal turns on.
    unstyled.processor.html = wrapper_with("<!DOCTYPE html><p>" + std::string(6000, 'y') + "</p>");
    EXPECT_FALSE(unstyled.processor.extract_iframe());
}

TEST(HeadlessBrowser, RendersAPageWhoseContentOnlyScriptsWrite) {
    FixtureSite site;
    // Under 500 bytes: the plain fetch does not accept it, the browser runs its script.
    site.serve("/dyn'page",
               "<html><body><div id=\"x\"></div><script>document.getElementById('x').textContent = "
               "'rendered-by-script ' + 'z'.repeat(700);</script></body></html>",
               "text/html");
    // As tavrin-server --base-dir runs it: the teacher's folder elsewhere, the driver found from
    // this executable's own folder by the default lookup.
    tavrin::testing::TempDir elsewhere;
    // The application paths are shared by the whole process. They are put back right after the
    // fetch, before the checks, so later tests find them unchanged.
    const AppPaths saved = app_paths();
    set_app_paths(detect_app_paths(current_executable_dir(), elsewhere.path() / "teacher"));
    // The quotes and the backslash in this address have to survive being written into the browser
    // script.
    ProcessorHarness harness({}, site.url("/dyn'page#q\\\"'"));
    const std::string page = harness.processor.fetch();
    set_app_paths(saved);
    // The page's source has 'rendered-by-script ' and the z as separate strings, so this joined
    // text can come from a script that ran and not from the source itself.
    EXPECT_NE(page.find("rendered-by-script zzz"), std::string::npos) << harness.log_text();
    EXPECT_NE(harness.log_text().find("  [抓取] Playwright 成功 ("), std::string::npos) << harness.log_text();

    // "增强加载": the browser first, even for a page the plain fetch would accept.
    site.serve(
        "/plain.html",
        padded_page("",
                    "<div id=\"y\"></div><script>document.getElementById('y').textContent='late';</script>"),
        "text/html");
    WebPageOptions forced;
    forced.force_browser = true;
    ProcessorHarness browser_first(forced, site.url("/plain.html"));
    // The source has an empty div, so the filled one proves that the page was rendered.
    EXPECT_NE(browser_first.processor.fetch().find("<div id=\"y\">late</div>"), std::string::npos)
        << browser_first.log_text();
}

// The browser driver is found from the executable's own folder in every kind of run; BASE_DIR
// (which --base-dir or a read-only install puts anywhere) and the folders above it never decide.
TEST(HeadlessBrowser, FindsItsDriverFromTheExecutableInEveryKindOfRun) {
    // Paths in a layout are relative to a temporary root created for each entry.
    struct Layout {
        const char* name;
        const char* executable;               // the executable's folder
        const char* packaged;                 // the resource folder holding the packaged marker, or ""
        const char* driver;                   // the node_modules folder that holds the driver
        std::optional<const char*> base_dir;  // --base-dir
        bool read_only = false;               // an install the teacher cannot write (the package)
    };
    // In the build tree entries the driver may lie above the executable: from src/build/ci it is
    // found two levels up in src/node_modules. In the packaged ones it lies inside the resource
    // folder.
    const Layout layouts[] = {
        {"build tree inside the source tree", "src/build/ci", "", "src/node_modules", std::nullopt},
        {"build tree that holds the driver", "build", "", "build/node_modules", std::nullopt},
        {"portable folder", "portable", "portable/resources", "portable/resources/node_modules",
         std::nullopt},
        {"package, teacher's files in the home folder", "opt/tavrin", "opt/tavrin/resources",
         "opt/tavrin/resources/node_modules", std::nullopt, true},
        {"portable folder with --base-dir", "portable", "portable/resources",
         "portable/resources/node_modules", "elsewhere/teacher"},
        {"build tree with --base-dir", "src/build/ci", "", "src/node_modules", "elsewhere/teacher"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        tavrin::testing::TempDir root;
        const auto executable = root.path() / layout.executable;
        std::filesystem::create_directories(executable);
        std::filesystem::create_directories(root.path() / layout.driver / "playwright-core");
        // This marker file in the resource folder is what sets a packaged layout apart from a
        // build tree.
        if (*layout.packaged)
            root.write(std::string(layout.packaged) + "/" + std::string(PACKAGED_MARKER), "");
        // A driver beside the teacher's files is not the program's: it must not be what is found.
        std::filesystem::create_directories(root.path() / "elsewhere" / "node_modules" / "playwright-core");
        std::filesystem::create_directories(root.path() / "home" / "node_modules" / "playwright-core");
        std::optional<std::filesystem::path> base_override;
        if (layout.base_dir) base_override = root.path() / *layout.base_dir;
        // The folder is unwritable just while the paths are detected. Write permission returns
        // right afterwards, so the temporary root can be removed.
        if (layout.read_only) std::filesystem::permissions(executable, std::filesystem::perms(0555));
        // The third argument stands in for the user's home folder, which keeps the real one out of
        // the test.
        const AppPaths paths = detect_app_paths(executable, base_override, root.path() / "home");
        std::filesystem::permissions(executable, std::filesystem::perms(0755));

        RunPlaces places;
        places.executable_dir = executable;
        places.resource_dir = paths.resource_dir;
        places.base_dir = paths.base_dir;
        // Without this, a driver installed on the machine running the test could enter the list.
        places.system_folders.clear();
        const auto folders = node_module_folders(places);
        // ASSERT, because the next checks index the first two entries.
        ASSERT_GE(folders.size(), 2u);
        // The first candidate does depend on base_dir: two levels up, then
        // node/workspace/node_modules. For elsewhere/teacher under the root that is
        // node/workspace/node_modules directly under the root.
        EXPECT_EQ(folders[0],
                  paths.base_dir.parent_path().parent_path() / "node" / "workspace" / "node_modules");
        // The list is in search order, so the program's own driver folder must come second, not
        // merely be present.
        EXPECT_EQ(folders[1], (root.path() / layout.driver).lexically_normal());
        for (const auto& folder : folders) {
            EXPECT_FALSE(is_within(root.path() / "elsewhere", folder)) << folder;
            EXPECT_FALSE(is_within(root.path() / "home", folder)) << folder;
        }
    }
}

TEST(HeadlessBrowser, EscapesTheAddressInItsScript) {
    ProcessorHarness harness;
    const std::string script =
        harness.processor.playwright_script("https://a.b/x'y\"z\\w\n</script>\xE2\x80\xA8");
    EXPECT_NE(script.find("const url = \"https://a.b/x'y\\\"z\\\\w\\n</script>\\u2028\";"), std::string::npos)
        << script;
}

}  // namespace
}  // namespace tavrin::web2local

namespace tavrin::web2local {
namespace {

// The child runner behind the headless browser: output, exit status, environment, working
// folder, and a time-out that also ends whatever the child started.
TEST(ChildProcess, RunsCapturesAndEndsTheWholeGroupOnTimeOut) {
    tavrin::testing::TempDir folder;
    ChildRun normal;
    // One command exercises everything at once: the added variable, the working folder through
    // pwd, the error stream and a non-zero exit.
    normal.arguments = {"sh", "-c", "echo \"$TAVRIN_VALUE\"; pwd; echo problem >&2; exit 3"};
    normal.working_directory = folder.path();
    normal.added_environment = {{"TAVRIN_VALUE", "值 with spaces"}};
    normal.timeout = std::chrono::seconds(20);
    const auto finished = run_child(normal);
    // A non-zero exit is still a normal run: `started` is true and the status is passed on as it
    // is.
    EXPECT_TRUE(finished.started);
    EXPECT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_status, 3);
    EXPECT_EQ(finished.standard_output, "值 with spaces\n" + folder.path().string() + "\n");
    EXPECT_EQ(finished.standard_error, "problem\n");

    ChildRun stuck;
    // The shell starts a sleep in the background, writes its process number to a file and waits.
    // The sleep is thus a grandchild, which ending the shell alone would leave running.
    stuck.arguments = {"sh", "-c", "sleep 60 & echo $! > grandchild; echo started; wait"};
    stuck.working_directory = folder.path();
    stuck.timeout = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    const auto ended = run_child(stuck);
    // Far below the 60 seconds of the sleep, so a runner that waited for it would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(ended.timed_out);
    EXPECT_EQ(ended.error, "Command 'sh' timed out after 1 seconds");
    // What the child wrote before the time-out is kept.
    EXPECT_EQ(ended.standard_output, "started\n");
    // The background sleep was in the child's group and is gone (or an unreaped zombie).
    const std::string grandchild(tavrin::testing::read_file(folder.path() / "grandchild"));
    ASSERT_FALSE(grandchild.empty());
    // Gives the system a moment to finish ending the process before its state is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The file holds the number and a line break, which is cut off. In /proc/<pid>/stat the state
    // letter follows the command name in brackets, so ") Z " marks a zombie; an empty text means
    // that the process no longer exists.
    const std::string status =
        tavrin::testing::read_file("/proc/" + grandchild.substr(0, grandchild.find('\n')) + "/stat");
    EXPECT_TRUE(status.empty() || status.find(") Z ") != std::string::npos) << status;
}

}  // namespace
}  // namespace tavrin::web2local
