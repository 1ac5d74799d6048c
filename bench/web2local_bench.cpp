// Figures of the localizer: the text stages on a 5 MB page (MB/s each and in total; goal: the
// whole text pipeline under 0.5 s), a site of 300 resources on loopback converted with every
// option on (goal: under 3 s), and a fixture site with every kind of resource converted with
// the default options and as a single file beside `wget -p -k` on the same site (time and peak
// memory of each, each run as its own process under /usr/bin/time; goal: no slower than wget).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/file_util.h"
#include "server/router.h"
#include "server/web_server.h"
#include "web2local/web_page_processor.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

// A fixture file sent as it is (the server's own text pages escape what they show).
server::Response raw_response(std::string body) {
    // Takes the body by value and moves it in, so callers may pass a captured string by reference
    // and keep their own copy for the next request. Every body is labelled HTML here, and
    // against_wget sets another type for stylesheets and pictures.
    server::Response response;
    response.body = std::move(body);
    response.set_header("Content-Type", "text/html; charset=utf-8");
    return response;
}

// Starts the fixture server on a free port of 127.0.0.1 and returns its origin.
std::string serve_on_loopback(server::WebServer& server, std::shared_ptr<server::Router> router) {
    server::WebServerOptions options;
    options.bind_address = "127.0.0.1";
    // Port 0 leaves the choice to the system, so the number has to be read back below, after
    // start() has returned.
    options.http_port = 0;
    options.start_https = false;
    server.start(std::move(router), options);
    return "http://127.0.0.1:" + std::to_string(server.http_port());
}

// Repeats one card until the page reaches the target, so the result overshoots it by less than one
// card plus the closing tags. Each card holds inline CSS, an inline script, an HTML comment and an
// empty hidden element, which gives every stage something to do.
std::string sample_page(std::size_t target_bytes) {
    const std::string unit =
        "<div class=\"card\"><h2>标题 Title</h2><p style=\"color:red\">Paragraph text with <b>bold</b> and "
        "<a "
        "href=\"https://a.b/x.html\">a link</a>.</p><img src=\"https://a.b/img/pic.png\" alt=\"\">"
        "<!-- comment --><span style=\"display:none\"></span><style>.c{color:blue}@media "
        "(x){.d{opacity:0}}</style>"
        "<script>var x = 1; // inline\n</script><noscript>n</noscript></div>\n";
    std::string page = "<!DOCTYPE html><html><head><title>t</title></head><body>\n";
    while (page.size() < target_bytes) page += unit;
    return page + "</body></html>";
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times the stages one by one on a single processor. The page is assigned directly and run() is
// not called, so the stages work on text already in memory.
void text_stages() {
    const std::string page = sample_page(5 * 1024 * 1024);
    // Measured once on the starting page. Every MB/s figure below divides by this size, even when
    // an earlier stage has changed the length of the text.
    const double megabytes = static_cast<double>(page.size()) / (1024.0 * 1024.0);
    web2local::WebPageOptions options;
    options.extract_inline = true;
    web2local::WebPageProcessor processor("https://a.b/index.html", "/nonexistent-output", options,
                                          [](std::string_view) {});
    processor.original_url = "https://a.b/index.html";
    processor.html = page;
    // Reference scanning without downloads: every address is already known.
    for (const auto* address : {"https://a.b/img/pic.png"})
        processor._downloaded_urls[address] = "a_b_pic.png";
    // The order matters: all the lambdas act on the same processor, so each stage starts from the
    // state the one before it left behind.
    const std::pair<const char*, std::function<void()>> stages[] = {
        {"inline extraction (css)",
         [&] {
             processor._extract_css();
             processor._clean_css_content();
             processor._add_css_reference();
         }},
        {"inline extraction (js)", [&] { processor._extract_js(); }},
        {"clean-up", [&] { processor.cleanup(); }},
        {"reference scanning",
         [&] {
             processor._localize_external_images();
             processor._localize_external_scripts();
         }},
        {"beautification", [&] { processor.beautify_html(); }},
    };
    double total = 0;
    for (const auto& [name, run] : stages) {
        const auto start = Clock::now();
        run();
        const double seconds = seconds_since(start);
        // The total sums the stage times alone, which keeps the printing between stages out of it.
        total += seconds;
        std::printf("%-28s %8.3f s %9.1f MB/s\n", name, seconds, megabytes / seconds);
    }
    std::printf("%-28s %8.3f s %9.1f MB/s (page %.1f MB)\n", "text pipeline total", total, megabytes / total,
                megabytes);
}

// Builds a page with 100 stylesheets, 100 scripts and 100 pictures, serves it from this process
// and times one full conversion. The time therefore includes the server's share of the work.
void loopback_site() {
    auto router = std::make_shared<server::Router>();
    std::string page = "<!DOCTYPE html><html><head><style>.a{}</style>";
    for (int index = 0; index < 100; ++index)
        page += "<link rel=\"stylesheet\" href=\"css/s" + std::to_string(index) + ".css\">";
    page += "</head><body>";
    for (int index = 0; index < 100; ++index)
        page += "<script src=\"js/j" + std::to_string(index) + ".js\"></script>";
    const std::string body = std::string(4096, 'x');
    // The handler holds page and body by reference. Both are declared before the server and
    // outlive it, and the text added to page further down is served because the first request
    // comes only with processor.run().
    router->get("/<path>", [&](const server::Request& request) {
        if (request.path == "/index.html") return raw_response(page);
        // Every other path gets the same 4096 bytes, so the stylesheets, scripts and pictures need
        // no entries of their own.
        return raw_response(body);
    });
    server::WebServer server;
    const std::string origin = serve_on_loopback(server, router);
    // The pictures use absolute addresses, which need the port, so they can be added only once the
    // server has started. The stylesheets and scripts above are relative and do not depend on it.
    for (int index = 0; index < 100; ++index)
        page += "<img src=\"" + origin + "/img/i" + std::to_string(index) + ".png\">";
    page += "<script>var ready = true; // inline script long enough</script></body></html>";

    const auto folder = std::filesystem::temp_directory_path() / ("web2local_bench_" + random_hex8());
    web2local::WebPageOptions options;
    options.extract_inline = true;
    options.download_external = true;
    options.keep_audio = true;
    options.network.address_policy = web2local::AddressPolicy::permissive();
    web2local::WebPageProcessor processor(origin + "/index.html", folder.string(), options,
                                          [](std::string_view) {});
    const auto start = Clock::now();
    const auto result = processor.run();
    const double seconds = seconds_since(start);
    std::printf("300-resource loopback site    %8.3f s (%zu files stored, %s)\n", seconds,
                processor._downloaded_urls.size(), result.success ? "ok" : result.error.c_str());
    // The overload with an error code keeps a failed clean-up from throwing after the figures have
    // been printed.
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    server.stop();
}

// The fixture site: nested imports, fonts named from a stylesheet in a sub-folder, srcset,
// poster, audio, background pictures, a script, and a stylesheet on an absolute address.
std::map<std::string, std::string> fixture_files(const std::string& origin) {
    // A font that cannot be opened gives an empty string, and the site then serves an empty body
    // for it.
    const auto file_bytes = [](const char* path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const auto square = [](const char* colour) {
        return std::string(
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\"><rect width=\"24\" "
                   "height=\"24\" fill=\"") +
               colour + "\"/></svg>";
    };
    std::map<std::string, std::string> files;
    // The theme.css link carries the full origin with its port, which is why this map can be built
    // only after the server has started. The other references in the page are relative to /site/.
    files["/site/index.html"] =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>夹具</title>\n"
        "<link rel=\"icon\" href=\"img/icon.svg\">\n<link rel=\"stylesheet\" href=\"css/main.css\">\n"
        "<link rel=\"stylesheet\" href=\"" +
        origin +
        "/site/css/theme.css\">\n<style>.box{background-image:url(img/bg.svg);width:24px;height:24px}</"
        "style>\n"
        "<script src=\"js/app.js\"></script></head><body>\n<h1 class=\"title\">标题</h1><p "
        "class=\"serif\">text</p>\n"
        "<div class=\"box\"></div><div "
        "style=\"background:url('img/bg2.svg');width:24px;height:24px\"></div>\n"
        "<img src=\"img/a.svg\"><img srcset=\"img/s1.svg 1x, img/s2.svg 2x\">\n"
        "<picture><source srcset=\"img/p.svg\"><img src=\"img/a.svg\"></picture>\n"
        "<video poster=\"img/poster.svg\"></video><audio controls "
        "src=\"media/a.mp3\"></audio>\n</body></html>";
    // Each address is relative to the stylesheet that names it. From /site/css/main.css the import
    // leads to /site/css/parts/base.css; from there ../deeper.css is /site/css/deeper.css and
    // ../../fonts/serif.ttf is /site/fonts/serif.ttf.
    files["/site/css/main.css"] = "@import \"parts/base.css\";\n.serif{font-family:S}";
    files["/site/css/parts/base.css"] =
        "@import url(\"../deeper.css\");\n@font-face{font-family:S;src:url(../../fonts/serif.ttf)}";
    files["/site/css/deeper.css"] = "body{background:#fafaf0}";
    files["/site/css/theme.css"] =
        "@font-face{font-family:M;src:url(../fonts/mono.ttf)}\n.title{font-family:M}";
    files["/site/fonts/serif.ttf"] = file_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSerif-Italic.ttf");
    files["/site/fonts/mono.ttf"] = file_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf");
    files["/site/js/app.js"] = "document.title += ' ok';";
    // Eight pictures with the same content under different names. With the page, four stylesheets,
    // two fonts, the script and the audio, the site has 17 files.
    for (const char* name : {"icon", "bg", "bg2", "a", "s1", "s2", "p", "poster"})
        files[std::string("/site/img/") + name + ".svg"] = square("#c00");
    files["/site/media/a.mp3"] = std::string(64 * 1024, '\x55');
    return files;
}

// Result of one run or of a series. Negative seconds mark a command that failed, and a peak of 0
// means that memory was not measured.
struct Measured {
    double seconds = 0;
    long peak_kb = 0;
};

// Runs a command under /usr/bin/time -v and reads its wall-clock time and peak memory.
Measured measured(const std::string& command) {
    const auto report = std::filesystem::temp_directory_path() / ("web2local_time_" + random_hex8());
    // The report goes to its own file through -o, so discarding the output of the whole line does
    // not lose it.
    const std::string line = "/usr/bin/time -v -o " + report.string() + " " + command + " >/dev/null 2>&1";
    Measured result;
    const auto start = Clock::now();
    if (std::system(line.c_str()) != 0) result.seconds = -1;
    // The time comes from the clock around std::system, so it includes starting the shell and
    // /usr/bin/time, equally for every command. A failed run already holds -1 and keeps it.
    if (result.seconds == 0) result.seconds = seconds_since(start);
    std::ifstream file(report);
    for (std::string text; std::getline(file, text);) {
        // The value follows the last colon and space: a line ending in "(kbytes): 5120" gives
        // 5120.
        const auto colon = text.rfind(": ");
        if (text.find("Maximum resident set size") != std::string::npos)
            result.peak_kb = std::stol(text.substr(colon + 2));
    }
    std::error_code error;
    std::filesystem::remove(report, error);
    return result;
}

// Declared ahead because against_wget also converts inside this process.
int convert(const std::string& url, const std::string& folder, bool single_file);

// Compares both localizer modes with wget on one site. Here self is the path of this executable,
// which is started again with --convert so that each conversion has a process and a memory peak of
// its own.
void against_wget(const char* self) {
    auto router = std::make_shared<server::Router>();
    std::map<std::string, std::string> files;
    // The map is captured by reference and is still empty when the server starts. It is filled
    // before the first command runs, and the handler only reads it.
    router->get("/<path>", [&](const server::Request& request) {
        const auto found = files.find(request.path);
        if (found == files.end()) return server::text_response("not found", 404);
        auto response = raw_response(found->second);
        // The fonts, the script and the audio match none of these endings and keep the HTML type
        // from raw_response.
        if (request.path.ends_with(".css")) response.set_header("Content-Type", "text/css");
        if (request.path.ends_with(".html")) response.set_header("Content-Type", "text/html; charset=utf-8");
        if (request.path.ends_with(".svg")) response.set_header("Content-Type", "image/svg+xml");
        return response;
    });
    server::WebServer server;
    const std::string origin = serve_on_loopback(server, router);
    files = fixture_files(origin);
    const std::string url = origin + "/site/index.html";
    const auto folder = std::filesystem::temp_directory_path() / ("web2local_wget_" + random_hex8());
    // wget must stay third, because its figures are picked by position below. robots=off stops it
    // from asking for /robots.txt, which the site does not have.
    const std::pair<const char*, std::string> commands[] = {
        {"localizer, default options",
         std::string(self) + " --convert " + url + " " + (folder / "a").string()},
        {"localizer, single file",
         std::string(self) + " --convert " + url + " " + (folder / "b").string() + " --single"},
        {"wget -p -k", "wget -q -p -k -e robots=off -P " + (folder / "w").string() + " " + url},
    };
    constexpr int RUNS = 7;
    std::printf("fixture site (%zu files) against wget, median of %d runs:\n", files.size(), RUNS);
    std::vector<std::pair<std::string, Measured>> figures;
    for (const auto& [name, command] : commands) {
        std::vector<Measured> runs;
        for (int run = 0; run < RUNS; ++run) {
            std::error_code error;
            // Each run starts without output from the one before. The removal happens before the
            // clock starts, so it does not count.
            std::filesystem::remove_all(folder, error);
            runs.push_back(measured(command));
        }
        std::sort(runs.begin(), runs.end(),
                  [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
        // With seven runs sorted by time, index 3 is the middle one.
        const Measured median = runs[RUNS / 2];
        // The memory figure is the highest peak of all seven runs, not that of the median run.
        long peak = 0;
        for (const auto& run : runs) peak = std::max(peak, run.peak_kb);
        figures.push_back({name, {median.seconds, peak}});
    }
    // The workbench converts inside its running process: the same conversions timed in this
    // process, without the start-up of a separate program.
    for (const bool single_file : {false, true}) {
        std::vector<double> runs;
        for (int run = 0; run < RUNS; ++run) {
            std::error_code error;
            std::filesystem::remove_all(folder, error);
            const auto start = Clock::now();
            convert(url, (folder / "in").string(), single_file);
            runs.push_back(seconds_since(start));
        }
        std::sort(runs.begin(), runs.end());
        // A peak of 0 makes the table below leave out the memory column, since these runs share
        // the process with the server.
        figures.push_back(
            {single_file ? "in process, single file" : "in process, default options", {runs[RUNS / 2], 0}});
    }
    // Taken by its place in commands, so wget's own row shows 1.00 for both ratios.
    const Measured wget = figures[2].second;
    for (const auto& [name, figure] : figures) {
        std::printf("  %-28s %8.3f s (%.2f x wget)", name.c_str(), figure.seconds,
                    figure.seconds / wget.seconds);
        if (figure.peak_kb > 0) {
            std::printf("  peak %7.1f MB (%.2f x wget)", static_cast<double>(figure.peak_kb) / 1024.0,
                        static_cast<double>(figure.peak_kb) / static_cast<double>(wget.peak_kb));
        }
        std::printf("\n");
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    // Stopped while files, which the handler reads, is still alive.
    server.stop();
}

// One conversion in this process, so that /usr/bin/time measures it alone.
int convert(const std::string& url, const std::string& folder, bool single_file) {
    web2local::WebPageOptions options;
    options.single_file = single_file;
    options.network.address_policy = web2local::AddressPolicy::permissive();
    // No program exists at this path, so no Node process can add its time or memory to the
    // figures.
    options.browser.node_command = "/nonexistent/node";
    web2local::WebPageProcessor processor(url, folder, options, [](std::string_view) {});
    // Becomes the exit code under --convert, where a non-zero value makes measured() record a
    // failed run.
    return processor.run().success ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode, as used by against_wget: "--convert url folder" gives argc 4, and a trailing
    // --single makes it 5. It has to return before the benchmarks, or each child would start them
    // all again.
    if (argc >= 4 && std::string_view(argv[1]) == "--convert")
        return convert(argv[2], argv[3], argc >= 5 && std::string_view(argv[4]) == "--single");
    text_stages();
    loopback_site();
    // The link names the running executable whatever argv[0] says. The temporary path lives until
    // the call returns, so the pointer stays valid throughout.
    against_wget(std::filesystem::read_symlink("/proc/self/exe").c_str());
    return 0;
}
