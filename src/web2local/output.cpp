// Writing the output folder (page, combined stylesheet and script, decoded images) and the
// closing summary of the files it holds.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "app/paths.h"
#include "web2local/text_util.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {
namespace {

// Creates the parent folders and replaces an existing file; any failure throws.
void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    if (!stream) throw std::runtime_error("无法写入文件: " + path_to_utf8(file));
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    stream.close();
    // Checked again after closing, because buffered bytes may reach the disk only then and a full
    // disk would show up here.
    if (!stream) throw std::runtime_error("无法写入文件: " + path_to_utf8(file));
}

// Counts characters, not bytes, so a name of 4 characters in 12 bytes still gets 26 spaces at
// width 30. The length test keeps the unsigned difference from wrapping to a huge count.
std::string padded_right(const std::string& text, std::size_t width) {
    const std::size_t length = count_characters(text);
    return length >= width ? text : text + std::string(width - length, ' ');
}

// Right-aligned in 8 columns with one decimal: 1536 bytes gives 1.5 after five spaces.
std::string kb_field(std::uintmax_t bytes) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%8.1f", static_cast<double>(bytes) / 1024.0);
    return buffer;
}

}  // namespace

std::vector<std::string> list_output_files(const std::filesystem::path& output_dir) {
    // The files directly inside the folder come first, in listing order; then, since a copy
    // keeps the site's layout, the files of every sub-folder by their relative path.
    std::vector<std::string> files;
    std::vector<std::string> deeper;
    std::error_code error;
    // The error_code forms do not throw on a listing error: a missing folder gives an empty list,
    // and an error on the way ends the walk with what was found so far.
    for (std::filesystem::recursive_directory_iterator entry(output_dir, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code kind_error;
        if (!entry->is_regular_file(kind_error)) continue;
        // The generic form uses forward slashes on every platform.
        const auto relative = entry->path().lexically_relative(output_dir);
        (entry.depth() == 0 ? files : deeper).push_back(path_to_utf8(relative.generic_string()));
    }
    files.insert(files.end(), deeper.begin(), deeper.end());
    return files;
}

void WebPageProcessor::_ensure_data_dir() {
    std::filesystem::create_directories(output_dir / path_from_utf8(data_dir));
}

// Expects the extraction steps to have filled the members already. The page goes first, so an
// invalid name throws before the other files are written, and the summary goes last because it
// reads the folder from disk.
void WebPageProcessor::write_output() {
    std::filesystem::create_directories(output_dir);
    _write_html();
    _write_css();
    _write_js();
    _write_images();
    _print_summary();
}

// A given suffix fixes the name, even if that file exists and will be replaced.
std::string WebPageProcessor::output_page_name() const {
    if (!options.index_suffix.empty()) return "index_" + options.index_suffix + ".html";
    // An earlier page in the same folder is kept: the new one takes the next free name.
    std::error_code error;
    // If this name and index_1.html are taken, the result is index_2.html. An error while testing
    // counts as "not there" and ends the search.
    std::string name(OUTPUT_HTML);
    for (int counter = 1; std::filesystem::exists(output_dir / path_from_utf8(name), error); ++counter)
        name = "index_" + std::to_string(counter) + ".html";
    return name;
}

void WebPageProcessor::_write_html() {
    // A name settled earlier must be reused: links in copied pages may already point to it, and
    // asking again could yield another.
    const std::string name = page_name_.empty() ? output_page_name() : page_name_;
    // The page lies directly in the output folder, whatever the suffix holds.
    const auto target = inside_output(name);
    std::error_code error;
    const auto root = std::filesystem::absolute(output_dir, error).lexically_normal();
    // A suffix of x/y would give index_x/y.html, whose parent is not the output folder, so it is
    // rejected here.
    if (target.empty() || target.parent_path() != root) throw std::runtime_error("无效的文件名: " + name);
    write_bytes(target, html);
    web2local_log("  [输出] " + name + " (" + kb_text(count_characters(html)) + " KB)");
}

// Joins the blocks in their stored order, which decides between equally specific rules; without
// blocks no file is written.
void WebPageProcessor::_write_css() {
    if (css_blocks.empty()) return;
    std::string content = "\n\n/* ===== Combined Styles ===== */\n\n";
    for (std::size_t index = 0; index < css_blocks.size(); ++index) {
        if (index > 0) content += "\n\n";
        content += css_blocks[index];
    }
    write_bytes(output_dir / path_from_utf8(OUTPUT_CSS), content);
    web2local_log("  [输出] data/style.css (" + kb_text(count_characters(content)) + " KB)");
}

void WebPageProcessor::_write_js() {
    // Unset unless _extract_js found inline code.
    if (!_js_content || _js_content->empty()) return;
    write_bytes(output_dir / path_from_utf8(OUTPUT_JS), *_js_content);
    web2local_log("  [输出] data/app.js (" + kb_text(count_characters(*_js_content)) + " KB)");
}

void WebPageProcessor::_write_images() {
    std::string names;
    for (const auto& [name, bytes] : resources) {
        const auto target = inside_output(name);
        // An empty path means that inside_output did not accept the name; that image is skipped
        // and the others are still written.
        if (target.empty()) continue;
        write_bytes(target, bytes);
        if (!names.empty()) names += ", ";
        names += name;
    }
    if (!resources.empty()) web2local_log("  [输出] 图片: " + names);
}

// Reports what the folder holds now, so files from earlier runs are listed and counted as well.
void WebPageProcessor::_print_summary() {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    for (const auto& name : list_output_files(output_dir)) {
        std::error_code size_error;
        files.emplace_back(name, std::filesystem::file_size(output_dir / path_from_utf8(name), size_error));
    }
    // Sorts by whole relative path, which gives up the top-level-first order of list_output_files.
    std::sort(files.begin(), files.end());
    const std::string line_rule(55, '=');
    web2local_log("\n" + line_rule);
    // Failed downloads change the wording but do not stop the conversion.
    web2local_log(failed_downloads_.empty()
                      ? std::string("  转换完成！")
                      : "  转换完成（" + std::to_string(failed_downloads_.size()) + " 个资源未能本地化）");
    web2local_log(line_rule);
    web2local_log("  输出目录: " + path_to_utf8(output_dir));
    std::uintmax_t total = 0;
    for (const auto& [name, size] : files) {
        web2local_log("    📄 " + padded_right(name, 30) + " " + kb_field(size) + " KB");
        total += size;
    }
    // The rule character takes several bytes in UTF-8, so it is appended 42 times instead of using
    // the fill constructor as for line_rule.
    std::string thin_rule;
    for (int index = 0; index < 42; ++index) thin_rule += "─";
    web2local_log("  " + thin_rule);
    web2local_log("    总计:" + std::string(20, ' ') + kb_field(total) + " KB");
}

}  // namespace tavrin::web2local

namespace tavrin::web2local {

// Names the addresses that _print_summary merely counts, on one line and in the container's order;
// prints nothing if there were no failures.
void WebPageProcessor::_print_failures() {
    if (failed_downloads_.empty()) return;
    std::string list;
    for (const auto& address : failed_downloads_) {
        if (!list.empty()) list += ", ";
        list += address;
    }
    web2local_log("  ⚠ 未能本地化 " + std::to_string(failed_downloads_.size()) + " 个资源: " + list);
}

}  // namespace tavrin::web2local
