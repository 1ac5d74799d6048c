// A copy opened from disk with the network blocked must look exactly like the page online:
// a fixture site with every kind of resource (nested imports, fonts named by a stylesheet in a
// sub-folder, srcset, poster, audio, background pictures, a stylesheet linked and also named
// by a script) is converted with the default options, as a single file and with "外链本地化",
// and each copy's screenshot is compared with the online page's in Chromium.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fixture_site.h"
#include "processor_harness.h"
#include "support/temp_dir.h"
#include "web2local/child_process.h"

namespace tavrin::web2local {
namespace {

using testing::FixtureSite;
using testing::ProcessorHarness;

// Serves a small site from memory, converts its page in three ways and checks each copy first as
// text and files, then as pixels. The rendering runs in a Node script that drives Chromium and
// reports screenshot differences and page facts as JSON. The online page is rendered live during
// that comparison, so the fixture site has to stay up until the report is back. The conversions,
// the copies and the entries of the report share one order, which the test relies on when it
// indexes them.
std::string file_bytes(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Each picture of the site gets its own colour, so a missing or swapped one shows up as a block of
// up to 24 * 24 = 576 differing pixels.
std::string square(const char* colour) {
    return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\">") +
           "<rect width=\"24\" height=\"24\" fill=\"" + colour + "\"/></svg>";
}

// Half a second of silence as 8 kHz mono 16-bit WAV.
std::string silent_wav() {
    const std::uint32_t samples = 4000;
    // Two bytes for each 16-bit sample: 4000 samples make 8000 bytes.
    const std::uint32_t data_size = samples * 2;
    std::string wav = "RIFF";
    // Writes the low byte first whatever the machine's own byte order, as WAV requires: 8000 is
    // 0x1F40 and goes out as 40 1F 00 00.
    const auto put32 = [&](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) wav += static_cast<char>((value >> shift) & 0xff);
    };
    const auto put16 = [&](std::uint16_t value) {
        wav += static_cast<char>(value & 0xff);
        wav += static_cast<char>(value >> 8);
    };
    // The RIFF size leaves out the first 8 bytes of the file. The other 36 header bytes and 8000
    // bytes of samples give 8036, for a file of 8044 bytes.
    put32(36 + data_size);
    wav += "WAVEfmt ";
    // The format block is 16 bytes long: PCM, one channel, 8000 samples a second, 16000 bytes a
    // second, 2 bytes a frame and 16 bits a sample. These depend on each other, so a change of
    // rate or width must be carried through all of them and the data size.
    put32(16);
    put16(1);
    put16(1);
    put32(8000);
    put32(16000);
    put16(2);
    put16(16);
    wav += "data";
    put32(data_size);
    wav += std::string(data_size, '\0');
    return wav;
}

// The value of an integrity attribute that matches `bytes`, so the online page applies the file.
std::string integrity_of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha384(), nullptr);
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero. A SHA-384 digest of 48 bytes needs 64 + 1 = 65 bytes; the resize to the
    // returned 64 drops the zero again.
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length))));
    return "sha384-" + encoded;
}

void serve_render_site(FixtureSite& site) {
    const std::string o = site.origin();
    // Kept in one string because the page carries its hash and the site serves its bytes. If the
    // two differed, the browser would refuse the stylesheet.
    const std::string main_css =
        "@import \"parts/base.css\";\n.serif{font-family:FixtureSerif;font-size:20px}\n"
        ".title{color:rgb(10, 20, 30)}";
    // Relative and absolute references are mixed, and the theme stylesheet is both linked by its
    // full address and named in a script by a relative path. The words "integrity" and
    // "crossorigin" also stand in ordinary attribute values of one picture, where a rewrite that
    // removes the real attributes must leave them alone.
    site.serve("/site/index.html",
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>离线夹具</title>\n"
               "<link rel=\"icon\" href=\"img/icon.svg\">\n"
               "<link rel=\"stylesheet\" href=\"css/main.css\" integrity=\"" +
                   integrity_of(main_css) +
                   "\" crossorigin=\"anonymous\">\n"
                   "<link rel=\"stylesheet\" href=\"" +
                   o +
                   "/site/css/theme-dark.css\">\n"
                   "<style>.box{background-image:url(img/bg.svg);width:24px;height:24px}</style>\n"
                   "<script src=\"js/app.js\"></script>\n"
                   "<script>window.themeFile = './css/theme-dark.css';</script>\n"
                   "</head><body>\n"
                   "<h1 class=\"title\">标题 Title</h1>\n"
                   "<p class=\"serif\">Fixture serif text</p>\n"
                   "<p id=\"scripted\">not run</p>\n"
                   "<div class=\"box\"></div>\n"
                   "<div style=\"background:url('img/bg2.svg');width:24px;height:24px\"></div>\n"
                   "<img id=\"pic\" alt=\"diagram of data integrity checks\" title=\"crossorigin\" "
                   "data-note=\"integrity\" src=\"img/a.svg\" width=\"24\" height=\"24\">\n"
                   "<img srcset=\"img/s1.svg 1x, " +
                   o +
                   "/site/img/s2.svg 2x\" width=\"24\" height=\"24\">\n"
                   "<picture><source srcset=\"img/p.svg\"><img src=\"img/a.svg\" width=\"24\" "
                   "height=\"24\"></picture>\n"
                   "<video poster=\"img/poster.svg\" width=\"48\" height=\"24\"></video>\n"
                   "<audio controls preload=\"auto\" src=\"media/a.wav\"></audio>\n"
                   "</body></html>",
               "text/html; charset=utf-8");
    site.serve("/site/css/main.css", main_css, "text/css");
    // References count from the stylesheet that holds them, not from the page. From
    // "/site/css/parts/", "../deeper.css" is "/site/css/deeper.css" and "../../fonts/serif.ttf" is
    // "/site/fonts/serif.ttf". A converter that resolved them against the page would miss both.
    site.serve("/site/css/parts/base.css",
               "@import url(\"../deeper.css\");\n"
               "@font-face{font-family:FixtureSerif;src:url(../../fonts/serif.ttf)}",
               "text/css");
    site.serve("/site/css/deeper.css", "body{background:rgb(250, 250, 240)}", "text/css");
    site.serve("/site/css/theme-dark.css",
               "@font-face{font-family:DarkMono;src:url(../fonts/mono.ttf)}\n.title{font-family:DarkMono}",
               "text/css");
    // The fonts come from the machine's DejaVu files. If one is not installed, file_bytes returns
    // an empty string, the face does not load and the check of the online page's fonts fails.
    site.serve("/site/fonts/serif.ttf",
               file_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSerif-Italic.ttf"));
    site.serve("/site/fonts/mono.ttf",
               file_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"));
    // The text contains a literal closing script tag. Once this file is placed inside the page, an
    // unescaped tag would end the script early and leave the paragraph at "not run".
    site.serve("/site/js/app.js",
               "document.addEventListener('DOMContentLoaded', () => {\n"
               "  document.getElementById('scripted').textContent = '脚本已运行 </script>';\n});",
               "text/javascript");
    site.serve("/site/img/icon.svg", square("#333"), "image/svg+xml");
    site.serve("/site/img/bg.svg", square("#c00"), "image/svg+xml");
    site.serve("/site/img/bg2.svg", square("#0a0"), "image/svg+xml");
    site.serve("/site/img/a.svg", square("#00c"), "image/svg+xml");
    site.serve("/site/img/s1.svg", square("#cc0"), "image/svg+xml");
    site.serve("/site/img/s2.svg", square("#0cc"), "image/svg+xml");
    site.serve("/site/img/p.svg", square("#c0c"), "image/svg+xml");
    site.serve("/site/img/poster.svg", square("#888"), "image/svg+xml");
    site.serve("/site/media/a.wav", silent_wav(), "audio/wav");
}

// Renders the online page and each copy in one Chromium; the copies are opened from disk with
// every request that is not for a local file refused and recorded.
nlohmann::json compare_renders(const std::string& online, const std::vector<std::filesystem::path>& copies) {
    tavrin::testing::TempDir scratch;
    // The script renders the online page first and measures each copy against that screenshot.
    // Before a screenshot it waits for fonts, pictures and the audio's metadata, the last for at
    // most 3 seconds, so that slow loading does not pass for a difference. A pixel differs when
    // its red, green and blue deviations add up to more than 48: 16 in each channel still passes,
    // 17 in each does not. Pictures of unequal size are reported as -1. Standard output carries
    // just the JSON, since the caller parses all of it.
    const auto script = scratch.write("compare.js", R"JS(
const playwright = require('playwright-core');
const { pathToFileURL } = require('url');
const [online, ...copies] = process.argv.slice(2);
(async () => {
  const browser = await playwright.chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run', '--allow-file-access-from-files'] });
  async function render(url, offline) {
    const page = await browser.newPage({ viewport: { width: 640, height: 480 } });
    const blocked = [];
    if (offline) {
      await page.route('**/*', (route) => {
        const address = route.request().url();
        if (address.startsWith('file:') || address.startsWith('data:')) return route.continue();
        blocked.push(address);
        return route.abort();
      });
    }
    await page.goto(url, { waitUntil: 'load' });
    const facts = await page.evaluate(async () => {
      // Every declared face is loaded (or fails) before anything is compared.
      await Promise.all([...document.fonts].map((face) => face.load().catch(() => {})));
      await document.fonts.ready;
      await Promise.all([...document.images].map((image) => image.decode().catch(() => {})));
      await Promise.all([...document.querySelectorAll('audio')].map((media) => media.readyState >= 1 ? null :
        new Promise((done) => { media.onloadedmetadata = done; media.onerror = done; setTimeout(done, 3000); })));
      return {
        title: document.title,
        scripted: document.getElementById('scripted').textContent,
        fonts: [...document.fonts].filter((face) => face.status === 'loaded').map((face) => face.family).sort(),
        audio: document.querySelector('audio').readyState >= 1,
      };
    });
    await page.waitForTimeout(300);
    const png = (await page.screenshot({ fullPage: true })).toString('base64');
    await page.close();
    return { png, blocked, facts };
  }
  async function difference(a, b) {
    const page = await browser.newPage();
    const result = await page.evaluate(async ([first, second]) => {
      const load = (data) => new Promise((done) => { const image = new Image(); image.onload = () => done(image); image.src = 'data:image/png;base64,' + data; });
      const [x, y] = [await load(first), await load(second)];
      if (x.width !== y.width || x.height !== y.height) return { sameSize: false, differing: -1 };
      const pixels = (image) => { const canvas = document.createElement('canvas'); canvas.width = image.width; canvas.height = image.height;
        const context = canvas.getContext('2d'); context.drawImage(image, 0, 0); return context.getImageData(0, 0, image.width, image.height).data; };
      const [p, q] = [pixels(x), pixels(y)];
      let differing = 0;
      const box = [1e9, 1e9, -1, -1];
      for (let index = 0; index < p.length; index += 4) {
        if (Math.abs(p[index] - q[index]) + Math.abs(p[index + 1] - q[index + 1]) + Math.abs(p[index + 2] - q[index + 2]) > 48) {
          differing++;
          const [column, row] = [(index / 4) % x.width, Math.floor(index / 4 / x.width)];
          box[0] = Math.min(box[0], column); box[1] = Math.min(box[1], row); box[2] = Math.max(box[2], column); box[3] = Math.max(box[3], row);
        }
      }
      return { sameSize: true, differing, total: p.length / 4, box };
    }, [a, b]);
    await page.close();
    return result;
  }
  const reference = await render(online, false);
  const report = { online: reference.facts, copies: [] };
  for (const copy of copies) {
    const rendered = await render(pathToFileURL(copy).href, true);
    report.copies.push({ copy, facts: rendered.facts, blocked: rendered.blocked, ...(await difference(reference.png, rendered.png)) });
  }
  process.stdout.write(JSON.stringify(report));
  await browser.close();
})().catch((error) => { console.error(String(error && error.stack || error)); process.exit(1); });
)JS");
    // The script lies in a temporary folder, where Node's usual search through the parent folders
    // would not find playwright-core, so the module folders are passed in NODE_PATH, separated by
    // colons.
    std::string node_path;
    for (const auto& folder : node_module_folders())
        node_path += (node_path.empty() ? "" : ":") + folder.string();
    ChildRun run;
    // The script skips its first two arguments and takes the next as the online address and the
    // rest as copies, so the address has to come before them.
    run.arguments = {"node", script.string(), online};
    for (const auto& copy : copies) run.arguments.push_back(copy.string());
    run.working_directory = scratch.path();
    run.added_environment = {{"NODE_PATH", node_path}};
    // One limit for the whole run: starting the browser, rendering the online page and rendering
    // and comparing each copy.
    run.timeout = std::chrono::seconds(90);
    const auto outcome = run_child(run);
    // ASSERT cannot be used in a function that returns a value, so a failed run is recorded here
    // and execution goes on.
    EXPECT_EQ(outcome.exit_status, 0) << outcome.standard_error << outcome.error;
    // With exceptions turned off, broken or empty output gives a discarded value, which the
    // caller's is_object() check then stops.
    return nlohmann::json::parse(outcome.standard_output, nullptr, false);
}

// One way to convert the page; the name serves to tell the failure messages apart.
struct Conversion {
    const char* name;
    bool single_file;
    bool download_external;
};

TEST(OfflineCopy, LooksLikeTheOnlinePageWithTheNetworkBlocked) {
    FixtureSite site;
    serve_render_site(site);
    const std::string page = site.url("/site/index.html");
    // The order matters: the checks below take index 1 for the single file and index 2 for the
    // copy with external files.
    const Conversion conversions[] = {
        {"default options", false, false},
        {"single file", true, false},
        {"外链本地化", false, true},
    };
    // Held by pointer, so the reference taken in the loop does not depend on where the vector
    // keeps its elements, and the later checks can still ask a harness for its output folder.
    std::vector<std::unique_ptr<ProcessorHarness>> harnesses;
    std::vector<std::filesystem::path> copies;
    for (const auto& conversion : conversions) {
        WebPageOptions options;
        options.single_file = conversion.single_file;
        options.download_external = conversion.download_external;
        // No program is at this path, so the conversion has to succeed without Node. The
        // comparison is unaffected, as it starts "node" by name.
        options.browser.node_command = "/nonexistent/node";
        auto& harness = *harnesses.emplace_back(std::make_unique<ProcessorHarness>(options, page));
        const auto result = harness.processor.run();
        // Fatal, because the checks that follow read the page this run produced.
        ASSERT_TRUE(result.success) << conversion.name << "\n" << harness.log_text();
        EXPECT_TRUE(result.unlocalized.empty()) << conversion.name << "\n" << harness.log_text();
        EXPECT_EQ(result.page_path.filename(), "index.html") << conversion.name;
        const std::string text = tavrin::testing::read_file(result.page_path);
        // The page names the theme stylesheet and one srcset picture by full address, so a
        // reference left unconverted shows up here.
        EXPECT_EQ(text.find(site.origin()), std::string::npos) << conversion.name << "\n" << text;
        // Searched as one string, so the three values must survive unchanged and still be next to
        // each other.
        EXPECT_NE(
            text.find(
                "alt=\"diagram of data integrity checks\" title=\"crossorigin\" data-note=\"integrity\""),
            std::string::npos)
            << conversion.name << "\n"
            << text;
        EXPECT_NE(text.find("<title>离线夹具</title>"), std::string::npos) << conversion.name;
        copies.push_back(result.page_path);
    }
    // The single file is the whole copy.
    std::vector<std::string> single_files;
    // The walk lists folders as well as files, so even an empty subfolder beside the page would
    // fail the comparison.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(harnesses[1]->output()))
        single_files.push_back(entry.path().filename().string());
    EXPECT_EQ(single_files, std::vector<std::string>{"index.html"});
    // The site's own files keep their paths relative to the page, so a script that names
    // ./css/theme-dark.css finds it, and its font is named relative to its folder.
    const std::string theme = tavrin::testing::read_file(harnesses[2]->output() / "css/theme-dark.css");
    EXPECT_NE(theme.find("url(\"../fonts/mono.ttf\")"), std::string::npos) << theme;

    const auto report = compare_renders(page, copies);
    ASSERT_TRUE(report.is_object());
    // The online page is checked on its own first. If its script or fonts had failed, copies with
    // the same fault would match it and prove nothing.
    EXPECT_EQ(report["online"]["scripted"], "脚本已运行 </script>") << report["online"].dump();
    // The script sorts the names of the loaded faces, so the order in which they finish does not
    // matter.
    EXPECT_EQ(report["online"]["fonts"], nlohmann::json::parse(R"(["DarkMono","FixtureSerif"])"));
    for (std::size_t index = 0; index < std::size(conversions); ++index) {
        const auto& copy = report["copies"][index];
        const char* name = conversions[index].name;
        // An empty list means that the copy asked for nothing beyond file and data addresses.
        EXPECT_EQ(copy["blocked"], nlohmann::json::array()) << name;
        // Compares title, script result, loaded fonts and audio state in one go; the audio has no
        // other check, as silence leaves no trace in a screenshot.
        EXPECT_EQ(copy["facts"], report["online"]) << name << " " << copy["facts"].dump();
        EXPECT_EQ(copy["sameSize"], true) << name;
        // Identical rendering, with room for a few anti-aliased pixels.
        EXPECT_LE(copy.value("differing", -1), 20) << name << " " << copy.dump().substr(0, 400);
        // The lower bound is needed because -1, for unequal sizes or a missing value, would pass
        // the upper one.
        EXPECT_GE(copy.value("differing", -1), 0) << name;
    }
}

}  // namespace
}  // namespace tavrin::web2local
