// Links to other pages. A copy opened from disk cannot follow a relative link to a page that
// was not copied, so every such link becomes the page's web address; with
// "同时下载本站链接的页面" the pages of the same site that the page links to (and the pages
// they link to, as deep as asked) are copied into the same folder, each at its path relative
// to the first page, and the links between copied pages stay relative.
#include <algorithm>
#include <fstream>

#include "app/paths.h"
#include "web2local/html_tags.h"
#include "web2local/text_util.h"
#include "web2local/url.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

constexpr int MAX_PAGE_LIMIT = 200;

std::string without_fragment(std::string_view address) {
    return std::string(address.substr(0, std::min(address.find('#'), address.size())));
}

bool has_token(std::string_view list, std::string_view token) {
    const std::string lowered = " " + ascii_lower(list) + " ";
    std::string spaced = lowered;
    for (char& c : spaced) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '\f') c = ' ';
    }
    return spaced.find(" " + std::string(token) + " ") != std::string::npos;
}

// The attribute of a start tag that names another page: href of a and area, and of a link
// that is no resource of this page (canonical, alternate, next, prev and the like).
const HtmlAttribute* page_link_attribute(const HtmlStartTag& tag, std::string_view html) {
    if (tag.name == "a" || tag.name == "area") return tag.find("href");
    if (tag.name != "link") return nullptr;
    const auto* rel = tag.find("rel");
    if (rel == nullptr) return nullptr;
    const std::string relations = attribute_value(html, *rel);
    for (const auto resource : {"stylesheet", "icon", "apple-touch-icon", "mask-icon", "preload",
                                "modulepreload", "prefetch", "manifest", "preconnect", "dns-prefetch"}) {
        if (has_token(relations, resource)) return nullptr;
    }
    return tag.find("href");
}

// Whether an address names a page rather than a file to download (a picture, an archive).
bool looks_like_page(std::string_view address) {
    const std::string segment(last_segment(split_url(address).path));
    if (segment.empty() || segment.find('.') == std::string::npos) return true;
    const std::string lowered = ascii_lower(segment);
    for (const auto extension : {".html", ".htm", ".xhtml", ".shtml", ".php", ".asp", ".aspx", ".jsp"}) {
        if (lowered.ends_with(extension)) return true;
    }
    return false;
}

// The web addresses (without fragment) of the pages a page links to, in document order.
std::vector<std::string> linked_addresses(std::string_view html, const std::string& base) {
    std::vector<std::string> found;
    for_each_start_tag(html, [&](const HtmlStartTag& tag) {
        if (tag.name != "a" && tag.name != "area") return;
        const auto* href = page_link_attribute(tag, html);
        if (href == nullptr || !href->has_value) return;
        const std::string value(strip(attribute_value(html, *href)));
        if (value.empty() || value.starts_with("#")) return;
        const std::string resolved = resolve_reference(base, value);
        if (!is_http_address(resolved)) return;
        found.push_back(without_fragment(resolved));
    });
    return found;
}

}  // namespace

void WebPageProcessor::_collect_linked_pages() {
    if (!is_http_address(site_address_)) {
        web2local_log("  [页面] 本地文件不复制链接的页面");
        return;
    }
    const int depth = std::clamp(options.link_depth, 1, MAX_LINK_DEPTH);
    const int limit = std::clamp(options.page_limit, 1, MAX_PAGE_LIMIT);
    web2local_log("  [页面] 复制本站链接的页面（深度 " + std::to_string(depth) + "，最多 " +
                  std::to_string(limit) + " 个）...");
    copied_pages_[without_fragment(original_url)] = page_name_;
    std::set<std::string> tried = {without_fragment(original_url)};
    const std::string site_folder = site_folder_of(site_address_);
    // One level at a time: the page itself, then the pages it links to, and so on.
    std::vector<std::size_t> level;  // indexes into linked_pages_; the page itself is "none"
    bool first_level = true;
    for (int step = 0; step < depth; ++step) {
        std::vector<std::size_t> next;
        const auto visit = [&](const std::string& text, const std::string& address) {
            for (const auto& link : linked_addresses(text, address)) {
                if (static_cast<int>(linked_pages_.size()) >= limit) return;
                if (!tried.insert(link).second) continue;
                if (!same_site(link) || !split_url(link).path.starts_with(site_folder) ||
                    !looks_like_page(link))
                    continue;
                auto page = fetch_linked_page(link);
                if (!page) continue;
                std::string stored = layout_path(link, LayoutKind::page);
                if (recorded_names_.count(stored) != 0) {
                    const std::string stem = stored.substr(0, stored.rfind('.'));
                    for (int counter = 1; recorded_names_.count(stored) != 0; ++counter)
                        stored = stem + "_" + std::to_string(counter) + ".html";
                }
                recorded_names_.insert(stored);
                copied_pages_[link] = stored;
                web2local_log("  [页面] ✓ " + stored + " (" + kb_text(page->text.size()) + " KB)");
                linked_pages_.push_back({link, stored, std::move(page->text), page->charset});
                next.push_back(linked_pages_.size() - 1);
            }
        };
        if (first_level) {
            visit(html, page_base_.empty() ? original_url : page_base_);
            first_level = false;
        } else {
            for (const auto index : level) {
                // Copy the fields: visiting may grow the list and move its elements.
                const std::string text = linked_pages_[index].text;
                const std::string address = linked_pages_[index].address;
                visit(text, address);
            }
        }
        level = std::move(next);
        if (level.empty()) break;
    }
    web2local_log("  [页面] 共复制 " + std::to_string(linked_pages_.size()) + " 个本站页面");
}

void WebPageProcessor::_rewrite_page_links() {
    if (!is_http_address(original_url)) return;
    const std::string base = page_base_.empty() ? original_url : page_base_;
    const std::string self = without_fragment(original_url);
    const auto own = copied_pages_.find(self);
    const std::string own_path = own != copied_pages_.end() ? own->second : page_name_;
    TextEdits edits;
    std::size_t absolute = 0;
    std::size_t relative = 0;
    for_each_start_tag(html, [&](const HtmlStartTag& tag) {
        const auto* href = page_link_attribute(tag, html);
        if (href == nullptr || !href->has_value) return;
        const std::string value(strip(attribute_value(html, *href)));
        if (value.empty() || value.starts_with("#")) return;
        const UrlParts written = split_url(value);
        if (!written.scheme.empty() && written.scheme != "http" && written.scheme != "https") return;
        const std::string resolved = resolve_reference(base, value);
        if (!is_http_address(resolved)) return;
        const std::string target = without_fragment(resolved);
        const std::string fragment = resolved.substr(target.size());
        std::string rewritten;
        if (target == self) {
            rewritten = fragment.empty() ? std::string(last_segment(own_path)) : fragment;
            ++relative;
        } else if (const auto copied = copied_pages_.find(target); copied != copied_pages_.end()) {
            rewritten = reference_from(path_from_utf8(page_folder_), copied->second) + fragment;
            ++relative;
        } else {
            rewritten = resolved;
            ++absolute;
        }
        if (rewritten == value) return;
        std::string text = escape_attribute_value(rewritten, href->quote == 0 ? '"' : href->quote);
        if (href->quote == 0) text = "\"" + text + "\"";
        edits.replace(href->value_begin, href->value_end, std::move(text));
    });
    if (edits.empty()) return;
    html = edits.apply(html);
    web2local_log("  [链接] 页面链接: " + std::to_string(relative) + " 个指向已复制的页面, " +
                  std::to_string(absolute) + " 个改为网址");
}

void WebPageProcessor::_write_linked_pages() {
    if (linked_pages_.empty()) return;
    // The copied pages go through the stages of the page itself that concern one page; the
    // page's own state is kept aside meanwhile.
    std::string kept_html = std::move(html);
    const std::string kept_url = original_url;
    const std::string kept_base = page_base_;
    const std::string kept_charset = page_charset_;
    for (auto& page : linked_pages_) {
        html = std::move(page.text);
        original_url = page.address;
        page_base_.clear();
        page_charset_ = page.charset;
        page_folder_ = path_to_utf8(path_from_utf8(page.stored_path).parent_path());
        web2local_log("\n  [页面] 处理 " + page.stored_path);
        cleanup();
        _localize_page_resources();
        if (options.download_external) _localize_external_resources();
        _rewrite_page_links();
        beautify_html();
        html = declare_utf8_page(std::move(html));
        const auto target = inside_output(page.stored_path);
        if (target.empty()) continue;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream file(target, std::ios::binary | std::ios::trunc);
        file.write(html.data(), static_cast<std::streamsize>(html.size()));
        file.close();
        if (!file) throw std::runtime_error("无法写入文件: " + path_to_utf8(target));
        web2local_log("  [输出] " + page.stored_path + " (" + kb_text(count_characters(html)) + " KB)");
        std::string().swap(html);
    }
    html = std::move(kept_html);
    original_url = kept_url;
    page_base_ = kept_base;
    page_charset_ = kept_charset;
    page_folder_.clear();
}

}  // namespace tavrin::web2local
