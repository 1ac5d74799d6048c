// Discovery of files that scripts load at run time, against a fixture site.
#include <gtest/gtest.h>

#include "fixture_site.h"
#include "processor_harness.h"

namespace tavrin::web2local {
namespace {

using testing::FixtureSite;
using testing::ProcessorHarness;

// The page's two inline scripts are the starting point. Files they name are stored by their path
// below the page's folder /app/, and manifests and scripts found that way are searched for further
// names.
TEST(DynamicResources, DownloadsModelsShardsWasmAndScriptChainsWithTheirPaths) {
    FixtureSite site;
    site.serve("/app/models/face_model-weights_manifest.json",
               R"([{"paths":["face_model-shard1","face_model-shard2"],"weights":[{"name":"conv/w"}]}])");
    site.serve("/app/models/face_model-shard1", "s1");
    site.serve("/app/models/face_model-shard2", "s2");
    site.serve(
        "/app/tf/model.json",
        R"({"modelTopology":{"node":[{"name":"a/b"},{"name":"c"}]},"weightsManifest":[{"paths":["group1-shard1of2.bin","group1-shard2of2.bin"]}],)"
        R"("deep":{"a":{"b":{"c":{"d":{"e":{"file":"too-deep.bin"}}}}}}})");
    site.serve("/app/tf/group1-shard1of2.bin", "w1");
    site.serve("/app/tf/group1-shard2of2.bin", "w2");
    // Served on purpose: its absence from the output then shows the depth limit at work and not a
    // missing file. outside.json and s5.js are served for the same reason.
    site.serve("/app/tf/too-deep.bin", "x");
    site.serve("/static/m.json", "{}");
    site.serve("/models/outside.json", "{}");
    // A chain in which each script names the next, to measure how far scanning goes.
    site.serve("/app/lib/s1.js", "load('s2.js')");
    site.serve("/app/lib/s2.js", "load('s3.js')");
    site.serve("/app/lib/s3.js", "load('s4.js')");
    site.serve("/app/lib/s4.js", "load('s5.js')");
    site.serve("/app/lib/s5.js", "never reached");
    site.serve("/app/vendor/wasm/vision_wasm_internal.js", "w");
    site.serve("/app/vendor/wasm/vision_wasm_internal.wasm", "w");

    WebPageOptions options;
    options.download_external = true;
    ProcessorHarness harness(options, site.url("/app/index.html"));
    auto& processor = harness.processor;
    processor.original_url = site.url("/app/index.html");
    // Mixes the forms a script may use: string constants, loader calls, a root-relative path, a
    // path leading above the page's folder, absolute and protocol-relative addresses, and a bare
    // folder. Both vision_wasm_internal files follow from the folder './vendor/wasm' alone.
    processor.html =
        "<script>const manifest = './models/face_model-weights_manifest.json'; const tiny='a.js';</script>"
        "<script>\n  loadGraphModel(\"tf/model.json\"); fetch('/static/m.json'); "
        "fetch(\"../models/outside.json\");\n"
        "  importScripts('./lib/s1.js'); load(\"" +
        site.url("/app/abs.js") +
        "\"); load('//x.y/z.js');\n"
        "  const again = 'tf/model.json'; base('./vendor/wasm');\n</script>";
    processor._discover_dynamic_resources();
    const auto out = harness.output();
    for (const char* stored :
         {"models/face_model-weights_manifest.json", "models/face_model-shard1", "models/face_model-shard2",
          "tf/model.json", "tf/group1-shard1of2.bin", "tf/group1-shard2of2.bin", "static/m.json", "lib/s1.js",
          "lib/s2.js", "lib/s3.js", "lib/s4.js", "vendor/wasm/vision_wasm_internal.js",
          "vendor/wasm/vision_wasm_internal.wasm"}) {
        EXPECT_TRUE(std::filesystem::exists(out / stored)) << stored << "\n" << harness.log_text();
    }
    EXPECT_FALSE(std::filesystem::exists(out / "tf/too-deep.bin"));
    EXPECT_FALSE(std::filesystem::exists(out / "lib/s5.js"));  // the fourth script is stored, not scanned
    // Looks beside the output folder, where a "../" path would land if it were joined unchecked.
    EXPECT_FALSE(std::filesystem::exists(out.parent_path() / "models/outside.json"));
    EXPECT_EQ(site.count("/models/outside.json"), 0);
    // The scripts name this model twice, yet it is requested once.
    EXPECT_EQ(site.count("/app/tf/model.json"), 1);
    EXPECT_EQ(site.count("/app/abs.js"), 0);
    // The map goes from the full address to the local name, written with a leading "./".
    EXPECT_EQ(processor._downloaded_urls.at(site.url("/app/models/face_model-weights_manifest.json")),
              "./models/face_model-weights_manifest.json");
    EXPECT_TRUE(harness.logged("  [动态资源] 扫描JS代码中的文件引用...")) << harness.log_text();
    // After shard1 and shard2 the next number is tried as well, so this 404 belongs to a good run.
    EXPECT_TRUE(harness.logged("  [下载] ⚠️ HTTP 404: face_model-shard3"));

    // A file stored here and met again by the rewriting stages keeps its real place.
    processor.html = "<script src=\"" + site.url("/app/lib/s1.js") + "\"></script>";
    // The address is already known from the discovery, so the script keeps lib/s1.js and is not
    // stored again under data/.
    processor._localize_external_scripts();
    EXPECT_EQ(processor.html, "<script src=\"lib/s1.js\"></script>");
}

TEST(DynamicResources, SkipsAPageReadFromAFileAndShortScripts) {
    // The source is a path and not a web address, so there is no site to ask for the file its
    // script names.
    ProcessorHarness local({}, "/tmp/page.html");
    local.processor.html = "<script>load('./models/m.json') // long enough</script>";
    local.processor._discover_dynamic_resources();
    EXPECT_TRUE(local.logged("  [动态资源] 跳过（非远程URL）"));

    ProcessorHarness remote;
    remote.processor.original_url = "https://a.b/app/index.html";
    remote.processor.html = "<script>f('x/m.json')</script>";  // 15 characters: not scanned
    remote.processor._discover_dynamic_resources();
    EXPECT_TRUE(remote.logged("  [动态资源] 未发现需要下载的动态资源"));
}

}  // namespace
}  // namespace tavrin::web2local
