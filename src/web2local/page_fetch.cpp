// Fetching the page (a local file, a plain request imitating a desktop browser, or the
// headless browser) and unwrapping a page that carries the real one in an iframe srcdoc.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/file_util.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "web2local/charset.h"
#include "web2local/child_process.h"
#include "web2local/html_entities.h"
#include "web2local/pattern.h"
#include "web2local/text_util.h"
#include "web2local/url.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

// Turns the input path or address into decoded page text, and can then swap in a document embedded
// in an iframe. fetch() sends http and https addresses to _fetch_url, which tries a plain request
// and a headless browser in an order set by force_browser; everything else is read as a file. Both
// attempts report most failures as an empty string and leave details in shared members
// (fetch_failure_, fetch_timed_out_, browser_refused_, small_page_), which _fetch_url reads
// afterwards to fall back or throw. extract_iframe works on the html member, so html has to be
// filled before it runs.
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

// What the browser script writes to its error output when it refused this machine's address.
constexpr std::string_view BROWSER_REFUSAL_MARKER = "TAVRIN_LOCAL_ADDRESS_REFUSED";

// A JavaScript string literal holding `text`: JSON's escaping of quotes, backslashes and control
// characters, with every non-ASCII character (U+2028 and U+2029 among them) as \u escapes.
std::string javascript_string_literal(const std::string& text) {
    // The third argument keeps the output ASCII-only, and the replace handler substitutes U+FFFD
    // for invalid UTF-8, where the default handler would throw. The surrounding quotes are part of
    // the result, so callers add none.
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string WebPageProcessor::fetch() {
    // The scheme test is case-sensitive, and an address without a scheme, such as
    // example.com/page, is taken for a file path.
    if (input_path.starts_with("http://") || input_path.starts_with("https://"))
        return _fetch_url(input_path);
    return _read_file(input_path);
}

std::string WebPageProcessor::_read_file(const std::string& path) {
    std::error_code error;
    const auto file = path_from_utf8(path);
    // The error_code overload gives false instead of throwing when the status cannot be read, so a
    // missing file, a directory and an unreachable path end in the same message.
    if (!std::filesystem::is_regular_file(file, error)) throw std::runtime_error("文件不存在: " + path);
    auto bytes = read_file_text(file);
    if (!bytes) throw std::runtime_error("文件不存在: " + path);
    // A file has no response header to name its character set, so the hint stays empty and the
    // decision rests on the bytes.
    DecodedText decoded = decode_text(std::move(*bytes), {}, TextKind::page);
    page_charset_ = decoded.charset;
    std::string text = std::move(decoded.text);
    web2local_log("  [读取] 本地文件: " + path + " (" + kb_text(count_characters(text)) + " KB)");
    return text;
}

// Returns non-empty text or throws. The address policy is checked first because both ways of
// fetching start from this address.
std::string WebPageProcessor::_fetch_url(const std::string& url) {
    original_url = url;
    site_address_ = url;
    if (!options.network.address_policy.allows_url(url))
        throw std::runtime_error(std::string(LOCAL_ADDRESS_REFUSAL));
    if (options.force_browser) {
        web2local_log("  [抓取] 增强加载: 使用 Playwright 抓取...");
        std::string rendered = _fetch_with_playwright(url);
        if (!rendered.empty()) {
            web2local_log("  [抓取] Playwright 成功 (" + kb_text(count_characters(rendered)) + " KB)");
            return rendered;
        }
        // With the browser forced, the plain request is only the fallback, and its text must pass
        // the real-page test; small_page_ is not consulted on this path.
        std::string text = _fetch_with_http(url);
        if (!text.empty() && _looks_like_real_page(text)) {
            web2local_log("  [抓取] 普通请求成功 (" + kb_text(count_characters(text)) + " KB)");
            return text;
        }
        // The reason may come from either attempt: the plain request ran last and overwrites a
        // browser timeout only if it timed out itself or got a status other than 200.
        if (!fetch_failure_.empty())
            throw std::runtime_error("无法抓取页面: " + url + "（" + fetch_failure_ + "）");
        throw std::runtime_error("无法抓取页面: " + url);
    }
    std::string text = _fetch_with_http(url);
    // The test is repeated because _fetch_with_http also returns text that fails it. A body of 600
    // bytes holding 200 three-byte characters passes the byte limit there but is rejected here for
    // having fewer than 500 characters.
    if (!text.empty() && _looks_like_real_page(text)) {
        web2local_log("  [抓取] 普通请求成功 (" + kb_text(count_characters(text)) + " KB)");
        return text;
    }
    // A server that does not answer, or answers that the page is not there, gives the browser
    // nothing either: the failure is reported at once, with its reason.
    if (fetch_timed_out_ || fetch_failure_ == "页面返回 404" || fetch_failure_ == "页面返回 410")
        throw std::runtime_error("无法抓取页面: " + url + "（" + fetch_failure_ + "）");
    // Reached after other statuses such as 403 or 500, after connection errors, and for pages too
    // small or without an html marker, where a rendered page may still be obtained.
    web2local_log("  [抓取] 页面可能需要 JS 渲染，尝试 Playwright...");
    std::string rendered = _fetch_with_playwright(url);
    if (!rendered.empty()) {
        web2local_log("  [抓取] Playwright 成功 (" + kb_text(count_characters(rendered)) + " KB)");
        return rendered;
    }
    // Tested before small_page_, so a refusal met by the browser is reported as such and does not
    // end in the plain request's copy being used.
    if (browser_refused_) throw std::runtime_error(std::string(LOCAL_ADDRESS_REFUSAL));
    // A small page is still a page: without the browser it is kept as the plain request gave it.
    if (!small_page_.empty()) {
        web2local_log("  [抓取] Playwright 不可用，保留普通请求得到的页面 (" +
                      kb_text(count_characters(small_page_)) + " KB)");
        return small_page_;
    }
    if (!fetch_failure_.empty())
        throw std::runtime_error("无法抓取页面: " + url + "（" + fetch_failure_ + "）");
    throw std::runtime_error("无法抓取页面: " + url);
}

// Returns an empty string for every failure except a policy refusal, which throws so that the
// caller cannot carry on with another attempt or a kept page.
std::string WebPageProcessor::_fetch_with_http(const std::string& url) {
    const NetworkLimits limits = limits_now();
    HttpGetResult reply = http_get(url, page_request_headers(), limits);
    if (reply.outcome == HttpGetResult::Outcome::refused) throw std::runtime_error(reply.error);
    if (reply.outcome == HttpGetResult::Outcome::timed_out) {
        // Whichever limit is shorter is the one reported. Adding 500 ms before the truncating cast
        // rounds to the nearest second: 14600 ms becomes 15100 and reads as 15. A limit of 300 ms
        // gives 0, which the max below raises to 1.
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
            std::min(limits.idle_timeout, limits.transfer_timeout) + std::chrono::milliseconds(500));
        fetch_timed_out_ = true;
        fetch_failure_ =
            "请求超时：" + std::to_string(std::max<long long>(1, waited.count())) + " 秒内没有响应";
        web2local_log("  [警告] 普通请求失败: " + fetch_failure_);
        return {};
    }
    if (reply.outcome != HttpGetResult::Outcome::completed) {
        web2local_log("  [警告] 普通请求失败: " + reply.error);
        return {};
    }
    if (reply.status != 200) {
        fetch_failure_ = "页面返回 " + std::to_string(reply.status);
        web2local_log("  [警告] 普通请求失败: " + fetch_failure_);
        return {};
    }
    if (reply.body.empty()) return {};

    // The character set as a browser decides it: byte-order mark, header, the page's own
    // declaration, detection over the whole page.
    // The body becomes the text (moved, not copied, when it is UTF-8 already).
    const std::size_t body_size = reply.body.size();
    // The size was taken beforehand because the body is moved from here. The limits below compare
    // it in bytes, while _looks_like_real_page counts characters.
    DecodedText decoded =
        decode_text(std::move(reply.body), content_type_charset(reply.content_type), TextKind::page);
    page_charset_ = decoded.charset;
    std::string text = std::move(decoded.text);
    if (body_size <= 500 || !_looks_like_real_page(text)) {
        // Too small for the real-page test, but kept in case the browser cannot do better.
        if (find_caseless(text, "<html") != std::string::npos ||
            find_caseless(text, "<!doctype") != std::string::npos ||
            find_caseless(text, "<body") != std::string::npos)
            small_page_ = text;
        // A body of 300 bytes with a body tag is therefore stored in small_page_ yet reported as
        // empty, which sends the caller on to the browser. A larger body is returned even if it
        // failed the test.
        if (body_size <= 500) return {};
    }
    return text;
}

// Unlike the main page's fetch, this has no browser fallback, turns a refusal into nullopt instead
// of an exception, and leaves page_charset_, small_page_ and the failure members untouched, so
// they keep describing the main page.
std::optional<DecodedText> WebPageProcessor::fetch_linked_page(const std::string& url) {
    if (time_is_up()) return std::nullopt;
    HttpGetResult reply = http_get(url, page_request_headers(), limits_now());
    if (reply.outcome != HttpGetResult::Outcome::completed) {
        web2local_log("  [页面] ⚠️ 请求失败: " + url + " → " + reply.error);
        return std::nullopt;
    }
    if (reply.status != 200) {
        web2local_log("  [页面] ⚠️ 页面返回 " + std::to_string(reply.status) + ": " + url);
        return std::nullopt;
    }
    // Only pages are copied: a link to a picture or a PDF stays a web address.
    const std::string type = ascii_lower(reply.content_type);
    // Prefixes are compared so that parameters do not matter: "text/html; charset=utf-8" passes,
    // and so does application/xhtml+xml. A reply without a content type is accepted as a page.
    if (!type.empty() && !type.starts_with("text/html") && !type.starts_with("application/xhtml"))
        return std::nullopt;
    return decode_text(std::move(reply.body), content_type_charset(reply.content_type), TextKind::page);
}

bool WebPageProcessor::_looks_like_real_page(std::string_view text) {
    // Counted in characters, so the threshold means the same for Chinese and English text; exactly
    // 500 is enough.
    if (count_characters(text) < 500) return false;
    return find_caseless(text, "<html") != std::string::npos ||
           find_caseless(text, "<!doctype") != std::string::npos;
}

// Builds the Node script run by _fetch_with_playwright. The two share a contract: the HTML goes to
// standard output, a refusal exits with status 3 and the marker on standard error, and other
// errors are printed to standard error.
std::string WebPageProcessor::playwright_script(const std::string& url) const {
    // The bare JavaScript word undefined lets Playwright choose its own browser. A configured path
    // replaces it, as a quoted literal, only if it exists.
    std::string executable = "undefined";
    std::error_code error;
    if (!options.browser.chromium_path.empty() &&
        std::filesystem::exists(options.browser.chromium_path, error)) {
        executable = javascript_string_literal(path_to_utf8(options.browser.chromium_path));
    }
    const AddressPolicy& policy = options.network.address_policy;
    const bool checked = policy.rule != AddressPolicy::Rule::allow_all;
    // Both lists are dumped as JSON arrays, which are also valid JavaScript, so they can stand
    // directly inside new Set(...).
    nlohmann::json refused = policy.machine_addresses();
    nlohmann::json exceptions = policy.exceptions;
    std::string script;
    script += "const url = " + javascript_string_literal(url) + ";\n";
    script += "let playwright;\n";
    script +=
        "try { playwright = require('playwright'); } catch (e) { playwright = require('playwright-core'); "
        "}\n";
    if (checked) {
        // Every connection the browser makes (the page, each redirect, each resource) goes through
        // this proxy, which resolves the host itself, refuses this machine's addresses and connects
        // to the very address it checked.
        script += "const refused = new Set(" + refused.dump() + ");\n";
        script += "const exceptions = new Set(" + exceptions.dump() + ");\n";
        script += R"JS(const http = require('http'), net = require('net'), dns = require('dns');
let refusedSeen = false;
function loopback(ip) {
  if (ip.startsWith('::ffff:')) ip = ip.slice(7);
  if (net.isIPv4(ip)) return ip.startsWith('127.') || ip.startsWith('0.');
  return ip === '::1' || ip === '::';
}
function allowed(ip) {
  const bare = ip.startsWith('::ffff:') && net.isIPv4(ip.slice(7)) ? ip.slice(7) : ip;
  if (exceptions.has(bare) || exceptions.has(ip)) return true;
  return !loopback(ip) && !refused.has(bare) && !refused.has(ip);
}
async function checkedAddress(host) {
  host = host.replace(/^\[|\]$/g, '');
  const found = net.isIP(host) ? [{ address: host }] : await dns.promises.lookup(host, { all: true });
  if (found.length === 0 || found.some((entry) => !allowed(entry.address))) {
    refusedSeen = true;
    throw new Error('refused');
  }
  return found[0].address;
}
const proxy = http.createServer(async (request, response) => {
  try {
    const target = new URL(request.url);
    const address = await checkedAddress(target.hostname);
    const upstream = http.request({ host: address, port: target.port || 80, method: request.method,
      path: target.pathname + target.search, headers: request.headers, setHost: false }, (reply) => {
      response.writeHead(reply.statusCode, reply.headers);
      reply.pipe(response);
    });
    upstream.on('error', () => response.destroy());
    request.pipe(upstream);
  } catch (error) {
    response.writeHead(403);
    response.end();
  }
});
proxy.on('connect', async (request, socket, head) => {
  socket.on('error', () => {});
  try {
    const split = request.url.lastIndexOf(':');
    const address = await checkedAddress(request.url.slice(0, split));
    const upstream = net.connect(Number(request.url.slice(split + 1)), address, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
  } catch (error) {
    socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
  }
});
)JS";
    }
    script += "(async () => {\n";
    if (checked) {
        // Port 0 lets the system pick a free port, so listening must be awaited before
        // proxy.address() is read in the launch arguments.
        script += "  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));\n";
        // Chromium normally bypasses a proxy for loopback hosts; <-loopback> cancels that, so
        // those requests reach the check too.
        script +=
            "  const proxyArgs = ['--proxy-server=http://127.0.0.1:' + proxy.address().port, "
            "'--proxy-bypass-list=<-loopback>'];\n";
    } else {
        // Still defined when empty, because the launch line calls concat(proxyArgs) in both cases.
        script += "  const proxyArgs = [];\n";
    }
    script +=
        "  const browser = await playwright.chromium.launch({ headless: true, executablePath: " + executable +
        ", args: " + CHROMIUM_ARGUMENTS + ".concat(proxyArgs) });\n";
    script += "  try {\n";
    script += "    const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });\n";
    // The networkidle wait rejects when the timeout passes first, and the script then prints no
    // HTML.
    script += "    const response = await page.goto(url, { waitUntil: 'networkidle', timeout: " +
              std::to_string(options.browser.navigation_timeout_ms) + " });\n";
    // A refused resource alone does not spoil the page. It counts as a refusal only when the main
    // document has no response or got a 403, the status the proxy answers with.
    if (checked) {
        script +=
            "    if (refusedSeen && (!response || response.status() === 403)) throw new Error('refused');\n";
    }
    script += "    await page.waitForTimeout(" + std::to_string(options.browser.settle_wait_ms) + ");\n";
    script += "    const html = await page.content();\n";
    // Waiting for the write callback hands over a long page completely before the browser is
    // closed and the script ends.
    script += "    await new Promise((resolve) => process.stdout.write(html, resolve));\n";
    script += "  } finally {\n";
    script += "    await browser.close();\n";
    // A listening server keeps Node's event loop alive, so without this the process would linger
    // until the child timeout.
    if (checked) script += "    proxy.close();\n";
    script += "  }\n";
    script += "})().catch((error) => {\n";
    if (checked) {
        script += "  if (refusedSeen) {\n";
        script += "    console.error('" + std::string(BROWSER_REFUSAL_MARKER) + "'); process.exit(3);\n  }\n";
    }
    script += "  console.error(String(error && error.stack || error)); process.exitCode = 1;\n";
    script += "});\n";
    return script;
}

// Exceptions derived from std::exception are caught and logged here, so callers see an empty
// string and can go on to their fallback.
std::string WebPageProcessor::_fetch_with_playwright(const std::string& url) {
    std::error_code error;
    std::filesystem::path folder;
    try {
        folder = std::filesystem::temp_directory_path() / ("web2local_" + random_hex8());
        if (!std::filesystem::create_directory(folder)) throw std::runtime_error("temporary folder exists");
        {
            // The inner scope closes the stream, flushing what is buffered, before Node opens the
            // script.
            std::ofstream script(folder / "fetch.js", std::ios::binary);
            script << playwright_script(url);
            if (!script) throw std::runtime_error("cannot write fetch.js");
        }
        // Configured folders replace the discovered ones instead of adding to them. NODE_PATH is
        // needed because the script runs from a temporary folder, where require would not find
        // Playwright.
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
        // A deadline of max() means there is none. Otherwise the child gets the shorter time: with
        // a 60 s timeout and 20 s left it gets 20 s, and with the deadline already passed it still
        // gets 1000 ms, never zero or a negative time.
        if (deadline_ != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline_ - std::chrono::steady_clock::now());
            child.timeout = std::max(std::chrono::milliseconds(1000), std::min(child.timeout, left));
        }
        ChildOutcome outcome = run_child(child);
        // Removed before the outcome is examined, so the early returns below leave no folder
        // behind; a failed removal is ignored.
        std::filesystem::remove_all(folder, error);
        if (outcome.timed_out) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(child.timeout).count();
            fetch_failure_ =
                "请求超时：浏览器 " + std::to_string(std::max<long long>(1, seconds)) + " 秒内没有完成";
            web2local_log("  [警告] Playwright 抓取失败: " + fetch_failure_);
            return {};
        }
        if (!outcome.started) {
            web2local_log("  [警告] Playwright 抓取失败: " + outcome.error);
            return {};
        }
        // Status and marker must both match, so an unrelated exit with status 3 is not mistaken
        // for a refusal.
        if (outcome.exit_status == 3 &&
            outcome.standard_error.find(BROWSER_REFUSAL_MARKER) != std::string::npos) {
            web2local_log("  [警告] Playwright 抓取失败: " + std::string(LOCAL_ADDRESS_REFUSAL));
            browser_refused_ = true;
            return {};
        }
        std::string text = replace_invalid_utf8(outcome.standard_output);
        // Other exit statuses are not examined: a script that failed before printing leaves too
        // little text to pass. Exactly 500 characters is still too few here.
        if (count_characters(text) > 500) return text;
        return {};
    } catch (const std::exception& failure) {
        if (!folder.empty()) std::filesystem::remove_all(folder, error);
        web2local_log("  [警告] Playwright 抓取失败: " + std::string(failure.what()));
        return {};
    }
}

// Returns true only when html has been replaced; on every false return it is unchanged.
bool WebPageProcessor::extract_iframe() {
    // Only a double-quoted srcdoc matches, and the value ends at the first raw quote, so quotes
    // inside it must be entities. Only the first match in the page is considered.
    static const Pattern iframe(R"re(<iframe[^>]*\s+srcdoc="([^"]*)"[^>]*>)re", PATTERN_CASELESS);
    PatternMatch match;
    bool found = false;
    if (!guarded("iframe srcdoc", [&] { found = iframe.search(html, 0, match); }) || !found) return false;
    std::string content = unescape_html(match.group(html, 1));
    // Measured after unescaping, so &quot; counts as one character. Shorter embedded documents
    // leave the outer page in place.
    if (count_characters(content) < 5000) return false;
    // Lowercases just the opening characters, not the whole content. The needle must fit inside
    // the window: "<html" is found within 200 characters only if it starts at offset 195 or
    // earlier.
    const auto within = [&](std::string_view needle, std::size_t characters) {
        return ascii_lower(first_characters(content, characters)).find(needle) != std::string::npos;
    };
    const bool has_doctype = within("<!doctype", 200);
    const bool has_html = within("<html", 200);
    const bool has_meta = within("<meta", 500);
    const bool has_style = find_caseless(content, "<style") != std::string::npos;
    if (!((has_doctype || has_html || has_meta) && has_style)) return false;
    // The match holds offsets into the old html, so group 1 had to be copied out before this
    // assignment.
    html = std::move(content);
    web2local_log("  [提取] iframe srcdoc 内容 (" + kb_text(count_characters(html)) + " KB)");
    return true;
}

}  // namespace tavrin::web2local
