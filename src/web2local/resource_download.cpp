// Naming, resolving and downloading the files a page references. Every stored address is
// remembered for the conversion, so the same address met again gives the same file.
#include <algorithm>
#include <fstream>

#include "app/paths.h"
#include "base/hex.h"
#include "base/percent_coding.h"
#include "base/utf8.h"
#include "web2local/charset.h"
#include "web2local/pattern.h"
#include "web2local/text_util.h"
#include "web2local/url.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

// An address with this marker no longer names a file. _clean_url and _resolve_url both answer it
// with an empty string, which their callers take as a sign to leave the reference alone.
bool holds_unsafe_placeholder(std::string_view text) {
    const std::string lowered = ascii_lower(text);
    return lowered.find("[unsafe-url-removed]") != std::string::npos ||
           lowered.find("unsafe-url-removed") != std::string::npos;
}

// Removes every copy of the quote at either end, without requiring pairs. _download_file calls it
// for double and then for single quotes, so an address wrapped in both, with the double ones
// outside, is reduced to its bare text.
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

// The error_code overload keeps a failing lookup from throwing and yields an empty path instead.
// Normalising is lexical: ".." is folded away, but symbolic links are not followed.
std::filesystem::path normal_absolute(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::absolute(path, error).lexically_normal();
}

}  // namespace

// Drops the query only for HTML pages: "page.html?id=3" becomes "page.html", while "app.js?v=2"
// keeps its query and so counts as a different file from "app.js?v=3". An empty result means the
// address is not to be downloaded.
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

// Gives an http address, an absolute path of an existing file, an empty string for what must stay
// untouched, or the reference itself when no file was found on disk. _download_file rejects a
// relative leftover of that last kind.
std::string WebPageProcessor::_resolve_url(std::string_view reference, std::string_view base) const {
    if (starts_with_any(reference, {"data:", "blob:", "#", "javascript:"})) return {};
    if (holds_unsafe_placeholder(reference)) return {};
    if (is_http_address(reference)) return std::string(reference);
    // A reference that already points into the data folder is taken as local, so text rewritten by
    // an earlier stage is not fetched again.
    if (reference.starts_with(data_dir + "/")) return {};
    // The caller's base, such as a stylesheet's address, goes before the page's base, and the
    // page's original address comes last.
    const std::string_view chosen_base =
        !base.empty() ? base
                      : (!page_base_.empty() ? std::string_view(page_base_) : std::string_view(original_url));
    std::error_code error;
    if (is_http_address(chosen_base)) {
        std::string resolved = resolve_reference(chosen_base, reference);
        // Resolving can also give an address of another scheme, which http_get is not meant for,
        // so it is dropped.
        return is_http_address(resolved) ? resolved : std::string();
    }
    if (!chosen_base.empty()) {
        // The base names a file, not a folder, hence the parent path. For a base of
        // "/site/css/a.css", the reference "../img/x.png" leads to "/site/img/x.png".
        const auto folder = normal_absolute(path_from_utf8(chosen_base)).parent_path();
        const auto candidate = (folder / path_from_utf8(reference)).lexically_normal();
        if (std::filesystem::is_regular_file(candidate, error)) return path_to_utf8(candidate);
        return std::string(reference);
    }
    // Reached only when there is no base at all. The folder of the input file then serves as the
    // starting point, provided that the input really is a file.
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

// Keeps the address map and the set of names in step: is_recorded_name looks only at the set, so a
// name entered in the map alone could be given out twice. An address that failed earlier and now
// succeeded leaves the list of failures.
void WebPageProcessor::record_download(const std::string& address, const std::string& stored_name) {
    _downloaded_urls[address] = stored_name;
    recorded_names_.insert(stored_name);
    failed_downloads_.erase(std::remove(failed_downloads_.begin(), failed_downloads_.end(), address),
                            failed_downloads_.end());
}

void WebPageProcessor::record_failure(const std::string& address) {
    // An address enters the list once, however often it fails. Failures are not consulted before a
    // download, so a later stage that meets the address tries it again.
    if (std::find(failed_downloads_.begin(), failed_downloads_.end(), address) == failed_downloads_.end())
        failed_downloads_.push_back(address);
}

namespace {

// The extension a name without one takes, judged from the whole address.
std::string extension_for(std::string_view address) {
    const std::string lowered = ascii_lower(address);
    const auto has_any = [&](std::initializer_list<std::string_view> needles) {
        for (const auto needle : needles) {
            if (lowered.find(needle) != std::string::npos) return true;
        }
        return false;
    };
    // The tests run in order and the first hit wins. They look at the whole address, so
    // "/load?f=a.css" gives ".css" although its path has no extension. Each media family is stored
    // under one common extension.
    if (has_any({".js"})) return ".js";
    if (has_any({".css"})) return ".css";
    if (has_any({".mp3", ".wav", ".ogg", ".m4a", ".aac", ".flac"})) return ".mp3";
    if (has_any({".mp4", ".webm", ".mov", ".avi", ".mkv", ".m3u8"})) return ".mp4";
    if (has_any({".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"})) return ".png";
    return ".bin";
}

// One path segment as a file name: percent-escapes decoded (a browser asks for
// "space%20name.png" and the file on disk is "space name.png"), and every character that no
// file system of the teacher's machines takes in a name replaced by "_".
std::string segment_file_name(std::string_view segment) {
    std::string name;
    // Decoding comes before the replacement, so an escaped separator is caught as well: "a%2Fb"
    // becomes "a_b" and does not open another folder level.
    for (const char c : percent_decode(segment)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) {
            name += '_';
        } else {
            name += c;
        }
    }
    // Percent-escapes can decode to bytes that are not UTF-8, so validity is checked after
    // decoding.
    if (!is_valid_utf8(name)) name = replace_invalid_utf8(name);
    // Catches the escaped forms too: "%2E%2E" decodes to ".." and would otherwise climb out of its
    // folder.
    if (name == "." || name == "..") name = "_";
    return name;
}

}  // namespace

// Gives the path up to and including its last slash: "/course/unit/page.html" becomes
// "/course/unit/". The trailing slash matters to layout_path, where it keeps "/course/unit2/" from
// passing as part of that folder.
std::string WebPageProcessor::site_folder_of(std::string_view page_address) {
    const UrlParts parts = split_url(page_address);
    const auto slash = parts.path.rfind('/');
    return slash == std::string::npos ? std::string("/") : parts.path.substr(0, slash + 1);
}

bool WebPageProcessor::same_site(std::string_view address) const {
    if (!is_http_address(site_address_) || !is_http_address(address)) return false;
    // Only the authority is compared, without regard to case. The scheme plays no part, so http
    // and https addresses of one host belong to the same site.
    return ascii_lower(split_url(address).authority) == ascii_lower(split_url(site_address_).authority);
}

// Maps an address to a path below the output folder. For a page at a.org/course/page.html,
// a.org/course/img/x.png becomes "img/x.png", while a.org/shared/x.js lies outside the page's
// folder and goes to a.org/shared/x.js inside the data folder. The query has no influence on the
// folders.
std::string WebPageProcessor::layout_path(std::string_view address, LayoutKind kind) const {
    const UrlParts parts = split_url(address);
    std::string path = parts.path.empty() ? std::string("/") : parts.path;
    std::string relative;
    const std::string site_folder = site_folder_of(site_address_);
    if (same_site(address) && path.starts_with(site_folder)) {
        // The page's own site keeps its layout below the page's folder, so that a script that
        // derives one address from another still finds the file.
        relative = path.substr(site_folder.size());
    } else {
        // Everything else lies in a folder per host inside data/, with the path it has there.
        std::string host = segment_file_name(ascii_lower(parts.authority));
        if (host.empty()) host = "_";
        relative = data_dir + "/" + host + path;
    }
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const auto end = std::min(relative.find('/', start), relative.size());
        const std::string_view segment = std::string_view(relative).substr(start, end - start);
        // Empty segments and "." vanish, so doubled slashes do no harm. A ".." is turned into "_"
        // by segment_file_name and cannot lead upwards.
        if (!segment.empty() && segment != ".") segments.push_back(segment_file_name(segment));
        start = end + 1;
    }
    const bool folder_address = relative.empty() || relative.ends_with("/");
    if (kind == LayoutKind::page) {
        // A page must open from disk as HTML: a folder address gets "index.html", "lesson.php"
        // becomes "lesson.php.html", and "A.HTM" stays because the test ignores case.
        if (folder_address || segments.empty()) segments.push_back("index.html");
        const std::string lowered = ascii_lower(segments.back());
        if (!lowered.ends_with(".html") && !lowered.ends_with(".htm") && !lowered.ends_with(".xhtml"))
            segments.back() += ".html";
    } else if (folder_address || segments.empty()) {
        segments.push_back("resource" + extension_for(address));
    } else if (segments.back().find('.') == std::string::npos) {
        segments.back() += extension_for(address);
    }
    std::string joined;
    for (const auto& segment : segments) joined += (joined.empty() ? "" : "/") + segment;
    return joined;
}

std::string WebPageProcessor::_url_to_local_name(std::string_view address) const {
    std::string candidate;
    if (is_http_address(address)) {
        candidate = layout_path(address, LayoutKind::resource);
    } else {
        // A file of a page read from disk: a flat name inside data/.
        const UrlParts parts = split_url(address);
        std::string_view path = parts.path;
        while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
        const auto separator = path.find_last_of("/\\");
        std::string file_name(separator == std::string_view::npos ? path : path.substr(separator + 1));
        if (file_name.empty() || file_name.find('.') == std::string::npos)
            file_name = "resource" + extension_for(address);
        candidate = data_dir + "/_" + segment_file_name(file_name);
    }
    // Only names recorded in this conversion count as taken. A file left in the output folder by
    // an earlier run does not, and is overwritten.
    if (!is_recorded_name(candidate)) return candidate;
    // Another address (the same path with another query, say) holds the name: number it.
    const auto slash = candidate.rfind('/');
    const auto dot = candidate.rfind('.');
    // The dot must come after the last slash. Otherwise a dot in a host folder such as "a.org"
    // would be taken for the start of an extension and the number would land in the folder name.
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = has_extension ? candidate.substr(0, dot) : candidate;
    const std::string extension = has_extension ? candidate.substr(dot) : std::string();
    for (std::size_t counter = 1;; ++counter) {
        // A second "data/_logo.png" becomes "data/_logo_1.png" and a third "data/_logo_2.png". The
        // loop ends because the set of recorded names is finite.
        std::string numbered = stem + "_" + std::to_string(counter) + extension;
        if (!is_recorded_name(numbered)) return numbered;
    }
}

// Makes a file path usable as a reference: "50% a#1.png" becomes "50%25%20a%231.png". The percent
// sign itself must be encoded, as a browser would otherwise decode it as part of an escape.
// Slashes stay as separators, and bytes above 0x7F pass through, so non-Latin names remain
// readable.
std::string encode_reference_path(std::string_view path) {
    std::string encoded;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte == 0x7F || std::string_view("%#?\"'()<>\\").find(c) != std::string_view::npos) {
            encoded += '%';
            append_hex(encoded, byte, HexCase::upper);
        } else {
            encoded += c;
        }
    }
    return encoded;
}

// The reference is relative to the page's own folder, so a page stored deeper in the output still
// reaches files beside or above it.
std::string WebPageProcessor::page_reference(std::string_view stored_name) const {
    return reference_from(path_from_utf8(page_folder_), stored_name);
}

// Only joins the paths and does not check where the result lies. It is meant for names returned by
// _download_file, which has already put them through inside_output.
std::filesystem::path WebPageProcessor::stored_file(std::string_view stored_name) const {
    std::string relative(stored_name);
    while (relative.starts_with("./")) relative.erase(0, 2);
    return output_dir / path_from_utf8(relative);
}

// Gives the absolute target, or an empty path if it would leave the output folder or be that
// folder itself. Normalising first is essential, since "a/../../x" looks like a path below the
// root until its ".." parts are folded.
std::filesystem::path WebPageProcessor::inside_output(std::string_view relative) const {
    const auto root = normal_absolute(output_dir);
    const auto target = (root / path_from_utf8(relative)).lexically_normal();
    if (!is_within(root, target) || target == root) return {};
    return target;
}

// Stores the file behind an address and returns its name relative to the output folder. An empty
// result means nothing was stored, and callers then keep the original reference. A known address
// is answered from the map without another request.
std::string WebPageProcessor::_download_file(std::string_view raw_address) {
    std::string_view trimmed = strip(raw_address);
    trimmed = strip_surrounding(trimmed, '"');
    trimmed = strip_surrounding(trimmed, '\'');
    const std::string address = _clean_url(trimmed);
    if (address.empty() || starts_with_any(address, {"data:", "blob:", "#", "javascript:"})) return {};
    if (const auto known = _downloaded_urls.find(address); known != _downloaded_urls.end())
        return known->second;
    // The name is only proposed here and becomes taken in record_download, so a failed download
    // does not use it up.
    const std::string name = _url_to_local_name(address);
    // Every written path is checked to lie inside the output folder.
    const auto target = inside_output(name);
    if (target.empty()) return {};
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
            // Carrying over the modification time is a courtesy. Clearing the error keeps a
            // failure there from being reported as a failed copy.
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

    // The time limit concerns only new requests: addresses already stored and files copied from
    // disk have been dealt with above.
    if (time_is_up()) {
        web2local_log("  [下载] ⚠️ 已超过转换时限，跳过: " + address);
        record_failure(address);
        return {};
    }
    HttpGetResult reply = http_get(address, download_headers(), limits_now());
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
    // Only 200 is accepted, so the body of an error page is never stored under the name of a
    // script or picture.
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
    // Stylesheets and scripts are stored as UTF-8, the character set of the page that will
    // load them from disk, read from the character set they had online.
    const std::string type = ascii_lower(reply.content_type);
    const std::string lowered_name = ascii_lower(name);
    // The content type and the stored name each suffice, so a stylesheet served from "theme.php"
    // as text/css is converted as well. If both kinds apply, the file is treated as a stylesheet.
    const bool is_stylesheet = type.starts_with("text/css") || lowered_name.ends_with(".css");
    const bool is_script = type.find("javascript") != std::string::npos || lowered_name.ends_with(".js") ||
                           lowered_name.ends_with(".mjs");
    if (is_stylesheet || is_script) {
        // This must happen before the file is written: _localize_css_imports later reads the
        // stored stylesheet as UTF-8 and would replace the bytes of any other encoding as invalid.
        DecodedText decoded = decode_text(reply.body, content_type_charset(reply.content_type),
                                          is_stylesheet ? TextKind::stylesheet : TextKind::script, page_charset_);
        reply.body = is_stylesheet ? declare_utf8_stylesheet(std::move(decoded.text)) : std::move(decoded.text);
    }
    // The error is not examined here because a missing folder makes opening the file fail, which
    // the test after close() reports.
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
