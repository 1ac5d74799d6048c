/*
 * Turns a folder's URL path into an HTML page by filling three places of a fixed template: title,
 * path badge and breadcrumb. The disk is not consulted, so whether the folder exists is for the
 * caller to settle first. Filling inserts values as they stand, so the text taken from the path is
 * HTML-escaped beforehand. An exception thrown while building becomes a plain 500 reply.
 */
#include "server/directory_page.h"

#include <exception>
#include <vector>

namespace tavrin::embedded {
std::string_view server_text(std::string_view file_name);
}

namespace tavrin::server {
namespace {

std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Empty text gives no segments, so the root path yields a breadcrumb with the home link alone. The
// returned views point into `text`, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view text) {
    std::vector<std::string_view> segments;
    if (text.empty()) return segments;
    std::size_t position = 0;
    while (true) {
        const auto end = text.find('/', position);
        segments.push_back(text.substr(position, end - position));
        if (end == std::string_view::npos) break;
        position = end + 1;
    }
    return segments;
}

std::string breadcrumb_html(std::string_view url_path) {
    std::string html = "<a href=\"/\">首页</a>";
    // Grows by one segment per round, so each link leads to its own ancestor: "/a/b" gives links
    // to "/a" and then "/a/b".
    std::string target;
    for (const auto segment : split_segments(trim_slashes(url_path))) {
        target += "/";
        target += segment;
        html += " / <a href=\"" + escape_html(target) + "\">" + escape_html(segment) + "</a>";
    }
    return html;
}

// Fills the "{{name}}" places of the template in one pass, so that a value holding such a
// text is not filled again.
std::string fill_template(std::string_view page,
                          const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    out.reserve(page.size() + 512);
    std::size_t position = 0;
    while (position < page.size()) {
        const auto open = page.find("{{", position);
        // Without a further complete place the loop stops, and the append after it copies the
        // remaining text unchanged.
        if (open == std::string_view::npos) break;
        const auto close = page.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        const auto name = page.substr(open + 2, close - open - 2);
        out.append(page.substr(position, open - position));
        bool filled = false;
        for (const auto& [key, value] : values) {
            if (key == name) {
                out += value;
                filled = true;
                break;
            }
        }
        // An unknown name keeps its braces and stays visible in the page.
        if (!filled) out.append(page.substr(open, close + 2 - open));
        position = close + 2;
    }
    out.append(page.substr(position));
    return out;
}

}  // namespace

std::string directory_page_html(std::string_view url_path) {
    auto title = std::string(trim_slashes(url_path));
    if (title.empty()) title = "首页";
    return fill_template(embedded::server_text("directory_page.html"),
                         {{"title", escape_html(title)},
                          {"path_badge", escape_html(url_path)},
                          {"breadcrumb", breadcrumb_html(url_path)}});
}

Response _list_directory(std::string_view url_path) {
    try {
        return html_response(directory_page_html(url_path), 200, SCRIPT_PAGE_CSP);
    } catch (const std::exception& error) {
        return text_response(std::string("目录访问错误: ") + error.what(), 500);
    }
}

}  // namespace tavrin::server
