// Figures of the localizer: the text stages on a 5 MB page (MB/s each and in total; goal: the
// whole text pipeline under 0.5 s), and a site of 300 resources on loopback converted with
// every option on (goal: under 3 s).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/file_util.h"
#include "server/router.h"
#include "server/web_server.h"
#include "web2local/web_page_processor.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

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

void text_stages() {
    const std::string page = sample_page(5 * 1024 * 1024);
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
        total += seconds;
        std::printf("%-28s %8.3f s %9.1f MB/s\n", name, seconds, megabytes / seconds);
    }
    std::printf("%-28s %8.3f s %9.1f MB/s (page %.1f MB)\n", "text pipeline total", total, megabytes / total,
                megabytes);
}

void loopback_site() {
    auto router = std::make_shared<server::Router>();
    std::string page = "<!DOCTYPE html><html><head><style>.a{}</style>";
    for (int index = 0; index < 100; ++index)
        page += "<link rel=\"stylesheet\" href=\"css/s" + std::to_string(index) + ".css\">";
    page += "</head><body>";
    for (int index = 0; index < 100; ++index)
        page += "<script src=\"js/j" + std::to_string(index) + ".js\"></script>";
    const std::string body = std::string(4096, 'x');
    router->get("/<path>", [&](const server::Request& request) {
        if (request.path == "/index.html") return server::text_response(page, 200);
        return server::text_response(body, 200);
    });
    server::WebServerOptions server_options;
    server_options.bind_address = "127.0.0.1";
    server_options.http_port = 0;
    server_options.start_https = false;
    server::WebServer server;
    server.start(router, server_options);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.http_port());
    for (int index = 0; index < 100; ++index)
        page += "<img src=\"" + origin + "/img/i" + std::to_string(index) + ".png\">";
    page += "<script>var ready = true; // inline script long enough</script></body></html>";

    const auto folder = std::filesystem::temp_directory_path() / ("web2local_bench_" + random_hex8());
    web2local::WebPageOptions options;
    options.extract_inline = true;
    options.download_external = true;
    options.keep_audio = true;
    web2local::WebPageProcessor processor(origin + "/index.html", folder.string(), options,
                                          [](std::string_view) {});
    const auto start = Clock::now();
    const auto result = processor.run();
    const double seconds = seconds_since(start);
    std::printf("300-resource loopback site    %8.3f s (%zu files stored, %s)\n", seconds,
                processor._downloaded_urls.size(), result.success ? "ok" : result.error.c_str());
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    server.stop();
}

}  // namespace

int main() {
    text_stages();
    loopback_site();
    return 0;
}
