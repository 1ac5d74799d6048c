// Fetching the page (a local file, a plain request imitating a desktop browser, or the
// headless browser) and unwrapping a page that carries the real one in an iframe srcdoc.
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/file_util.h"
#include "app/paths.h"
#include "app/utf8.h"
#include "web2local/charset.h"
#include "web2local/child_process.h"
#include "web2local/html_entities.h"
#include "web2local/pattern.h"
#include "web2local/text_util.h"
#include "web2local/url.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

const std::vector<std::string>& page_request_headers() {
    static const std::vector<std::string> headers = {
        std::string("User-Agent: ") + BROWSER_USER_AGENT,
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
        "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8",
    };
    return headers;
}

// Chromium's flags for running headless as root on a machine without a display or GPU.
constexpr const char* CHROMIUM_ARGUMENTS =
    "['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', "
    "'--disable-component-update', '--disable-sync', '--no-first-run']";

// A JavaScript string literal holding `text`: JSON's escaping of quotes, backslashes and control
// characters, with every non-ASCII character (U+2028 and U+2029 among them) as \u escapes.
std::string javascript_string_literal(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string WebPageProcessor::fetch() {
    if (input_path.starts_with("http://") || input_path.starts_with("https://"))
        return _fetch_url(input_path);
    return _read_file(input_path);
}

std::string WebPageProcessor::_read_file(const std::string& path) {
    std::error_code error;
    const auto file = path_from_utf8(path);
    if (!std::filesystem::is_regular_file(file, error)) throw std::runtime_error("文件不存在: " + path);
    const auto bytes = read_file_text(file);
    if (!bytes) throw std::runtime_error("文件不存在: " + path);
    std::string text = replace_invalid_utf8(*bytes);
    web2local_log("  [读取] 本地文件: " + path + " (" + kb_text(character_count(text)) + " KB)");
    return text;
}

std::string WebPageProcessor::_fetch_url(const std::string& url) {
    original_url = url;
    if (options.force_browser) {
        web2local_log("  [抓取] 增强加载: 使用 Playwright 抓取...");
        std::string rendered = _fetch_with_playwright(url);
        if (!rendered.empty()) {
            web2local_log("  [抓取] Playwright 成功 (" + kb_text(character_count(rendered)) + " KB)");
            return rendered;
        }
        std::string text = _fetch_with_http(url);
        if (!text.empty() && _looks_like_real_page(text)) {
            web2local_log("  [抓取] 普通请求成功 (" + kb_text(character_count(text)) + " KB)");
            return text;
        }
        throw std::runtime_error("无法抓取页面: " + url);
    }
    std::string text = _fetch_with_http(url);
    if (!text.empty() && _looks_like_real_page(text)) {
        web2local_log("  [抓取] 普通请求成功 (" + kb_text(character_count(text)) + " KB)");
        return text;
    }
    web2local_log("  [抓取] 页面可能需要 JS 渲染，尝试 Playwright...");
    std::string rendered = _fetch_with_playwright(url);
    if (!rendered.empty()) {
        web2local_log("  [抓取] Playwright 成功 (" + kb_text(character_count(rendered)) + " KB)");
        return rendered;
    }
    throw std::runtime_error("无法抓取页面: " + url);
}

std::string WebPageProcessor::_fetch_with_http(const std::string& url) {
    const HttpGetResult reply = http_get(url, page_request_headers(), options.network);
    if (reply.outcome != HttpGetResult::Outcome::completed) {
        web2local_log("  [警告] 普通请求失败: " + reply.error);
        return {};
    }
    if (reply.status != 200 || reply.body.size() <= 500) return {};

    // 1. The declared character set; without one, Latin-1 for text types, else detection.
    std::string text;
    const std::string declared = content_type_charset(reply.content_type);
    const std::string detected = detect_encoding(reply.body);
    if (!declared.empty()) {
        text = decode_lenient(reply.body, declared);
    } else if (ascii_lower(reply.content_type).starts_with("text/")) {
        text = decode_lenient(reply.body, "iso-8859-1");
    } else {
        text = decode_lenient(reply.body, detected.empty() ? "utf-8" : detected);
    }
    // 2. A detected encoding other than UTF-8 or ASCII decides, strictly.
    const std::string detected_lower = ascii_lower(detected);
    if (!detected.empty() && detected_lower != "utf-8" && detected_lower != "utf8" &&
        detected_lower != "ascii") {
        auto decoded = decode_strict(reply.body, detected);
        if (!decoded) {
            web2local_log("  [警告] 普通请求失败: '" + detected_lower +
                          "' codec can't decode the response body");
            return {};
        }
        text = std::move(*decoded);
    }
    // 3. UTF-8 that was read as Latin-1.
    return repair_utf8_read_as_latin1(text);
}

bool WebPageProcessor::_looks_like_real_page(std::string_view text) {
    if (character_count(text) < 500) return false;
    const std::string lowered = ascii_lower(text);
    return lowered.find("<html") != std::string::npos || lowered.find("<!doctype") != std::string::npos;
}

std::string WebPageProcessor::playwright_script(const std::string& url) const {
    std::string executable = "undefined";
    std::error_code error;
    if (!options.browser.chromium_path.empty() &&
        std::filesystem::exists(options.browser.chromium_path, error)) {
        executable = javascript_string_literal(path_to_utf8(options.browser.chromium_path));
    }
    std::string script;
    script += "const url = " + javascript_string_literal(url) + ";\n";
    script += "let playwright;\n";
    script +=
        "try { playwright = require('playwright'); } catch (e) { playwright = require('playwright-core'); "
        "}\n";
    script += "(async () => {\n";
    script +=
        "  const browser = await playwright.chromium.launch({ headless: true, executablePath: " + executable +
        ", args: " + CHROMIUM_ARGUMENTS + " });\n";
    script += "  try {\n";
    script += "    const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });\n";
    script += "    await page.goto(url, { waitUntil: 'networkidle', timeout: " +
              std::to_string(options.browser.navigation_timeout_ms) + " });\n";
    script += "    await page.waitForTimeout(" + std::to_string(options.browser.settle_wait_ms) + ");\n";
    script += "    const html = await page.content();\n";
    script += "    await new Promise((resolve) => process.stdout.write(html, resolve));\n";
    script += "  } finally {\n";
    script += "    await browser.close();\n";
    script += "  }\n";
    script +=
        "})().catch((error) => { console.error(String(error && error.stack || error)); process.exitCode = 1; "
        "});\n";
    return script;
}

std::string WebPageProcessor::_fetch_with_playwright(const std::string& url) {
    std::error_code error;
    std::filesystem::path folder;
    try {
        folder = std::filesystem::temp_directory_path() / ("web2local_" + random_hex8());
        if (!std::filesystem::create_directory(folder)) throw std::runtime_error("temporary folder exists");
        {
            std::ofstream script(folder / "fetch.js", std::ios::binary);
            script << playwright_script(url);
            if (!script) throw std::runtime_error("cannot write fetch.js");
        }
        auto node_folders =
            options.browser.node_paths.empty() ? node_module_folders() : options.browser.node_paths;
        std::string node_path;
        for (const auto& node_folder : node_folders) {
            if (!node_path.empty()) node_path += ":";
            node_path += path_to_utf8(node_folder);
        }
        ChildRun child;
        child.arguments = {options.browser.node_command, path_to_utf8(folder / "fetch.js")};
        child.working_directory = folder;
        child.added_environment = {{"NODE_PATH", node_path}};
        child.timeout = options.browser.child_timeout;
        ChildOutcome outcome = run_child(child);
        std::filesystem::remove_all(folder, error);
        if (!outcome.started || outcome.timed_out) {
            web2local_log("  [警告] Playwright 抓取失败: " + outcome.error);
            return {};
        }
        std::string text = replace_invalid_utf8(outcome.standard_output);
        if (character_count(text) > 500) return text;
        return {};
    } catch (const std::exception& failure) {
        if (!folder.empty()) std::filesystem::remove_all(folder, error);
        web2local_log("  [警告] Playwright 抓取失败: " + std::string(failure.what()));
        return {};
    }
}

bool WebPageProcessor::extract_iframe() {
    static const Pattern iframe(R"re(<iframe[^>]*\s+srcdoc="([^"]*)"[^>]*>)re", PATTERN_CASELESS);
    PatternMatch match;
    bool found = false;
    if (!guarded("iframe srcdoc", [&] { found = iframe.search(html, 0, match); }) || !found) return false;
    std::string content = unescape_html(match.group(html, 1));
    if (character_count(content) < 5000) return false;
    const std::string lowered = ascii_lower(content);
    const auto within = [&](std::string_view needle, std::size_t characters) {
        return ascii_lower(character_prefix(content, characters)).find(needle) != std::string::npos;
    };
    const bool has_doctype = within("<!doctype", 200);
    const bool has_html = within("<html", 200);
    const bool has_meta = within("<meta", 500);
    const bool has_style = lowered.find("<style") != std::string::npos;
    if (!((has_doctype || has_html || has_meta) && has_style)) return false;
    html = std::move(content);
    web2local_log("  [提取] iframe srcdoc 内容 (" + kb_text(character_count(html)) + " KB)");
    return true;
}

}  // namespace tavrin::web2local
