// Files that a page's scripts load at run time by names written only in the scripts (model
// files with their weight shards, WebAssembly runtimes): found by pattern, downloaded from
// the page's own host with their relative paths kept, and followed into JSON and scripts.
#include <fstream>
#include <map>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/file_util.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "web2local/pattern.h"
#include "web2local/text_util.h"
#include "web2local/url.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

// Finds file names written as quoted strings in scripts, turns them into addresses on the page's
// own host and stores the files under matching relative paths. _discover_dynamic_resources()
// starts from the inline scripts in html, _scan_stored_scripts() from scripts already stored; both
// hand scripts to _resolve_js_dependencies(), and the former also hands JSON files to
// _resolve_json_dependencies(). They all fetch through _download_file_preserve_path(), which looks
// in _downloaded_urls first so that a known address is not requested again. original_url must be
// set beforehand, since without it no address counts as the page's own.
constexpr std::string_view RESOURCE_EXTENSIONS[] = {
    ".js",   ".mjs", ".cjs",   ".css",  ".json", ".bin",    ".weights", ".pb",       ".wasm", ".data",
    ".txt",  ".xml", ".model", ".h5",   ".onnx", ".tflite", ".task",    ".binarypb", ".png",  ".jpg",
    ".jpeg", ".gif", ".svg",   ".webp", ".woff", ".woff2",  ".ttf",     ".eot",      ".otf",  ".mp3",
    ".wav",  ".mp4", ".webm",  ".ogg",  ".glb",  ".gltf",   ".obj",     ".mtl"};

// The order matters: the first WASM_SCAN_COUNT names are tried in each wasm folder a script
// mentions, while the whole list is tried next to a file already stored in such a folder.
constexpr std::string_view KNOWN_WASM_FILES[] = {"vision_wasm_internal.js",
                                                 "vision_wasm_internal.wasm",
                                                 "vision_wasm_nosimd_internal.js",
                                                 "vision_wasm_nosimd_internal.wasm",
                                                 "hands_solution_simd_wasm_bin.js",
                                                 "hands_solution_packed_assets_loader.js",
                                                 "hands.binarypb",
                                                 "hand_landmarker_wasm_internal.js",
                                                 "hand_landmarker_wasm_internal.wasm"};
// Covers the names up to and including hands.binarypb; the last two are left to
// _guess_companion_files(). It must not exceed the length of the list, which is indexed with it.
constexpr std::size_t WASM_SCAN_COUNT = 7;
// Bounds how far scripts are followed to further scripts. Files stored in the third round are kept
// but not read for more names.
constexpr int MAX_ROUNDS = 3;
// The outermost value has depth 0 and the search gives up above 5, so six levels of nesting are
// examined.
constexpr int MAX_JSON_DEPTH = 5;
// A manifest does not tell this code how many shards exist, so numbers 1 to 5 are tried; further
// ones are fetched only if some file names them.
constexpr int GUESSED_SHARDS = 5;

// Puts a backslash before each character with a meaning in patterns: ".js" becomes "\.js", so its
// dot matches a dot and nothing else.
std::string escape_for_pattern(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (std::string_view(R"(\^$.|?*+()[]{}-/)").find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Group 1 is the path without its quotes, with at least one character before the extension. The
// closing quote must follow the extension directly, so "a.json" is not cut short at ".js" although
// that alternative comes first, and "app.js?v=2" is not matched at all.
std::string build_resource_pattern() {
    std::string alternatives;
    for (const auto extension : RESOURCE_EXTENSIONS) {
        if (!alternatives.empty()) alternatives += "|";
        alternatives += escape_for_pattern(extension);
    }
    return R"(["']([^"'\s]{1,400}(?:)" + alternatives + R"())["'])";
}

const Pattern& resource_pattern() {
    static const Pattern pattern(build_resource_pattern(), PATTERN_CASELESS);
    return pattern;
}

// Catches names that end in a telling word instead of a listed extension, such as
// "models/group1-shard2of4". The word must stand right before the closing quote.
const Pattern& extensionless_pattern() {
    static const Pattern pattern(
        R"(["']([^"'\s]{1,300}(?:shard\d+of\d+|model-shard\d+|weights_manifest|_bin|packed_assets|_wasm_bin|_simd_wasm|solution_simd|\.binarypb))["'])",
        PATTERN_CASELESS);
    return pattern;
}

// Accepts folders written with a leading "/", "./" or "../" and at least one more part before the
// final "/wasm": "./lib/wasm" matches, "./wasm" does not.
const Pattern& wasm_folder_pattern() {
    static const Pattern pattern(R"(["']((?:/|\./|\.\./)[^"'\s]{1,200}/wasm)["'])", PATTERN_CASELESS);
    return pattern;
}

std::string forward_slashes(std::string_view text) { return replace_all_text(text, "\\", "/"); }

// The result has no trailing slash: "a/b/c.json" gives "a/b". A bare file name gives an empty
// string, which callers treat as the page's own folder.
std::string folder_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool is_script_path(std::string_view path) {
    return path.ends_with(".js") || path.ends_with(".mjs") || path.ends_with(".cjs");
}

// An ordered map from relative path to address where a later entry replaces an earlier one
// in place.
class OrderedReferences {
  public:
    // A repeated path keeps its first position, so files are later downloaded in the order the
    // scripts first named them. The search is linear, which suits short lists.
    void put(const std::string& path, const std::string& address) {
        for (auto& entry : entries_) {
            if (entry.first == path) {
                entry.second = address;
                return;
            }
        }
        entries_.emplace_back(path, address);
    }
    bool has(const std::string& path) const {
        for (const auto& entry : entries_) {
            if (entry.first == path) return true;
        }
        return false;
    }
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

bool starts_with_remote_prefix(std::string_view text) {
    return starts_with_any(text, {"http://", "https://", "data:", "blob:"});
}

// Collects strings that look like relative file names. Under a key that hints at a path they are
// taken on trust of the key; elsewhere they must look like a file name themselves. For
// {"weightsManifest": [{"paths": ["group1-shard1of2"]}]}, "weight" in the outer key leads into the
// array, its object is searched at depth 1, and "path" in the inner key admits the string. The set
// drops duplicates.
void find_json_file_refs(const nlohmann::json& value, int depth, std::set<std::string>& references) {
    if (depth > MAX_JSON_DEPTH) return;
    const auto character_length = [](const std::string& text) { return count_characters(text); };
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            const std::string lowered = ascii_lower(key);
            const bool path_key =
                lowered.find("path") != std::string::npos || lowered.find("file") != std::string::npos ||
                lowered.find("weight") != std::string::npos || lowered.find("url") != std::string::npos ||
                lowered.find("src") != std::string::npos || lowered.find("href") != std::string::npos;
            if (member.is_string() && path_key) {
                const auto& text = member.get_ref<const std::string&>();
                // Remote and embedded data is not a file beside the JSON, and a text of 300
                // characters or more is taken for content rather than a path.
                if (!text.empty() && !starts_with_remote_prefix(text) && character_length(text) < 300) {
                    references.insert(text);
                }
            } else if (member.is_array() && path_key) {
                // Strings in a list under such a key need neither a dot nor a length check, so
                // shard names without an extension get through. Nested lists and objects are
                // searched afresh, without the benefit of this key.
                for (const auto& item : member) {
                    if (item.is_string()) {
                        const auto& text = item.get_ref<const std::string&>();
                        if (!text.empty() && !starts_with_remote_prefix(text)) references.insert(text);
                    } else if (item.is_object() || item.is_array()) {
                        find_json_file_refs(item, depth + 1, references);
                    }
                }
            } else if (member.is_array() || member.is_object()) {
                find_json_file_refs(member, depth + 1, references);
            }
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (item.is_string()) {
                const auto& text = item.get_ref<const std::string&>();
                // No key vouches for these strings, so only bare file names pass: "model.bin" is
                // taken, while "image/png" fails for its slash and "float32" for its missing dot.
                if (!text.empty() && !starts_with_remote_prefix(text) && character_length(text) < 300 &&
                    text.find('.') != std::string::npos && text.find('/') == std::string::npos) {
                    references.insert(text);
                }
            } else if (item.is_object() || item.is_array()) {
                find_json_file_refs(item, depth + 1, references);
            }
        }
    }
}

// Nothing comes back for a path that is no regular file or cannot be read. Invalid UTF-8 is
// replaced so that the patterns and the JSON parser get well-formed text.
std::optional<std::string> read_stored_text(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    auto bytes = read_file_text(file);
    if (!bytes) return std::nullopt;
    return replace_invalid_utf8(*bytes);
}

}  // namespace

// Sorts out quoted strings that match a file pattern but are embedded data, fragments, colours,
// CSS variables or full addresses. What remains is a path relative to the page or its host, at
// least 3 characters long.
bool WebPageProcessor::_is_valid_resource_ref(std::string_view path) {
    if (starts_with_any(path, {"data:", "blob:", "#", "http://", "https://", "//", "www.", "ws://", "wss://",
                               "rgb", "hsl", "var("})) {
        return false;
    }
    return count_characters(path) >= 3;
}

// Returns an empty string when the text names nothing to fetch, so callers must test for that.
// Without a base folder the path is read relative to the page.
std::string WebPageProcessor::_resolve_to_absolute(std::string_view relative_path,
                                                   std::string_view base_folder) const {
    if (is_http_address(relative_path)) return std::string(relative_path);
    if (starts_with_any(relative_path, {"data:", "blob:", "#", "//"})) return {};
    // Text carrying this marker stands where an address was taken out, so there is no file behind
    // it. Lower-casing makes the test independent of letter case.
    const std::string lowered = ascii_lower(relative_path);
    if (lowered.find("[unsafe-url-removed]") != std::string::npos ||
        lowered.find("unsafe-url-removed") != std::string::npos) {
        return {};
    }
    if (!base_folder.empty()) {
        // The slash makes the folder itself the base. For a page at /demo/index.html, folder
        // "models/hand" and path "shard1" give /demo/models/hand/shard1; without the slash,
        // resolution would drop "hand" and give /demo/models/shard1.
        const std::string base = resolve_reference(original_url, std::string(base_folder) + "/");
        return resolve_reference(base, relative_path);
    }
    return resolve_reference(original_url, relative_path);
}

// Compares the whole authority, so a subdomain or a different port counts as another site, while
// the scheme plays no part. With no page address the answer is no.
bool WebPageProcessor::_is_same_domain(std::string_view address) const {
    if (original_url.empty()) return false;
    const UrlParts page = split_url(original_url);
    const UrlParts other = split_url(address);
    return other.authority == page.authority;
}

// Returns the stored path relative to the output folder, or an empty string for any refusal or
// failure, which callers take as "skip this one". An address already in _downloaded_urls yields
// its earlier path, which can differ from relative_path.
std::string WebPageProcessor::_download_file_preserve_path(std::string_view raw_address,
                                                           std::string_view relative_path) {
    const std::string address = _clean_url(raw_address);
    if (address.empty()) return {};
    if (const auto known = _downloaded_urls.find(address); known != _downloaded_urls.end())
        return known->second;
    // Without a wanted path the file takes the path part of its address. Leading slashes are then
    // dropped, since the result has to be relative to the output folder.
    std::string relative =
        forward_slashes(relative_path.empty() ? std::string_view(split_url(address).path) : relative_path);
    while (relative.starts_with("/")) relative.erase(0, 1);
    // The file must lie below the output folder, whatever "..", absolute or drive-letter
    // form the page wrote.
    const auto target = inside_output(relative);
    // A colon would allow a drive letter or a scheme in the path, so such names are turned down
    // before anything is requested.
    if (relative.empty() || target.empty() || relative.find(':') != std::string::npos) return {};
    const std::string segment(last_segment(address));
    static const std::vector<std::string> headers = {std::string("User-Agent: ") + BROWSER_USER_AGENT,
                                                     "Accept: */*"};
    // Tested after the lookup above, so files already stored are still reported once the time has
    // run out, but no new request starts.
    if (time_is_up()) return {};
    const HttpGetResult reply = http_get(address, headers, limits_now());
    if (reply.outcome == HttpGetResult::Outcome::refused) {
        web2local_log("  [下载] ⚠️ " + std::string(LOCAL_ADDRESS_REFUSAL) + ": " + segment);
        return {};
    }
    if (reply.outcome == HttpGetResult::Outcome::timed_out) {
        web2local_log("  [下载] ⚠️ 超时: " + segment);
        return {};
    }
    if (reply.outcome == HttpGetResult::Outcome::failed) {
        web2local_log("  [下载] ⚠️ 失败: " + segment + " → " + reply.error);
        return {};
    }
    // An empty body counts as a failure even with status 200, so no empty file is written.
    if (reply.status != 200 || reply.body.empty()) {
        web2local_log("  [下载] ⚠️ HTTP " + std::to_string(reply.status) + ": " + segment);
        return {};
    }
    std::error_code error;
    // The error is not examined here: if the folder is missing, opening the file fails and the
    // check after close() reports it.
    std::filesystem::create_directories(target.parent_path(), error);
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(reply.body.data(), static_cast<std::streamsize>(reply.body.size()));
    // Closing flushes the buffer, so a write that fails only at this point, for instance on a full
    // disk, still shows in the stream state tested next.
    file.close();
    if (!file) {
        web2local_log("  [下载] ⚠️ 失败: " + segment + " → cannot write " + path_to_utf8(target));
        return {};
    }
    web2local_log("  [下载] ✓ " + relative + " (" + kb_text(reply.body.size()) + " KB)");
    // Recorded only after the file is completely written, so a failed address can be tried again
    // when another file names it.
    record_download(address, relative);
    // Marks the file as stored by this route, which makes _scan_stored_scripts() pass over it.
    preserved_addresses_.insert(address);
    return relative;
}

// Lists files that usually lie next to the stored one, as pairs of relative path and address.
// These are guesses: nothing is fetched here, and the caller must expect many of them to fail.
std::vector<std::pair<std::string, std::string>> WebPageProcessor::_guess_companion_files(
    std::string_view stored_path) const {
    std::vector<std::pair<std::string, std::string>> companions;
    const std::string path(stored_path);
    const std::string file_name(last_segment(path));
    const std::string folder = folder_of(path);
    const auto add = [&](const std::string& relative, const std::string& address) {
        if (address.empty() || _downloaded_urls.count(_clean_url(address)) != 0) return;
        companions.emplace_back(relative, address);
    };
    static const Pattern manifest(R"(^(.+)-weights_manifest\.json$)");
    PatternMatch match;
    // "hand-weights_manifest.json" gives the prefix "hand" and the guesses "hand-shard1" to
    // "hand-shard5" in the same folder. With an empty folder the path starts with a slash, which
    // the download step strips.
    if (path.ends_with(".json") && manifest.search(file_name, 0, match)) {
        const std::string prefix(match.group(file_name, 1));
        for (int number = 1; number <= GUESSED_SHARDS; ++number) {
            const std::string shard = prefix + "-shard" + std::to_string(number);
            add(forward_slashes(folder + "/" + shard), _resolve_to_absolute(shard, folder));
        }
    }
    if (path.find("/wasm/") != std::string::npos || path.ends_with("/wasm")) {
        // For "lib/wasm/a.js" the guesses are placed in "lib/wasm", next to the file; a path that
        // is itself the wasm folder is used as it stands.
        const std::string base = forward_slashes(path.ends_with("/wasm") ? path : folder);
        for (const auto name : KNOWN_WASM_FILES) {
            add(base + "/" + std::string(name), _resolve_to_absolute(name, base));
        }
    }
    return companions;
}

// Runs in stages: collect names from the inline scripts, add the known files of each wasm folder,
// download them all, try companion files, and finally follow the stored JSON files and scripts.
// Collecting before downloading lets a file named several times be requested once.
void WebPageProcessor::_discover_dynamic_resources() {
    const std::string line_rule(40, '=');
    web2local_log("\n  " + line_rule);
    web2local_log("  [动态资源] 扫描JS代码中的文件引用...");
    web2local_log("  " + line_rule);
    // A page that did not come from the web has no host to resolve names against or to fetch from.
    if (!is_http_address(original_url)) {
        web2local_log("  [动态资源] 跳过（非远程URL）");
        return;
    }
    static const Pattern script(R"(<script[^>]*>(.*?)</script>)", PATTERN_CASELESS | PATTERN_DOTALL);
    OrderedReferences discovered;
    std::vector<std::string> wasm_folders;
    // The collections live outside this call, so names found before a pattern fails are still
    // downloaded.
    guarded("dynamic resources", [&] {
        std::vector<std::string> scripts;
        for (const auto& match : script.find_all(html)) {
            const auto content = strip(match.group(html, 1));
            // Scripts of 20 characters or fewer, including empty elements that merely load a file,
            // are not worth scanning.
            if (count_characters(content) > 20) scripts.emplace_back(content);
        }
        for (const auto& code : scripts) {
            for (const auto& match : resource_pattern().find_all(code)) {
                const std::string path = forward_slashes(strip(match.group(code, 1)));
                if (!_is_valid_resource_ref(path)) continue;
                const std::string address = _resolve_to_absolute(path);
                if (!address.empty() && _is_same_domain(address)) discovered.put(path, address);
            }
            for (const auto& match : extensionless_pattern().find_all(code)) {
                const std::string path = forward_slashes(strip(match.group(code, 1)));
                // These words also occur in ordinary strings, so a slash is demanded as a sign
                // that the text is a path. Paths the extension pattern already found are left
                // alone.
                if (path.find('/') == std::string::npos || discovered.has(path) ||
                    !_is_valid_resource_ref(path))
                    continue;
                const std::string address = _resolve_to_absolute(path);
                if (!address.empty() && _is_same_domain(address)) discovered.put(path, address);
            }
            for (const auto& match : wasm_folder_pattern().find_all(code)) {
                const std::string folder = forward_slashes(strip(match.group(code, 1)));
                const std::string address = _resolve_to_absolute(folder + "/");
                if (address.empty() || !_is_same_domain(address)) continue;
                if (std::find(wasm_folders.begin(), wasm_folders.end(), folder) == wasm_folders.end()) {
                    wasm_folders.push_back(folder);
                }
            }
        }
    });
    for (const auto& folder : wasm_folders) {
        // Nothing in the script says which of these files exist, so each is requested and the
        // missing ones simply fail.
        for (std::size_t index = 0; index < WASM_SCAN_COUNT; ++index) {
            const std::string path = folder + "/" + std::string(KNOWN_WASM_FILES[index]);
            const std::string address = _resolve_to_absolute(path);
            if (!address.empty() && _is_same_domain(address) && !discovered.has(path))
                discovered.put(path, address);
        }
    }
    if (discovered.empty() && wasm_folders.empty()) {
        web2local_log("  [动态资源] 未发现需要下载的动态资源");
        return;
    }
    if (!discovered.empty()) {
        web2local_log("  [动态资源] 发现 " + std::to_string(discovered.entries().size()) + " 个动态资源引用");
    }
    std::vector<std::string> json_files;
    std::vector<std::string> script_files;
    std::size_t succeeded = 0;
    for (const auto& [path, address] : discovered.entries()) {
        const std::string stored = _download_file_preserve_path(address, path);
        if (stored.empty()) continue;
        ++succeeded;
        if (stored.ends_with(".json")) json_files.push_back(stored);
        if (is_script_path(stored)) script_files.push_back(stored);
    }
    web2local_log("  [动态资源] 成功下载 " + std::to_string(succeeded) + "/" +
                  std::to_string(discovered.entries().size()) + " 个文件");

    // A copy, because the loop below appends to both lists and would otherwise invalidate its own
    // iteration. It also means that companions get no companions of their own here.
    std::vector<std::string> visited = json_files;
    visited.insert(visited.end(), script_files.begin(), script_files.end());
    std::size_t extras = 0;
    for (const auto& stored : visited) {
        for (const auto& [relative, address] : _guess_companion_files(stored)) {
            // The list was filtered when it was built, but a download made since then may have
            // stored this address.
            if (_downloaded_urls.count(_clean_url(address)) != 0) continue;
            const std::string companion = _download_file_preserve_path(address, relative);
            if (companion.empty()) continue;
            ++extras;
            if (companion.ends_with(".json")) json_files.push_back(companion);
            if (is_script_path(companion)) script_files.push_back(companion);
        }
    }
    if (extras > 0) web2local_log("  [伴生文件] 额外下载 " + std::to_string(extras) + " 个伴生文件");
    // JSON comes first, so files it names are already known when the scripts are followed and are
    // not requested twice.
    if (!json_files.empty()) _resolve_json_dependencies(json_files);
    if (!script_files.empty()) _resolve_js_dependencies(script_files);
}

// Goes one level deep: files named by the JSON are stored, but they are not opened in turn, even
// if they are JSON or scripts. Unreadable files are passed over.
void WebPageProcessor::_resolve_json_dependencies(const std::vector<std::string>& json_paths) {
    for (const auto& stored : json_paths) {
        const auto file = inside_output(stored);
        if (file.empty()) continue;
        const auto text = read_stored_text(file);
        if (!text) continue;
        // The last argument turns exceptions off, so malformed text yields a discarded value and
        // the file is skipped.
        const auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_discarded()) continue;
        std::set<std::string> references;
        find_json_file_refs(parsed, 0, references);
        const std::string folder = folder_of(stored);
        for (const auto& reference : references) {
            // Names in a JSON file are read relative to its own folder: "shard1.bin" in
            // "models/hand/model.json" becomes "models/hand/shard1.bin".
            const std::string relative =
                folder.empty() ? forward_slashes(reference) : forward_slashes(folder + "/" + reference);
            const std::string address = resolve_reference(original_url, relative);
            if (is_http_address(address) && _is_same_domain(address))
                _download_file_preserve_path(address, relative);
        }
        for (const auto& [relative, address] : _guess_companion_files(stored)) {
            if (_downloaded_urls.count(_clean_url(address)) == 0 && _is_same_domain(address)) {
                _download_file_preserve_path(address, relative);
            }
        }
    }
}

// Works in rounds: scan the current files, download what they name, and make the new scripts and
// JSON files the input of the next round. It ends when a round finds nothing new or stores nothing
// to scan, or when MAX_ROUNDS is reached, which stops long chains.
void WebPageProcessor::_resolve_js_dependencies(const std::vector<std::string>& script_paths) {
    std::vector<std::string> current = script_paths;
    for (int round = 0; round < MAX_ROUNDS && !current.empty(); ++round) {
        OrderedReferences found;
        // Holds the second reading of a name, keyed by the path of the first one so that the
        // download loop can find it. The value is the page-relative path and its address.
        std::map<std::string, std::pair<std::string, std::string>> page_relative;
        for (const auto& stored : current) {
            const auto file = inside_output(stored);
            if (file.empty()) continue;
            const auto text = read_stored_text(file);
            if (!text) continue;
            const std::string folder = folder_of(stored);
            const auto consider = [&](const std::string& relative, const std::string& address) {
                if (!address.empty() && _is_same_domain(address) &&
                    _downloaded_urls.count(_clean_url(address)) == 0) {
                    found.put(relative, address);
                }
            };
            // A script names most paths relative to the page that runs it rather than to its own
            // folder: that reading is tried when the other finds nothing.
            const auto consider_page_relative = [&](const std::string& relative, const std::string& path) {
                const std::string address = _resolve_to_absolute(path);
                // emplace keeps the first entry for a path. Whether the address is already stored
                // is checked at the time of use, since downloads in between can change that.
                if (!address.empty() && _is_same_domain(address)) page_relative.emplace(relative, std::make_pair(path, address));
            };
            guarded("script dependencies", [&] {
                for (const auto& match : resource_pattern().find_all(*text)) {
                    const std::string path = forward_slashes(strip(match.group(*text, 1)));
                    if (!_is_valid_resource_ref(path)) continue;
                    if (!folder.empty()) {
                        // For "lib/app.js" naming "img/a.png" the first reading is "lib/img/a.png"
                        // and the second "img/a.png". A script in the top folder has the same
                        // result both ways, so the other branch records one.
                        consider(folder + "/" + path, _resolve_to_absolute(path, folder));
                        consider_page_relative(folder + "/" + path, path);
                    } else {
                        consider(path, _resolve_to_absolute(path));
                    }
                }
                for (const auto& match : wasm_folder_pattern().find_all(*text)) {
                    const std::string wasm_folder = forward_slashes(strip(match.group(*text, 1)));
                    for (std::size_t index = 0; index < WASM_SCAN_COUNT; ++index) {
                        const std::string relative = wasm_folder + "/" + std::string(KNOWN_WASM_FILES[index]);
                        // Wasm folders are read relative to the page alone, without the script's
                        // folder.
                        consider(relative, _resolve_to_absolute(relative));
                    }
                }
            });
        }
        if (found.empty()) return;
        std::vector<std::string> next;
        for (const auto& [relative, address] : found.entries()) {
            std::string stored = _download_file_preserve_path(address, relative);
            // Tried only when the first reading could not be stored and the second address is not
            // already known, so one name costs at most two requests.
            if (const auto other = page_relative.find(relative); stored.empty() && other != page_relative.end() &&
                                                                 _downloaded_urls.count(_clean_url(other->second.second)) == 0)
                stored = _download_file_preserve_path(other->second.second, other->second.first);
            if (stored.empty()) continue;
            // JSON files go into the next round too, where their text is searched with the same
            // patterns as a script; find_json_file_refs() is not used on them.
            if (is_script_path(stored) || stored.ends_with(".json")) next.push_back(stored);
            if (stored.ends_with(".json")) {
                for (const auto& [companion_path, companion_address] : _guess_companion_files(stored)) {
                    if (_downloaded_urls.count(_clean_url(companion_address)) == 0) {
                        // The result is not added to next, so companions are stored without being
                        // scanned.
                        _download_file_preserve_path(companion_address, companion_path);
                    }
                }
            }
        }
        current = std::move(next);
    }
}

// Depends on _downloaded_urls already holding the page's scripts, so it has to run after they are
// fetched.
void WebPageProcessor::_scan_stored_scripts() {
    // The site's own scripts that the page loads build paths of further files (pictures of a
    // search box, a search worker); those files are fetched with their paths like the ones
    // inline scripts name.
    std::vector<std::string> scripts;
    // The list is completed before any script is followed, because following them downloads more
    // files while this loop would still be walking the record.
    for (const auto& [address, stored] : _downloaded_urls) {
        if (preserved_addresses_.count(address) != 0 || !_is_same_domain(address)) continue;
        // The slash in the prefix makes this a test for the folder itself: with data_dir "page", a
        // script in "page2/" is not mistaken for one inside it.
        if (is_script_path(stored) && !stored.starts_with(data_dir + "/")) scripts.push_back(stored);
    }
    if (!scripts.empty()) _resolve_js_dependencies(scripts);
}

}  // namespace tavrin::web2local
