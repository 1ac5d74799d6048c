// Memory of the localizer on a large page: a documentation-like page of 50 MB (paragraphs,
// links to other pages, pictures, Chinese text) served on loopback, converted with the default
// options through the convert route, beside `wget -p -k -E` on the same address.
//
// Each conversion runs as its own process under /usr/bin/time -v (when installed), so that
// neither the fixture server nor the other conversion counts. The localizer's process also
// reports the growth of its resident memory from just before the conversion to its peak
// (/proc/self/status, with the peak reset through /proc/self/clear_refs), which is what the
// running server gains while it converts. Goal: growth below three times the page's size.
//
// Usage: web2local_memory_bench [megabytes]          (default 50)
//        web2local_memory_bench --trace [megabytes]  also prints the memory at each log line
// Run it on a quiet machine (no build running): see `uptime`.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/file_util.h"
#include "server/router.h"
#include "server/web_server.h"
#include "web2local/routes.h"
#include "web2local/web_page_processor.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); 0 when unreadable.
long status_kb(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

// Sets the peak resident size back to the current one, so that VmHWM then measures this
// conversion alone.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

double megabytes(long kb) { return static_cast<double>(kb) / 1024.0; }

// A page like a long generated manual: sections with headings, paragraphs with links to the
// site's other pages and to other hosts, inline code, pictures and Chinese text.
std::string large_page(std::size_t target_bytes) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\"><title>大手册 Manual</title>\n"
        "<link rel=\"stylesheet\" href=\"css/book.css\">\n<script src=\"js/book.js\"></script>\n"
        "<style>.note{border:1px solid #ccc;background:url(img/note.png)}</style></head><body>\n";
    for (int section = 0; page.size() < target_bytes; ++section) {
        const std::string number = std::to_string(section);
        page += "<h2 id=\"s" + number + "\">第 " + number + " 节 Section " + number + "</h2>\n";
        for (int paragraph = 0; paragraph < 8; ++paragraph) {
            page +=
                "<p>这是一段说明文字，讲解函数与数据结构。This paragraph explains "
                "<code>std::vector&lt;int&gt;</code> "
                "and links to <a href=\"chapter" +
                std::to_string(section % 40) + ".html#p" + std::to_string(paragraph) +
                "\">another chapter</a>, to <a href=\"https://docs.example.org/ref/" + number +
                "\">the reference</a> and back to <a href=\"#s" + number +
                "\">this section</a>. Box drawing: ┌─┐ │ └─┘ and quotes “like these”.</p>\n";
        }
        page += "<div class=\"note\"><img src=\"img/figure" + std::to_string(section % 8) +
                ".png\" alt=\"图\" width=\"32\" height=\"32\"></div>\n";
    }
    return page + "</body></html>\n";
}

std::string png_bytes() {
    // A 1 x 1 picture is enough: the figures are about the page's text.
    static const unsigned char bytes[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
        0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
        0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
        0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The conversion in this process, as the server's route runs it; prints the memory figures
// as "growth_kb before_kb after_kb" on the last line of standard output.
int convert(const std::string& url, const std::filesystem::path& root, const std::string& trace_file) {
    web2local::WebPageOptions defaults;
    defaults.network.address_policy = web2local::AddressPolicy::permissive();
    defaults.browser.node_command = "/nonexistent/node";
    server::RouteContext context;
    context.templates_dir = root;
    server::Request request;
    request.method = "POST";
    request.path = "/api/web2local/convert";
    request.body = nlohmann::json{{"url", url}, {"output_path", "big"}}.dump();
    std::filesystem::create_directories(root);
    const long before = status_kb("VmRSS");
    if (!reset_peak()) std::fprintf(stderr, "cannot reset the peak (clear_refs); growth includes start-up\n");
    const auto start = Clock::now();
    server::Response response;
    if (trace_file != "-") {
        // The same conversion with a sink that writes the memory at each stage's log line.
        std::ofstream trace(trace_file);
        web2local::WebPageProcessor processor(
            url, (root / "big").string(), defaults, [&](std::string_view line) {
                char figures[64];
                std::snprintf(figures, sizeof figures, "rss %7.1f MB peak %7.1f MB | ",
                              megabytes(status_kb("VmRSS")), megabytes(status_kb("VmHWM")));
                trace << figures << line.substr(0, 100) << "\n";
            });
        response.status = processor.run().success ? 200 : 500;
    } else {
        response = web2local::api_web2local_convert(request, context, defaults);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = status_kb("VmHWM");
    const long after = status_kb("VmRSS");
    if (response.status != 200) std::fprintf(stderr, "conversion failed: %s\n", response.body.c_str());
    std::printf("%ld %ld %ld %.3f\n", peak - before, before, after, seconds);
    return response.status == 200 ? 0 : 1;
}

struct Run {
    long max_rss_kb = 0;  // the whole process's peak
    double seconds = 0;
    std::string output;  // standard output
    bool ok = false;
};

// Runs a command and reads its peak memory: from /usr/bin/time -v when installed, else from
// the kernel's account of the waited child (getrusage, the same figure).
Run measure(const std::string& command) {
    Run run;
    const auto report = std::filesystem::temp_directory_path() / ("web2local_mem_" + random_hex8());
    const bool have_time = std::filesystem::exists("/usr/bin/time");
    const std::string line = (have_time ? "/usr/bin/time -v -o " + report.string() + " " : std::string()) +
                             command + " 2>/dev/null";
    const auto start = Clock::now();
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    if (FILE* pipe = popen(line.c_str(), "r")) {
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, read);
        run.ok = pclose(pipe) == 0;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (have_time) {
        std::ifstream file(report);
        for (std::string text; std::getline(file, text);) {
            if (text.find("Maximum resident set size") != std::string::npos)
                run.max_rss_kb = std::atol(text.c_str() + text.rfind(": ") + 2);
        }
        std::error_code error;
        std::filesystem::remove(report, error);
    } else {
        rusage after{};
        getrusage(RUSAGE_CHILDREN, &after);
        run.max_rss_kb = after.ru_maxrss;
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string_view(argv[1]) == "--convert") return convert(argv[2], argv[3], argv[4]);
    bool trace = false;
    int next = 1;
    if (argc > next && std::string_view(argv[next]) == "--trace") {
        trace = true;
        ++next;
    }
    const std::size_t size_mb = argc > next ? std::strtoul(argv[next], nullptr, 10) : 50;

    const std::string page = large_page(size_mb * 1024 * 1024);
    const std::string picture = png_bytes();
    auto router = std::make_shared<server::Router>();
    router->get("/<path>", [&](const server::Request& request) {
        server::Response response;
        if (request.path == "/doc/index.html") {
            response.body = page;
            response.set_header("Content-Type", "text/html");
        } else if (request.path.ends_with(".css")) {
            response.body = "body{font-family:serif}.note{padding:4px}";
            response.set_header("Content-Type", "text/css");
        } else if (request.path.ends_with(".js")) {
            response.body = "window.bookReady = true;";
            response.set_header("Content-Type", "application/javascript");
        } else if (request.path.ends_with(".png")) {
            response.body = picture;
            response.set_header("Content-Type", "image/png");
        } else {
            return server::text_response("not found", 404);
        }
        return response;
    });
    server::WebServer server;
    server::WebServerOptions options;
    options.bind_address = "127.0.0.1";
    options.http_port = 0;
    options.start_https = false;
    server.start(router, options);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.http_port()) + "/doc/index.html";

    const auto folder = std::filesystem::temp_directory_path() / ("web2local_memory_" + random_hex8());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const double page_mb = static_cast<double>(page.size()) / (1024.0 * 1024.0);
    std::printf("page %.1f MB at %s (text/html without a charset; the page declares utf-8)\n", page_mb,
                url.c_str());

    const auto trace_file = folder.string() + ".trace";
    const Run localizer = measure(self + " --convert " + url + " " + (folder / "tavrin").string() + " " +
                                  (trace ? trace_file : "-"));
    if (trace) {
        std::ifstream lines(trace_file);
        for (std::string line; std::getline(lines, line);) std::printf("  %s\n", line.c_str());
        std::error_code error;
        std::filesystem::remove(trace_file, error);
    }
    long growth_kb = 0, before_kb = 0, after_kb = 0;
    double convert_seconds = 0;
    const auto last_line = localizer.output.rfind('\n', localizer.output.size() - 2);
    std::sscanf(localizer.output.c_str() + (last_line == std::string::npos ? 0 : last_line + 1),
                "%ld %ld %ld %lf", &growth_kb, &before_kb, &after_kb, &convert_seconds);
    // wget's link conversion takes tens of minutes on a page of this many links: it is stopped
    // after 15 minutes (its figure then reads FAILED, with the peak it had reached).
    const Run wget =
        measure("timeout 900 wget -q -p -k -E -e robots=off -P " + (folder / "wget").string() + " " + url);

    std::printf("localizer (convert route, default options): %s, %.2f s\n", localizer.ok ? "ok" : "FAILED",
                convert_seconds);
    std::printf(
        "  resident before %.1f MB, peak growth %.1f MB = %.2f x the page (goal < 3), after %.1f MB\n",
        megabytes(before_kb), megabytes(growth_kb), megabytes(growth_kb) / page_mb, megabytes(after_kb));
    std::printf("  process max RSS %.1f MB = %.2f x the page\n", megabytes(localizer.max_rss_kb),
                megabytes(localizer.max_rss_kb) / page_mb);
    std::printf("wget -p -k -E: %s, %.2f s, max RSS %.1f MB = %.2f x the page\n", wget.ok ? "ok" : "FAILED",
                wget.seconds, megabytes(wget.max_rss_kb), megabytes(wget.max_rss_kb) / page_mb);
    std::printf(
        "localizer max RSS / wget max RSS: %.2f\n",
        static_cast<double>(localizer.max_rss_kb) / static_cast<double>(std::max(1L, wget.max_rss_kb)));
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    server.stop();
    return localizer.ok && wget.ok ? 0 : 1;
}
