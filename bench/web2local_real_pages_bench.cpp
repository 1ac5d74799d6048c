// Offline copies of real documentation pages (Debian's doc packages: Sphinx, Doxygen, MkDocs,
// rustdoc, DocBook), served from 127.0.0.2 as a site, made by Tavrin's three modes (default,
// single file, "外链本地化") and by `wget -p -k -E` on the same addresses in the same run, each
// opened from disk in Chromium with the network refused and set against the online page.
// Prints one table: page | generator | mode | missing offline | pixel difference | seconds.
//
// Run from the build folder: bench/web2local_real_pages_bench [page below /usr/share/doc ...]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/router.h"
#include "server/web_server.h"
#include "web2local/web_page_processor.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// One page to copy. The generator is only a label for the result table and reads "?" for pages
// named on the command line; the path is used twice, in the page's address and in finding wget's
// copy.
struct Page {
    std::string generator;
    std::string path;  // below /usr/share/doc
};

const std::vector<Page> DEFAULT_PAGES = {
    {"Sphinx", "python-doc8-doc/html/readme.html"},
    {"Doxygen", "lmdb-doc/html/group__mdb.html"},
    {"MkDocs", "mkdocs-literate-nav-doc/html/reference.html"},
    {"rustdoc", "cargo/doc/quote/index.html"},
    {"DocBook", "valgrind/html/manual-intro.html"},
};

std::string content_type(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},       {".css", "text/css"},   {".js", "application/javascript"},
        {".svg", "image/svg+xml"},    {".png", "image/png"},  {".gif", "image/gif"},
        {".woff2", "font/woff2"},     {".woff", "font/woff"}, {".ttf", "font/ttf"},
        {".json", "application/json"}};
    // The lookup is case-sensitive, so ".HTML" is sent as application/octet-stream, as is a file
    // without an extension.
    const auto found = types.find(file.extension().string());
    return found != types.end() ? found->second : "application/octet-stream";
}

// Value of one hexadecimal digit, or -1 for any other character, which serve_doc uses to recognise
// a broken escape.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// /usr/share/doc as a static site below /doc/, links followed, as a plain web server sends it.
server::Response serve_doc(const server::Request& request) {
    // Drops the query and fragment before decoding, so that an escaped "%3F" stays part of the
    // file name. Without either, find_first_of gives npos and the whole target is kept.
    std::string path = request.target.substr(0, request.target.find_first_of("?#"));
    std::string decoded;
    for (std::size_t index = 0; index < path.size(); ++index) {
        // Decodes only when two hexadecimal digits follow: "%2F" becomes 2 * 16 + 15 = 47, a
        // slash. An incomplete or invalid escape such as "%2" at the end or "%zz" is copied as it
        // stands.
        if (path[index] == '%' && index + 2 < path.size() && hex(path[index + 1]) >= 0 && hex(path[index + 2]) >= 0) {
            decoded += static_cast<char>(hex(path[index + 1]) * 16 + hex(path[index + 2]));
            index += 2;
        } else {
            decoded += path[index];
        }
    }
    server::Response response;
    // Checked on the decoded text, so that "%2e%2e" counts as "..". A file name that merely
    // contains two dots in a row gets a 404 as well.
    if (!decoded.starts_with("/doc/") || decoded.find("..") != std::string::npos) {
        response.status = 404;
        return response;
    }
    fs::path file = fs::path("/usr/share/doc") / decoded.substr(5);
    std::error_code error;
    // With the error code, a missing path counts as "not a directory" instead of throwing; opening
    // it then fails below and gives the 404.
    if (fs::is_directory(file, error)) file /= "index.html";
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        response.status = 404;
        response.body = "not found";
        return response;
    }
    response.body.assign(std::istreambuf_iterator<char>(stream), {});
    response.set_header("Content-Type", content_type(file));
    return response;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The page file wget wrote for an address (its folder mirrors host and path).
fs::path wget_page(const fs::path& folder, const std::string& host, const std::string& path) {
    // The host includes the port, because wget names its folder "host:port" when the port is not
    // the default one.
    fs::path page = folder / host / "doc" / path;
    if (fs::exists(page)) return page;
    // With -E wget appends ".html" to an HTML page whose address lacks that ending: "x/html",
    // served from its index.html, is saved as "x/html.html". When wget saved nothing, the returned
    // path names no file.
    return page.string() + ".html";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Page> pages;
    for (int index = 1; index < argc; ++index) pages.push_back({"?", argv[index]});
    if (pages.empty()) pages = DEFAULT_PAGES;

    auto router = std::make_shared<server::Router>();
    router->get("/<path>", serve_doc);
    server::WebServer server;
    server::WebServerOptions server_options;
    server_options.bind_address = "127.0.0.2";
    // Port 0 lets the system pick a free port, so the real number can only be read after start().
    server_options.http_port = 0;
    server_options.start_https = false;
    server.start(router, server_options);
    const std::string host = "127.0.0.2:" + std::to_string(server.http_port());
    const fs::path scratch = fs::temp_directory_path() / ("web2local_real_pages_" + std::to_string(::getpid()));
    fs::create_directories(scratch);

    struct Row {
        // Points into pages, which must not grow or shrink once the first row exists, or the
        // pointers would dangle.
        const Page* page;
        std::string mode;
        double seconds;
        fs::path copy;
    };
    std::vector<Row> rows;
    // One entry per page with its online address and its copies. Copies are added in the same
    // order as rows, which is what lets the report be matched to the rows later.
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& page : pages) {
        const std::string url = "http://" + host + "/doc/" + page.path;
        nlohmann::json copies = nlohmann::json::array();
        const std::pair<const char*, web2local::WebPageOptions> modes[] = {
            {"default", {}},
            {"single_file", [] {
                 web2local::WebPageOptions options;
                 options.single_file = true;
                 return options;
             }()},
            {"download_external", [] {
                 web2local::WebPageOptions options;
                 options.download_external = true;
                 return options;
             }()},
        };
        int number = 0;
        // Taken by value: the array is const, and the options are still changed below.
        for (auto [mode, options] : modes) {
            options.network.address_policy = web2local::AddressPolicy::permissive();
            options.browser.node_command = "/nonexistent/node";  // the plain request gives these pages
            // The growing row count keeps the folders apart across pages: 0_0, 1_1, 2_2 and 3_wget
            // for the first page, then 4_0 for the second.
            const fs::path out = scratch / (std::to_string(rows.size()) + "_" + std::to_string(number++));
            web2local::WebPageProcessor processor(url, out.string(), options, [](std::string_view) {});
            // Started after the processor is built, so only run() is timed; wget's time below also
            // includes starting the shell and the program.
            const auto start = Clock::now();
            const auto result = processor.run();
            rows.push_back({&page, mode, seconds_since(start), result.page_path});
            copies.push_back(result.page_path.string());
        }
        const fs::path wget_folder = scratch / (std::to_string(rows.size()) + "_wget");
        const std::string command = "wget -q -p -k -E -e robots=off -P '" + wget_folder.string() + "' '" + url + "'";
        const auto start = Clock::now();
        // Waits for wget to end. The status is not used as a verdict, since wget also exits with
        // an error when a single picture or stylesheet got a 404.
        const int status = std::system(command.c_str());
        (void)status;
        // Must follow the wget run, since the name is chosen by what exists on disk.
        const fs::path wget_copy = wget_page(wget_folder, host, page.path);
        rows.push_back({&page, "wget -p -k -E", seconds_since(start), wget_copy});
        copies.push_back(wget_copy.string());
        groups.push_back({{"online", url}, {"copies", copies}});
    }

    const fs::path request = scratch / "request.json";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // node reads it.
    std::ofstream(request) << nlohmann::json{{"groups", groups}}.dump();
    std::string node_path;
    for (const auto& folder : web2local::node_module_folders()) node_path += (node_path.empty() ? "" : ":") + folder.string();
    // The request holds the online addresses, so the server has to keep running until this command
    // has ended.
    const std::string compare = "NODE_PATH='" + node_path + "' node '" + std::string(TAVRIN_SOURCE_DIR) +
                                "/tests/web2local/render_compare.js' '" + request.string() + "'";
    FILE* pipe = ::popen(compare.c_str(), "r");
    std::string output;
    char buffer[65536];
    for (std::size_t got; pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    if (pipe != nullptr) ::pclose(pipe);
    // Parses without exceptions: empty output, from a failed popen or a script that printed
    // nothing, gives a discarded value and ends in the error branch.
    const auto report = nlohmann::json::parse(output, nullptr, false);
    if (!report.is_object()) {
        std::fprintf(stderr, "render comparison failed\n");
        return 1;
    }

    std::printf("| page | generator | mode | missing offline | pixel difference | seconds |\n");
    std::printf("|---|---|---|---:|---:|---:|\n");
    // Runs on across the groups instead of restarting: with four copies per page, the second page
    // begins at row 4. The report must therefore keep the request's order and number of copies.
    std::size_t row = 0;
    for (std::size_t group = 0; group < groups.size(); ++group) {
        for (const auto& facts : report["groups"][group]["copies"]) {
            const Row& each = rows[row++];
            // A fact missing from the report shows as the worst case, -1 missing files and 100.00
            // % difference. The difference is a fraction: 0.0123 prints as 1.23 %.
            std::printf("| %s | %s | %s | %d | %.2f %% | %.2f |\n", each.page->path.c_str(),
                        each.page->generator.c_str(), each.mode.c_str(), facts.value("missing", -1),
                        100.0 * facts.value("pixelDifference", 1.0), each.seconds);
            if (std::getenv("VERBOSE") != nullptr) std::printf("    %s\n", facts.dump().substr(0, 2000).c_str());
        }
    }
    server.stop();
    std::error_code error;
    fs::remove_all(scratch, error);
    return 0;
}
