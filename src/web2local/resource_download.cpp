// Naming, resolving and downloading the files a page references. Every stored address is
// remembered for the conversion, so the same address met again gives the same file.
#include <algorithm>
#include <fstream>

#include "app/paths.h"
#include "web2local/pattern.h"
#include "web2local/text_util.h"
#include "web2local/url.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

bool holds_unsafe_placeholder(std::string_view text) {
    const std::string lowered = ascii_lower(text);
    return lowered.find("[unsafe-url-removed]") != std::string::npos ||
           lowered.find("unsafe-url-removed") != std::string::npos;
}

std::string_view strip_surrounding(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote) text.remove_prefix(1);
    while (!text.empty() && text.back() == quote) text.remove_suffix(1);
    return text;
}

const std::vector<std::string>& download_headers() {
    static const std::vector<std::string> headers = {std::string("User-Agent: ") + BROWSER_USER_AGENT,
                                                     "Accept: */*"};
    return headers;
}

std::filesystem::path normal_absolute(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::absolute(path, error).lexically_normal();
}

}  // namespace

std::string WebPageProcessor::_clean_url(std::string_view address) {
    if (holds_unsafe_placeholder(address)) return {};
    const auto question = address.find('?');
    if (question != std::string_view::npos) {
        const std::string before = ascii_lower(address.substr(0, question));
        if (before.ends_with(".html") || before.ends_with(".htm"))
            return std::string(address.substr(0, question));
    }
    return std::string(address);
}

std::string WebPageProcessor::_resolve_url(std::string_view reference, std::string_view base) const {
    if (starts_with_any(reference, {"data:", "blob:", "#", "javascript:"})) return {};
    if (holds_unsafe_placeholder(reference)) return {};
    if (is_http_address(reference)) return std::string(reference);
    if (reference.starts_with(data_dir + "/")) return {};
    const std::string_view chosen_base =
        !base.empty() ? base
                      : (!page_base_.empty() ? std::string_view(page_base_) : std::string_view(original_url));
    std::error_code error;
    if (is_http_address(chosen_base)) {
        std::string resolved = resolve_reference(chosen_base, reference);
        return is_http_address(resolved) ? resolved : std::string();
    }
    if (!chosen_base.empty()) {
        const auto folder = normal_absolute(path_from_utf8(chosen_base)).parent_path();
        const auto candidate = (folder / path_from_utf8(reference)).lexically_normal();
        if (std::filesystem::is_regular_file(candidate, error)) return path_to_utf8(candidate);
        return std::string(reference);
    }
    const auto input = path_from_utf8(input_path);
    if (std::filesystem::is_regular_file(input, error)) {
        const auto candidate =
            (normal_absolute(input).parent_path() / path_from_utf8(reference)).lexically_normal();
        if (std::filesystem::is_regular_file(candidate, error)) return path_to_utf8(candidate);
    }
    return std::string(reference);
}

bool WebPageProcessor::is_recorded_name(const std::string& name) const {
    return recorded_names_.count(name) != 0;
}

void WebPageProcessor::record_download(const std::string& address, const std::string& stored_name) {
    _downloaded_urls[address] = stored_name;
    recorded_names_.insert(stored_name);
    failed_downloads_.erase(std::remove(failed_downloads_.begin(), failed_downloads_.end(), address),
                            failed_downloads_.end());
}

void WebPageProcessor::record_failure(const std::string& address) {
    if (std::find(failed_downloads_.begin(), failed_downloads_.end(), address) == failed_downloads_.end())
        failed_downloads_.push_back(address);
}

std::string WebPageProcessor::_url_to_local_name(std::string_view address) const {
    const UrlParts parts = split_url(address);
    const std::string host = replace_all_text(replace_all_text(parts.authority, ".", "_"), ":", "_");
    std::string_view path = parts.path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string file_name = "resource";
    if (!path.empty()) {
        const auto separator = path.find_last_of("/\\");
        file_name = std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
    }
    if (file_name.empty() || file_name.find('.') == std::string::npos) {
        const std::string lowered = ascii_lower(address);
        const auto has_any = [&](std::initializer_list<std::string_view> needles) {
            for (const auto needle : needles) {
                if (lowered.find(needle) != std::string::npos) return true;
            }
            return false;
        };
        std::string extension = ".bin";
        if (has_any({".js"})) {
            extension = ".js";
        } else if (has_any({".css"})) {
            extension = ".css";
        } else if (has_any({".mp3", ".wav", ".ogg", ".m4a", ".aac", ".flac"})) {
            extension = ".mp3";
        } else if (has_any({".mp4", ".webm", ".mov", ".avi", ".mkv", ".m3u8"})) {
            extension = ".mp4";
        } else if (has_any({".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"})) {
            extension = ".png";
        }
        file_name = "resource" + extension;
    }
    const std::string candidate = host + "_" + file_name;
    if (!is_recorded_name(candidate)) return candidate;
    const auto dot = candidate.rfind('.');
    const std::string stem = dot == std::string::npos ? candidate : candidate.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : candidate.substr(dot);
    for (std::size_t counter = 1;; ++counter) {
        std::string numbered = stem + "_" + std::to_string(counter) + extension;
        if (!is_recorded_name(numbered)) return numbered;
    }
}

std::string WebPageProcessor::page_reference(std::string_view stored_name) {
    if (stored_name.starts_with("../")) return std::string(stored_name.substr(3));
    return "data/" + std::string(stored_name);
}

std::filesystem::path WebPageProcessor::inside_output(std::string_view relative) const {
    const auto root = normal_absolute(output_dir);
    const auto target = (root / path_from_utf8(relative)).lexically_normal();
    if (!is_within(root, target) || target == root) return {};
    return target;
}

std::string WebPageProcessor::_download_file(std::string_view raw_address) {
    std::string_view trimmed = strip(raw_address);
    trimmed = strip_surrounding(trimmed, '"');
    trimmed = strip_surrounding(trimmed, '\'');
    const std::string address = _clean_url(trimmed);
    if (address.empty() || starts_with_any(address, {"data:", "blob:", "#", "javascript:"})) return {};
    if (const auto known = _downloaded_urls.find(address); known != _downloaded_urls.end()) {
        // A file stored with its own relative path lies outside data/; refer to it from there.
        if (preserved_addresses_.count(address) != 0) {
            std::string relative = known->second;
            while (relative.starts_with("./")) relative.erase(0, 2);
            return "../" + relative;
        }
        return known->second;
    }
    const std::string name = _url_to_local_name(address);
    // A flat name never holds a separator, but it is checked like every other written path.
    const auto target = inside_output(data_dir + "/" + name);
    if (target.empty() || target.parent_path() != inside_output(data_dir)) return {};
    std::error_code error;

    if (!is_http_address(address)) {
        // Only resolved (absolute) paths are copied: a relative one would be looked up in the
        // process's working folder, which has nothing to do with the page.
        const auto source = path_from_utf8(address);
        if (!source.is_absolute() || !std::filesystem::is_regular_file(source, error)) return {};
        std::filesystem::create_directories(target.parent_path(), error);
        std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error);
        if (!error) {
            std::filesystem::last_write_time(target, std::filesystem::last_write_time(source, error), error);
            error.clear();
        }
        if (error) {
            web2local_log("  [下载] ⚠️ 复制失败: " + address + " → " + error.message());
            record_failure(address);
            return {};
        }
        web2local_log("  [下载] ✓ " + name + " (本地复制)");
        record_download(address, name);
        return name;
    }

    const HttpGetResult reply = http_get(address, download_headers(), options.network);
    if (reply.outcome == HttpGetResult::Outcome::refused) {
        web2local_log("  [下载] ⚠️ " + std::string(LOCAL_ADDRESS_REFUSAL) + ": " + address);
        record_failure(address);
        return {};
    }
    if (reply.outcome == HttpGetResult::Outcome::timed_out) {
        web2local_log("  [下载] ⚠️ 超时: " + address);
        record_failure(address);
        return {};
    }
    if (reply.outcome == HttpGetResult::Outcome::failed) {
        web2local_log("  [下载] ⚠️ 请求失败: " + address + " → " + reply.error);
        record_failure(address);
        return {};
    }
    if (reply.status != 200) {
        web2local_log("  [下载] ⚠️ HTTP " + std::to_string(reply.status) + ": " + address);
        record_failure(address);
        return {};
    }
    if (reply.body.empty()) {
        web2local_log("  [下载] ⚠️ 空文件: " + address);
        record_failure(address);
        return {};
    }
    std::filesystem::create_directories(target.parent_path(), error);
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(reply.body.data(), static_cast<std::streamsize>(reply.body.size()));
    file.close();
    if (!file) {
        web2local_log("  [下载] ⚠️ 未知错误: " + address + " → cannot write " +
                      path_to_utf8(target));
        record_failure(address);
        return {};
    }
    web2local_log("  [下载] ✓ " + name + " (" + kb_text(reply.body.size()) + " KB)");
    record_download(address, name);
    return name;
}

}  // namespace tavrin::web2local
