/*
 * Runs one web page conversion from start to finish and works out where the browser driver may be
 * found. run() calls the stages in a fixed order over shared members: html carries the page text
 * from stage to stage, and output_dir says where files go, which for a single-file result is a
 * staging folder for a while. It also sets the deadline that time_is_up() and limits_now() read;
 * until then neither imposes a limit. A standard exception from a stage ends the conversion as an
 * error text, while guarded() turns an exceeded pattern limit into a logged skip. The
 * node_module_folders() functions use no conversion state.
 */
#include "web2local/web_page_processor.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "app/console.h"
#include "app/file_util.h"
#include "app/paths.h"
#include "base/local_time.h"
#include "web2local/charset.h"
#include "web2local/pattern.h"
#include "web2local/url.h"

namespace tavrin::web2local {
namespace {

std::string rule(std::size_t count, std::string_view piece) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) text += piece;
    return text;
}

// "out/./x/" normalises to "out/x/" and then becomes "out/x". A bare root such as "/" has no
// relative part, so it is left whole.
std::filesystem::path normalised_folder(const std::string& folder) {
    auto path = path_from_utf8(folder).lexically_normal();
    // "a/b/" and "a/b" name the same folder; keep the form without the trailing separator.
    if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
    return path;
}

}  // namespace

WebPageProcessor::WebPageProcessor(std::string input, const std::string& output, WebPageOptions chosen,
                                   LogSink log_sink)
    : input_path(std::move(input)),
      output_dir(normalised_folder(output)),
      options(std::move(chosen)),
      log_sink_(std::move(log_sink)) {
    // Tests the member because the parameter has already been moved from. For a local file
    // site_address_ stays empty.
    if (is_http_address(input_path)) site_address_ = input_path;
}

void WebPageProcessor::web2local_log(std::string_view text) const {
    console_line(text);
    if (log_sink_) log_sink_(text);
}

// Catches only PatternLimitError; other exceptions pass through to the caller. Nothing is rolled
// back here, so an action must assign its result as its last act if the text is to survive a skip
// unchanged.
bool WebPageProcessor::guarded(std::string_view step, const std::function<void()>& action) const {
    try {
        action();
        return true;
    } catch (const PatternLimitError& error) {
        web2local_log("  [警告] 匹配超出限制，已跳过: " + std::string(step) + " (" + error.what() + ")");
        return false;
    }
}

std::string completion_message(const ConversionResult& result) {
    if (result.unlocalized.empty()) return "转换完成";
    return "转换完成（" + std::to_string(result.unlocalized.size()) + " 个资源未能本地化）";
}

// Failures are reported through the result, not thrown: success is set only near the end of the
// try block, so a standard exception in an earlier stage leaves it false and fills in error.
ConversionResult WebPageProcessor::run() {
    ConversionResult result;
    std::filesystem::path staging;
    const std::filesystem::path destination = output_dir;
    try {
        const std::string line_rule = rule(55, "=");
        web2local_log("\n" + line_rule);
        web2local_log("  网页转换工具 — 转为本地运行");
        web2local_log(line_rule);
        web2local_log("  输入: " + input_path);
        web2local_log("  输出: " + path_to_utf8(output_dir));
        web2local_log("  时间: " + local_time_text("%Y-%m-%d %H:%M:%S"));
        web2local_log(line_rule + "\n");

        // A limit of 0 seconds becomes 1 and one of 3600 becomes 600. The steady clock keeps the
        // deadline unaffected by changes to the system time.
        deadline_ =
            std::chrono::steady_clock::now() + std::clamp(options.time_limit, std::chrono::seconds(1),
                                                          std::chrono::seconds(MAX_TIME_LIMIT_SECONDS));
        // Chosen while output_dir is still the real destination; after the switch to staging
        // below, the search for a free name would look in the wrong folder.
        page_name_ = output_page_name();
        // The names the conversion writes itself are never given to a download.
        recorded_names_.insert(page_name_);
        recorded_names_.insert(std::string(OUTPUT_CSS));
        recorded_names_.insert(std::string(OUTPUT_JS));
        if (options.single_file) {
            // The resources are gathered in a staging folder and end up inside the page; only
            // the page is written to the output folder.
            staging = std::filesystem::temp_directory_path() / ("web2local_single_" + random_hex8());
            std::filesystem::create_directories(staging);
            // From here on, stages that write through output_dir fill the staging folder until the
            // destination is put back.
            output_dir = staging;
        }
        html = fetch();
        _ensure_data_dir();
        extract_iframe();
        if (options.copy_linked_pages && !options.single_file) _collect_linked_pages();
        // Files that scripts load by path are fetched whatever the options: without them a copy
        // of a site whose scripts build paths does not work offline.
        _discover_dynamic_resources();
        if (options.extract_inline) {
            _extract_css();
            _clean_css_content();
            _localize_inline_css_urls();
            _add_css_reference();
        }
        _replace_cdn();
        if (options.extract_inline) _extract_js();
        cleanup();
        if (options.extract_images) _extract_images();
        _localize_page_resources();
        if (original_url.starts_with("http")) _scan_stored_scripts();
        if (options.download_external) _localize_external_resources();
        _rewrite_page_links();
        beautify_html();
        html = declare_utf8_page(std::move(html));
        if (options.single_file) {
            // Both are written while output_dir still points at staging, so the separate style and
            // script files do not reach the destination.
            _write_css();
            _write_js();
            _inline_into_single_file();
            // Must come after the inlining and before _write_html(), which is the step that puts
            // the page into the real folder.
            output_dir = destination;
            std::filesystem::create_directories(output_dir);
            _write_html();
            _print_summary();
        } else {
            _write_linked_pages();
            write_output();
        }
        _print_failures();
        result.success = true;
        result.page_path = output_dir / path_from_utf8(page_name_);
        result.unlocalized = failed_downloads_;
    } catch (const std::exception& error) {
        result.error = error.what();
    }
    // An exception can leave output_dir pointing at staging, so it is restored on both paths
    // before the staging folder is deleted.
    output_dir = destination;
    if (!staging.empty()) {
        // With an error code, a failed removal does not throw and cannot turn a finished
        // conversion into a failure.
        std::error_code error;
        std::filesystem::remove_all(staging, error);
    }
    return result;
}

// The flag is mutable so that this const check can log the message once, however often it is
// asked.
bool WebPageProcessor::time_is_up() const {
    if (std::chrono::steady_clock::now() < deadline_) return false;
    if (!time_up_logged_) {
        time_up_logged_ = true;
        web2local_log("  [时限] 已达到 " + std::to_string(options.time_limit.count()) +
                      " 秒的转换时限，其余资源不再下载");
    }
    return true;
}

// Cuts both timeouts to the time left: with 5 seconds to go, a 30-second idle timeout becomes 5
// seconds, while one of 3 seconds stays. Once the deadline has passed, the remainder is held at 1
// ms, so it never becomes zero or negative.
NetworkLimits WebPageProcessor::limits_now() const {
    NetworkLimits limits = options.network;
    // The initial deadline is the clock's maximum and means that no conversion has set one.
    if (deadline_ == std::chrono::steady_clock::time_point::max()) return limits;
    const auto left = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(1));
    limits.idle_timeout = std::min(limits.idle_timeout, left);
    limits.transfer_timeout = std::min(limits.transfer_timeout, left);
    return limits;
}

std::vector<std::filesystem::path> node_module_folders(const RunPlaces& places) {
    std::vector<std::filesystem::path> folders;
    if (!places.base_dir.empty()) {
        const auto base = std::filesystem::absolute(places.base_dir).lexically_normal();
        // A trailing separator would make parent_path() remove only the separator, so it is
        // dropped first. A base of "/a/b/c" or "/a/b/c/" then gives
        // "/a/node/workspace/node_modules", which is listed without a check that it exists.
        const auto trimmed = base.has_filename() ? base : base.parent_path();
        folders.push_back(
            (trimmed.parent_path().parent_path() / "node" / "workspace" / "node_modules").lexically_normal());
    }
    std::error_code error;
    // Adds a folder only if it holds one of the two packages and is not listed yet, so the first
    // mention fixes its place in the search order. A folder that cannot be examined counts as
    // lacking the driver.
    auto add_if_present = [&](const std::filesystem::path& folder) {
        if (!std::filesystem::is_directory(folder / "playwright-core", error) &&
            !std::filesystem::is_directory(folder / "playwright", error)) {
            return;
        }
        for (const auto& known : folders) {
            if (known == folder) return;
        }
        folders.push_back(folder);
    };
    // Both folders are absolute (the application paths and /proc/self/exe make them so): the
    // working folder, which may be anything, never decides.
    if (!places.resource_dir.empty()) add_if_present(places.resource_dir.lexically_normal() / "node_modules");
    if (!places.executable_dir.empty()) {
        for (auto folder = places.executable_dir.lexically_normal();; folder = folder.parent_path()) {
            add_if_present(folder / "node_modules");
            // The root is its own parent, which ends the climb after the root itself has been
            // tried.
            if (folder == folder.parent_path()) break;
        }
    }
    for (const auto& system : places.system_folders) add_if_present(system);
    return folders;
}

// system_folders keeps the defaults of RunPlaces.
std::vector<std::filesystem::path> node_module_folders() {
    const auto& paths = app_paths();
    RunPlaces places;
    places.executable_dir = current_executable_dir();
    places.resource_dir = paths.resource_dir;
    places.base_dir = paths.base_dir;
    return node_module_folders(places);
}

}  // namespace tavrin::web2local
