// Cost of looking up one published file: the kernel's lookup beneath an open folder beside the
// portable lookup by path (link reads along the whole path), for a plain path and for one that
// passes a link inside the folder. Prints microseconds per lookup and the ratio.
//
//   root_folder_bench [lookups]   (default 200000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/paths.h"
#include "app/root_folder.h"

namespace {

namespace fs = std::filesystem;

double microseconds_per_lookup(const tavrin::RootFolder& folder, const std::string& relative, int lookups) {
    const auto started = std::chrono::steady_clock::now();
    int found = 0;
    for (int i = 0; i < lookups; ++i) found += folder.find(relative) ? 1 : 0;
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - started;
    if (found != lookups) std::fprintf(stderr, "%s: found %d of %d\n", relative.c_str(), found, lookups);
    return spent.count() / lookups;
}

}  // namespace

int main(int argc, char** argv) {
    const int lookups = argc > 1 ? std::atoi(argv[1]) : 200000;
    char name[] = "/tmp/tavrin-root-folder-bench-XXXXXX";
    if (!::mkdtemp(name)) return 1;
    // A folder as deep as an installed program's: the portable lookup reads every level.
    const fs::path base = fs::path(name) / "home/teacher/Desktop/Tavrin";
    const auto root = base / tavrin::path_from_utf8("我的课件");
    fs::create_directories(root / tavrin::path_from_utf8("teach/课堂"));
    std::ofstream(root / tavrin::path_from_utf8("teach/课堂/page.html")) << "<h1>page</h1>";
    fs::create_directory_symlink(tavrin::path_from_utf8("teach/课堂"), root / "shortcut");

    const auto kernel = tavrin::open_root_folder(root, tavrin::ResolutionMethod::kernel);
    const auto portable = tavrin::open_root_folder(root, tavrin::ResolutionMethod::portable);
    std::printf("lookups of a published file, %d each (kernel lookup %s)\n", lookups,
                tavrin::kernel_resolution_available() ? "available" : "NOT available: both are portable");
    for (const std::string relative : {"teach/课堂/page.html", "shortcut/page.html"}) {
        const double by_kernel = microseconds_per_lookup(*kernel, relative, lookups);
        const double by_path = microseconds_per_lookup(*portable, relative, lookups);
        std::printf("  %-22s kernel %.2f us, portable %.2f us, portable/kernel %.1f\n", relative.c_str(),
                    by_kernel, by_path, by_path / by_kernel);
    }
    std::error_code error;
    fs::remove_all(name, error);
    return 0;
}
