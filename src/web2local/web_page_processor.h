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

#include "web2local/charset.h"
#include "web2local/http_get.h"

namespace tavrin::web2local {

// Receives each log line of one conversion (without a final line break; a line may itself
// hold line breaks, and a leading "\n" stands for an empty line before it).
using LogSink = std::function<void(std::string_view)>;

inline constexpr std::string_view OUTPUT_HTML = "index.html";
inline constexpr std::string_view OUTPUT_CSS = "data/style.css";
inline constexpr std::string_view OUTPUT_JS = "data/app.js";
inline constexpr int MAX_LINK_DEPTH = 3;
inline constexpr int MAX_TIME_LIMIT_SECONDS = 600;

class Pattern;
// The pattern that finds every reference of a stylesheet: group 1 (url()) or group 2 (string)
// is an import's address with group 3 its conditions (media, layer(), supports()); group 4 is
// a url() reference.
const Pattern& stylesheet_reference_pattern();

// A relative path written into a reference: the characters that would end or alter it
// ("%", "#", "?", quotes, brackets, spaces and controls) percent-encoded.
std::string encode_reference_path(std::string_view path);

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
    // Copy the pages of the same site that the page links to ("同时下载本站链接的页面"), following
    // links this many steps deep (1 to 3), at most `page_limit` pages besides the page itself.
    bool copy_linked_pages = false;
    int link_depth = 1;
    int page_limit = 20;
    // One limit for the whole conversion: downloads not started by then are skipped.
    std::chrono::seconds time_limit{60};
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

// Where a run of the program lies, as far as finding the browser driver goes.
struct RunPlaces {
    // The running executable's own folder (links resolved), whatever --base-dir names.
    std::filesystem::path executable_dir;
    // The shipped files: "resources" beside the executable in a portable folder or the
    // package, the executable's folder in a build tree.
    std::filesystem::path resource_dir;
    // BASE_DIR, the teacher's folder; it may lie anywhere and never holds the driver.
    std::filesystem::path base_dir;
    // The system's global module folders, searched last.
    std::vector<std::filesystem::path> system_folders = {"/usr/local/lib/node_modules",
                                                         "/usr/lib/node_modules", "/usr/share/nodejs"};
};

// The folders searched for the browser-driver package (playwright or playwright-core):
// "node/workspace/node_modules" under the grandparent of BASE_DIR first, as always; then, found
// from the executable's own folder and never from the working folder or BASE_DIR: the
// resource folder's node_modules (a portable folder and the package ship the driver in
// resources/node_modules), the node_modules of the executable's folder and of every folder
// above it (a build tree, which holds a link to the driver or lies inside the source tree that
// holds it), and the system's global folders. Only folders that hold the driver are listed,
// besides the first.
std::vector<std::filesystem::path> node_module_folders(const RunPlaces& places);
// The same for the running process: its executable (/proc/self/exe) and its application paths.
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
    // A linked page of the same site by a plain request, decoded; nothing when it is not a page.
    std::optional<DecodedText> fetch_linked_page(const std::string& url);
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
    // Where an address is stored, relative to the output folder: a file of the page's own site
    // below the page's folder at its path relative to the page; any other at
    // data/{host}/{path}; a file of a page read from disk at data/_{name}. Numbered when
    // another address already holds the name.
    std::string _url_to_local_name(std::string_view address) const;
    // The stored path relative to the output folder, empty when nothing was stored.
    std::string _download_file(std::string_view address);
    // How the page being written refers to a stored path (relative to the page's folder).
    std::string page_reference(std::string_view stored_name) const;
    std::filesystem::path stored_file(std::string_view stored_name) const;

    enum class LayoutKind { resource, page };
    std::string layout_path(std::string_view address, LayoutKind kind) const;
    bool same_site(std::string_view address) const;
    // The folder part of a page address's path, ending with "/".
    static std::string site_folder_of(std::string_view page_address);

    // --- links to other pages (linked_pages.cpp)
    // Fetches the same-site pages the page links to, as deep and as many as the options allow.
    void _collect_linked_pages();
    // Links to other pages: to a copied page relative to this page, to any other page its
    // absolute web address.
    void _rewrite_page_links();
    // Runs the per-page stages on each copied page and writes it.
    void _write_linked_pages();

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
    // Runs the script dependency search over the page's own scripts that were stored.
    void _scan_stored_scripts();

    // Whether the conversion's time limit has passed, and the network limits cut to what is left.
    bool time_is_up() const;
    NetworkLimits limits_now() const;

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
    // Addresses stored by a path-preserving download (files that scripts load at run time).
    std::set<std::string> preserved_addresses_;
    // The address of the page the conversion started from; the layout of the copy follows it.
    std::string site_address_;
    // The folder of the page being worked on, relative to the output folder ("" for the page
    // itself, which lies at the top).
    std::string page_folder_;
    // The character set the page was read with; its stylesheets and scripts default to it.
    std::string page_charset_;
    // Why the plain request gave no page ("页面返回 404", a time-out), for the failure message.
    std::string fetch_failure_;
    bool fetch_timed_out_ = false;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    mutable bool time_up_logged_ = false;
    // Copied pages: address (without fragment) -> stored path; the page itself included.
    std::map<std::string, std::string> copied_pages_;
    struct LinkedPage {
        std::string address;
        std::string stored_path;
        std::string text;
        std::string charset;
    };
    std::vector<LinkedPage> linked_pages_;
    // Stylesheet files already rewritten in this conversion; import cycles end here.
    std::set<std::filesystem::path> rewritten_stylesheets_;
    // Nesting of stylesheet rewriting; deep import chains stop being followed past a limit.
    int stylesheet_depth_ = 0;

    friend class WebPageProcessorTestAccess;
};

}  // namespace tavrin::web2local
