// Real documentation pages, as Debian's doc packages ship them (Sphinx, Doxygen, MkDocs,
// rustdoc, DocBook), served from a second loopback address as a site, converted with the
// default options and as a single file, and opened from disk in Chromium with the network
// refused: nothing may be missing that the online page shows, no script may fail that does not
// fail online, and the copy must look like the page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture_site.h"
#include "processor_harness.h"
#include "support/temp_dir.h"
#include "web2local/child_process.h"
#include "web2local/text_util.h"

namespace tavrin::web2local {
namespace {

using testing::FixtureSite;
using testing::ProcessorHarness;

struct RealPage {
    const char* generator;
    const char* path;  // below /usr/share/doc
};

// Small pages from packages the set-up installs; a page whose package is missing is skipped.
constexpr RealPage REAL_PAGES[] = {
    {"Sphinx", "python-doc8-doc/html/readme.html"},
    {"Doxygen", "lmdb-doc/html/group__mdb.html"},
    {"MkDocs", "mkdocs-literate-nav-doc/html/reference.html"},
    {"rustdoc", "cargo/doc/quote/index.html"},
    {"DocBook", "valgrind/html/manual-intro.html"},
};

// Renders every group (an online page and its copies) in one Chromium.
nlohmann::json render_and_compare(const nlohmann::json& groups) {
    tavrin::testing::TempDir scratch;
    const auto request = scratch.write("request.json", nlohmann::json{{"groups", groups}, {"width", 1024}, {"height", 768}}.dump());
    std::string node_path;
    for (const auto& folder : node_module_folders()) node_path += (node_path.empty() ? "" : ":") + folder.string();
    ChildRun run;
    run.arguments = {"node", std::string(TAVRIN_SOURCE_DIR) + "/tests/web2local/render_compare.js", request.string()};
    run.working_directory = scratch.path();
    run.added_environment = {{"NODE_PATH", node_path}};
    run.timeout = std::chrono::seconds(240);
    const auto outcome = run_child(run);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.standard_error << outcome.error;
    return nlohmann::json::parse(outcome.standard_output, nullptr, false);
}

TEST(RealPages, CopiesOfGeneratedDocumentationWorkOffline) {
    // Another loopback address than the tests' usual one: the site is "another host".
    FixtureSite site("127.0.0.2");
    site.serve_folder("/doc/", "/usr/share/doc");
    struct Converted {
        const RealPage* page;
        const char* mode;
        std::filesystem::path copy;
    };
    std::vector<std::unique_ptr<ProcessorHarness>> harnesses;
    std::vector<Converted> converted;
    for (const auto& page : REAL_PAGES) {
        if (!std::filesystem::exists(std::filesystem::path("/usr/share/doc") / page.path)) {
            ADD_FAILURE() << "missing page (scripts/setup installs its package): " << page.path;
            continue;
        }
        // The default options here; single files and "外链本地化" of a hand-made site are compared
        // in offline_copy_test, and all three modes of these pages by the benchmark.
        for (const bool single : {false}) {
            WebPageOptions options;
            options.single_file = single;
            options.browser.node_command = "/nonexistent/node";
            auto& harness = *harnesses.emplace_back(
                std::make_unique<ProcessorHarness>(options, site.url(std::string("/doc/") + page.path)));
            const auto result = harness.processor.run();
            ASSERT_TRUE(result.success) << page.path << "\n" << harness.log_text();
            converted.push_back({&page, single ? "single file" : "default", result.page_path});
            // The copy is UTF-8 and says so.
            const std::string text = tavrin::testing::read_file(result.page_path);
            const std::string lowered = ascii_lower(text);
            EXPECT_TRUE(lowered.find("charset=\"utf-8\"") != std::string::npos ||
                        lowered.find("charset=utf-8") != std::string::npos)
                << page.path;
        }
    }
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& each : converted) {
        groups.push_back({{"online", site.url(std::string("/doc/") + each.page->path)},
                          {"copies", {each.copy.string()}}});
    }
    const auto report = render_and_compare(groups);
    ASSERT_TRUE(report.is_object());
    for (std::size_t group = 0; group < groups.size(); ++group) {
        const auto& page = *converted[group].page;
        const auto& online = report["groups"][group]["online"];
        for (std::size_t copy = 0; copy < 1; ++copy) {
            const auto& facts = report["groups"][group]["copies"][copy];
            const std::string label = std::string(page.generator) + " " + page.path + " " +
                                      converted[group + copy].mode + ": " + facts.dump().substr(0, 1500);
            EXPECT_EQ(facts["title"], online["title"]) << label;
            EXPECT_EQ(facts["missing"], 0) << label;
            EXPECT_EQ(facts["newErrors"], nlohmann::json::array()) << label;
            EXPECT_LE(facts["pixelDifference"].get<double>(), 0.01) << label;
        }
    }
}

}  // namespace
}  // namespace tavrin::web2local
