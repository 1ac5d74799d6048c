/*
 * Handles one HTTP endpoint that turns a web page into local files. The handler checks the JSON
 * body, the address and the output folder in that order, builds the options from the defaults and
 * the request, and only then creates the folder and runs a WebPageProcessor in it. Refusals it
 * recognises are answered with 400, while any standard exception thrown on the way ends in the
 * catch block as a 500. Nothing is shared between requests: options, log lines and processor are
 * local to the call.
 */
#include "web2local/routes.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "app/json_input.h"
#include "app/paths.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

// The request value of `key` when present and of the expected kind; a value of another kind
// is a bad request body and fails like one.
std::string text_value(const nlohmann::json& body, const char* key, const std::string& fallback) {
    // The key must be tested first, because operator[] on a const JSON object may not be used with
    // a missing key. An explicit null counts as absent.
    if (!body.contains(key) || body[key].is_null()) return fallback;
    return body[key].get<std::string>();
}

long long number_value(const nlohmann::json& body, const char* key, long long fallback) {
    if (!body.contains(key) || body[key].is_null()) return fallback;
    // Checked by hand so that the message names the offending key.
    if (!body[key].is_number()) throw std::runtime_error(std::string(key) + " 必须是数字");
    // Reading through double accepts fractions too and cuts them toward zero, so 2.9 becomes 2.
    // Range limits are left to the caller.
    return static_cast<long long>(body[key].get<double>());
}

bool flag_value(const nlohmann::json& body, const char* key, bool fallback) {
    if (!body.contains(key) || body[key].is_null()) return fallback;
    return body[key].get<bool>();
}

// A file name suffix from a request: its last path component, and nothing when that could
// climb folders.
std::string safe_suffix(const std::string& suffix) {
    // Both separators count whatever the platform, so "a/b\c.html" gives "c.html".
    const auto separator = suffix.find_last_of("/\\");
    std::string base = separator == std::string::npos ? suffix : suffix.substr(separator + 1);
    // Any ".." empties the suffix, even inside a name: "a..b" gives "". An empty result equals
    // leaving the field out.
    if (base.find("..") != std::string::npos || base == "." || base.find('\0') != std::string::npos)
        return {};
    return base;
}

}  // namespace

// Wrongly typed fields throw inside the try block and so answer 500 with the exception text; 400
// is returned only by the explicit checks.
server::Response api_web2local_convert(const server::Request& request, const server::RouteContext& context,
                                       const WebPageOptions& defaults) {
    try {
        const auto body = parse_json_input(request.body);
        // Must come before the object test, since a discarded value is not an object either and
        // would get the less exact message.
        if (body.is_discarded()) throw std::runtime_error("请求体不是有效的 JSON");
        if (!body.is_object()) throw std::runtime_error("请求体必须是 JSON 对象");
        const std::string url = text_value(body, "url", "");
        if (url.empty() || !(url.starts_with("http://") || url.starts_with("https://"))) {
            return server::json_response({{"success", false}, {"message", "请提供网址"}}, 400);
        }
        std::string output_path = text_value(body, "output_path", "localpage");
        // The fallback above covers only a missing or null field. An empty string sent by the
        // client has to be replaced as well, because front() below needs at least one character.
        if (output_path.empty()) output_path = "localpage";
        // The folder is always below the courseware root: an absolute path is refused, not
        // quietly taken as relative.
        if (output_path.front() == '/' || output_path.front() == '\\' ||
            (output_path.size() >= 2 && output_path[1] == ':') || path_from_utf8(output_path).is_absolute()) {
            return server::json_response({{"success", false}, {"message", "路径越界"}}, 400);
        }
        // A templates_dir set in the context takes the place of the courseware root, for the
        // containment check as well as for the output.
        const auto root = context.templates_dir.empty() ? courseware_root() : context.templates_dir;
        std::filesystem::create_directories(root);
        const auto folder = contained_path(root, output_path);
        if (!folder) return server::json_response({{"success", false}, {"message", "路径越界"}}, 400);

        // The switches below are overwritten from the request with their own fallbacks, so their
        // values in `defaults` have no effect. Only page_limit and time_limit fall back to
        // `defaults`; the other settings, such as the network ones, pass through untouched.
        WebPageOptions options = defaults;
        options.no_clean = flag_value(body, "no_clean", false);
        options.extract_images = flag_value(body, "extract_images", true);
        options.keep_audio = flag_value(body, "keep_audio", false);
        options.extract_inline = flag_value(body, "extract_inline", false);
        options.download_external = flag_value(body, "download_external", false);
        options.single_file = flag_value(body, "single_file", false);
        options.index_suffix = safe_suffix(text_value(body, "index_suffix", ""));
        options.copy_linked_pages = flag_value(body, "copy_linked_pages", false);
        options.link_depth = static_cast<int>(std::clamp<long long>(number_value(body, "link_depth", 1), 1, MAX_LINK_DEPTH));
        // Out-of-range numbers are moved to the nearest limit instead of being refused: 0 becomes
        // 1 and 500 becomes 200. The clamp runs on long long, before the narrowing to int.
        options.page_limit = static_cast<int>(std::clamp<long long>(number_value(body, "page_limit", options.page_limit), 1, 200));
        options.time_limit = std::chrono::seconds(
            std::clamp<long long>(number_value(body, "timeout", options.time_limit.count()), 1, MAX_TIME_LIMIT_SECONDS));
        // Tested before the output folder is created, so a refused address leaves no empty folder
        // behind.
        if (!options.network.address_policy.allows_url(url)) {
            return server::json_response(
                {{"success", false}, {"message", std::string(LOCAL_ADDRESS_REFUSAL)}}, 400);
        }
        std::filesystem::create_directories(*folder);

        // This request's own sink: lines of other conversions running at the same time never
        // reach it.
        std::vector<std::string> logs;
        // The sink holds a reference to `logs`, which is declared first and therefore outlives the
        // processor. Each line is copied into a string because a string_view does not own its
        // text.
        WebPageProcessor processor(url, path_to_utf8(*folder), options,
                                   [&logs](std::string_view line) { logs.emplace_back(line); });
        const ConversionResult result = processor.run();
        if (!result.success) {
            // A redirect to this machine is refused like the address itself.
            const int status = result.error == LOCAL_ADDRESS_REFUSAL ? 400 : 500;
            return server::json_response({{"success", false}, {"message", result.error}}, status);
        }
        // The path is echoed as the client wrote it (or as the default name), not as the absolute
        // folder. The file list is taken after the run has finished.
        return server::json_response({{"success", true},
                                      {"message", completion_message(result)},
                                      {"unlocalized", result.unlocalized},
                                      {"output_path", output_path},
                                      {"files", list_output_files(*folder)},
                                      {"logs", logs}});
    } catch (const std::exception& error) {
        return server::json_response({{"success", false}, {"message", error.what()}}, 500);
    }
}

void register_routes(server::Router& router, const server::RouteContext& context) {
    // The context is captured by value, so the route does not depend on the caller's object
    // staying alive. Each request starts from default-constructed options.
    router.post("/api/web2local/convert", [context](const server::Request& request) {
        return api_web2local_convert(request, context, {});
    });
}

}  // namespace tavrin::web2local
