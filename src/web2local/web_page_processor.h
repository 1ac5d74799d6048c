// WebPageProcessor turns one web page (an http:// or https:// address, or a local HTML file)
// into a folder that opens offline: the page as index.html (or index_{suffix}.html), its
// inline styles and scripts as data/style.css and data/app.js, its embedded images as files,
// and local copies of the resources it references or loads at run time.
//
// One object performs one conversion: build it with the options and a log sink, call run()
// once, drop it. The page is treated as text throughout and changed stage by stage by
// regular expressions; the stages live in one file per family:
//   page_fetch.cpp             fetching the page and unwrapping an iframe wrapper
//   inline_extraction.cpp      inline styles, scripts and embedded images
//   resource_download.cpp      naming, resolving and downloading referenced files
//   dynamic_resources.cpp      files that scripts load at run time (models, wasm)
//   cleanup.cpp                removal of tracking elements and completion of the HTML
//   page_resources.cpp         fetching what the page needs to render, whatever the options
//   reference_localization.cpp rewriting references of the page and its stylesheets
//   single_file.cpp            inlining every local file into one page
//   output.cpp                 writing the output folder and the summary
//
// Every progress line goes to the console and to this conversion's own sink, so two
// conversions running at once never see each other's lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web2local/http_get.h"

namespace tavrin::web2local {

// Receives each log line of one conversion (without a final line break; a line may itself
// hold line breaks, and a leading "\n" stands for an empty line before it).
using LogSink = std::function<void(std::string_view)>;

inline constexpr std::string_view OUTPUT_HTML = "index.html";
inline constexpr std::string_view OUTPUT_CSS = "data/style.css";
inline constexpr std::string_view OUTPUT_JS = "data/app.js";

// How the headless browser fall-back is found and limited.
struct BrowserSettings {
    std::string node_command = "node";
    // The Chromium binary handed to the browser driver; left out when the file is missing.
    std::filesystem::path chromium_path = "/usr/bin/chromium";
    // Folders put into NODE_PATH; empty means the default lookup (see node_module_folders).
    std::vector<std::filesystem::path> node_paths;
    int navigation_timeout_ms = 60000;
    int settle_wait_ms = 2000;
    std::chrono::milliseconds child_timeout{90000};
};

struct WebPageOptions {
    bool no_clean = false;           // skip the clean-up of tracking elements
    bool extract_images = true;      // decode embedded base64 images into files
    bool keep_audio = false;         // keep hidden audio elements and their downloads
    bool extract_inline = false;     // move inline styles and scripts into data/
    bool download_external = false;  // download referenced and dynamically loaded files
    std::string index_suffix;        // the page becomes index_{suffix}.html when not empty
    // Write one page with every resource inlined (data: addresses, style and script elements)
    // and nothing else.
    bool single_file = false;
    // Fetch an address with the headless browser first (the window's "增强加载" box); the
    // plain request is then the fall-back.
    bool force_browser = false;
    NetworkLimits network;
    BrowserSettings browser;
};

struct ConversionResult {
    bool success = false;
    std::string error;  // the failure's text when not successful
    std::filesystem::path page_path;
    // Addresses of resources that could not be fetched, in the order first met.
    std::vector<std::string> unlocalized;
};

// The closing message of a successful conversion: "转换完成", or "转换完成（N 个资源未能本地化）".
std::string completion_message(const ConversionResult& result);

// The folders searched for the browser-driver package: "node/workspace/node_modules" under
// the grandparent of BASE_DIR, then the node_modules of the resource folder, then the
// node_modules of every folder above the executable (a build tree inside the source tree).
std::vector<std::filesystem::path> node_module_folders();

// The regular files directly inside the folder in listing order, then "data/{name}" for
// each regular file directly inside its data/ folder.
std::vector<std::string> list_output_files(const std::filesystem::path& output_dir);

class WebPageProcessor {
  public:
    WebPageProcessor(std::string input_path, const std::string& output_dir, WebPageOptions options = {},
                     LogSink log_sink = {});

    // The whole conversion. Fails only when the page cannot be read or fetched, or the output
    // cannot be written; single downloads that fail are logged and skipped.
    ConversionResult run();

    void web2local_log(std::string_view text = "") const;

    // --- fetching and unwrapping (page_fetch.cpp)
    std::string fetch();
    std::string _read_file(const std::string& path);
    std::string _fetch_url(const std::string& url);
    std::string _fetch_with_http(const std::string& url);
    std::string _fetch_with_playwright(const std::string& url);
    static bool _looks_like_real_page(std::string_view text);
    bool extract_iframe();
    // The script that the headless browser runs for an address.
    std::string playwright_script(const std::string& url) const;

    // --- inline extraction (inline_extraction.cpp)
    void _extract_css();
    void _clean_css_content();
    void _add_css_reference();
    void _extract_js();
    void _extract_images();

    // --- naming and download (resource_download.cpp)
    static std::string _clean_url(std::string_view address);
    std::string _resolve_url(std::string_view reference, std::string_view base = {}) const;
    std::string _url_to_local_name(std::string_view address) const;
    // The stored name relative to data/: a flat name, or "../{path}" for a file that a
    // path-preserving download stored elsewhere in the output folder. Empty when nothing was
    // stored.
    std::string _download_file(std::string_view address);
    // How the page refers to a stored name: "data/{name}", or the path itself for "../{path}".
    static std::string page_reference(std::string_view stored_name);

    // --- dynamic resources (dynamic_resources.cpp)
    void _discover_dynamic_resources();
    static bool _is_valid_resource_ref(std::string_view path);
    std::string _resolve_to_absolute(std::string_view relative_path, std::string_view base_folder = {}) const;
    bool _is_same_domain(std::string_view address) const;
    std::string _download_file_preserve_path(std::string_view address, std::string_view relative_path = {});
    std::vector<std::pair<std::string, std::string>> _guess_companion_files(
        std::string_view stored_path) const;
    void _resolve_json_dependencies(const std::vector<std::string>& json_paths);
    void _resolve_js_dependencies(const std::vector<std::string>& script_paths);

    // --- what the page needs to render (page_resources.cpp)
    void _localize_page_resources();
    // Localizes the imports and url() references of a stylesheet's text. `origin` is the
    // address (or local path) the text came from, empty for the page's own styles; `folder` is
    // where the text will lie, relative to the output folder, so that each rewritten reference
    // is relative to it. Returns whether anything changed.
    bool _localize_stylesheet_text(std::string& content, const std::string& origin,
                                   const std::filesystem::path& folder);
    // The stored file's path relative to `folder` (both relative to the output folder).
    static std::string reference_from(const std::filesystem::path& folder, std::string_view stored_name);

    // --- single-file output (single_file.cpp)
    void _inline_into_single_file();

    // --- clean-up and beautification (cleanup.cpp)
    void cleanup();
    void beautify_html();

    // --- reference localization (reference_localization.cpp)
    void _replace_cdn();
    void _localize_inline_css_urls();
    void _localize_external_resources();
    void _localize_external_scripts();
    void _localize_external_styles();
    void _localize_external_images();
    void _localize_external_media();
    void _localize_css_imports(const std::filesystem::path& stylesheet, const std::string& origin);
    static bool _is_hidden_media_tag(std::string_view start_tag);

    // --- output (output.cpp)
    void _ensure_data_dir();
    void write_output();
    void _write_html();
    void _write_css();
    void _write_js();
    void _write_images();
    void _print_summary();
    // The page's file name: index_{suffix}.html, else the first of index.html, index_1.html, …
    // that does not exist yet.
    std::string output_page_name() const;

    // Conversion state, read and replaced stage by stage.
    std::string input_path;
    std::filesystem::path output_dir;
    WebPageOptions options;
    std::string html;
    std::string original_url;
    std::vector<std::pair<std::string, std::string>> resources;  // decoded images, in order
    std::vector<std::string> css_blocks;
    std::vector<std::string> js_blocks;
    std::optional<std::string> _js_content;
    std::string data_dir = "data";
    std::map<std::string, std::string> _downloaded_urls;  // address -> stored name

  private:
    // Runs one pattern-based step; a step that exceeds the matching limits is logged and
    // leaves the text as it was.
    bool guarded(std::string_view step, const std::function<void()>& action) const;
    std::filesystem::path inside_output(std::string_view relative) const;
    void record_download(const std::string& address, const std::string& stored_name);
    bool is_recorded_name(const std::string& name) const;

    void record_failure(const std::string& address);
    void _print_failures();
    bool stylesheet_rewritten(const std::filesystem::path& stylesheet);

    LogSink log_sink_;
    // Resources that could not be fetched (removed again when a later attempt succeeds).
    std::vector<std::string> failed_downloads_;
    // The page's <base href>, resolved; references of the page resolve against it.
    std::string page_base_;
    // A page the plain request gave that is too small for the real-page test (kept when the
    // headless browser cannot render it).
    std::string small_page_;
    // Set when the headless browser refused to load this machine's address.
    bool browser_refused_ = false;
    // The page's file name, chosen when the conversion starts.
    std::string page_name_;
    std::set<std::string> recorded_names_;
    // Addresses stored by a path-preserving download, whose names are paths below the output
    // folder rather than names inside data/.
    std::set<std::string> preserved_addresses_;
    // Stylesheet files already rewritten in this conversion; import cycles end here.
    std::set<std::filesystem::path> rewritten_stylesheets_;
    // Nesting of stylesheet rewriting; deep import chains stop being followed past a limit.
    int stylesheet_depth_ = 0;

    friend class WebPageProcessorTestAccess;
};

}  // namespace tavrin::web2local
