/*
 * Walks the courseware folder and answers requests to browse, read, download and upload its files.
 * Both tree builders recurse over sorted_entries with a WalkPlace, opening folders by the path
 * reached from the root while judging privacy on the resolved one. The list, read and download
 * handlers pass the client's path through resolve_courseware_path, then check that the target
 * exists and is not private; a private target gets the same 404 as a missing one. Uploads go
 * through store_upload, which syncs the data before it appears under its final name.
 */
#include "server/courseware_browsing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/file_util.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "server/file_sending.h"

namespace tavrin::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// `lower_suffix` must already be in lower case, because only the characters of `text` are folded.
// Only ASCII letters are folded, so the result does not depend on the locale.
bool ends_with_ignoring_case(std::string_view text, std::string_view lower_suffix) {
    if (text.size() < lower_suffix.size()) return false;
    const auto tail = text.substr(text.size() - lower_suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_suffix[i]) return false;
    }
    return true;
}

// Both tree walks and the folder list apply this to every entry they meet, so a folder or file
// with one of these names is left out at any depth, not just at the top of the root.
bool is_reserved_name(std::string_view name) { return name == "data" || name == "uploads"; }

// The text of a page's <title>, read from its first 16 KB, with surrounding whitespace removed;
// empty when there is none. The home page shows it instead of the file name.
std::string page_title(const std::filesystem::path& page) {
    std::ifstream file(page, std::ios::binary);
    std::string head(16 * 1024, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Shrinks the buffer to what was really read. A page that cannot be opened reads 0 bytes and
    // so ends up with no title.
    head.resize(static_cast<std::size_t>(file.gcount()));
    std::string lowered = head;
    // Folding ASCII letters one for one keeps every byte at its offset, so positions found in
    // `lowered` also hold in `head`, from which the title is cut in its original case.
    for (auto& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const auto open = lowered.find("<title");
    if (open == std::string::npos) return {};
    // Looks for the ">" separately so that a title tag with attributes works too. In "<title> Hi
    // </title>" the ">" is at 6 and the closing tag at 11, so the 4 bytes " Hi " are cut out and
    // trimmed to "Hi".
    const auto start = lowered.find('>', open);
    const auto close = lowered.find("</title", start == std::string::npos ? open : start);
    // A title whose closing tag lies beyond the part read counts as no title, rather than being
    // shown cut off.
    if (start == std::string::npos || close == std::string::npos) return {};
    // The page may be in another encoding, and nlohmann::json by default throws when it has to
    // write out a string that is not valid UTF-8.
    std::string title = replace_invalid_utf8(head.substr(start + 1, close - start - 1));
    const auto first = title.find_first_not_of(" \t\r\n");
    const auto last = title.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : title.substr(first, last - first + 1);
}

struct Entry {
    std::string name;  // UTF-8
    bool is_directory = false;
    bool is_regular = false;
    bool is_symlink = false;
};

// The folder's entries in code-point order of their names (byte order of UTF-8). Throws
// std::filesystem::filesystem_error when the folder cannot be read.
std::vector<Entry> sorted_entries(const fs::path& folder) {
    std::vector<Entry> entries;
    for (const auto& item : fs::directory_iterator(folder)) {
        Entry entry;
        entry.name = path_to_utf8(item.path().filename());
        std::error_code error;
        entry.is_symlink = item.is_symlink(error);
        // This and the regular-file test follow links, so a link to a folder has both is_symlink
        // and is_directory set. A dangling link has neither kind set, and the callers then skip
        // it.
        entry.is_directory = item.is_directory(error);
        entry.is_regular = !entry.is_directory && item.is_regular_file(error);
        entries.push_back(std::move(entry));
    }
    // std::string compares its characters as unsigned bytes, which for UTF-8 gives code-point
    // order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

// Where a folder really lies, so that linked folders that lead out of the root or back into
// one of their own ancestors (a loop) are left out of the walk.
struct WalkPlace {
    fs::path folder;  // as reached from the root
    fs::path real;    // with links resolved
};

// Gives the place of a sub-folder, or nothing when a link must not be followed. Only a link needs
// resolving: the real path of a plain folder is its parent's real path plus its name.
std::optional<WalkPlace> enter_folder(const WalkPlace& parent, const Entry& entry,
                                      const fs::path& real_root) {
    WalkPlace place{parent.folder / path_from_utf8(entry.name), parent.real / path_from_utf8(entry.name)};
    if (!entry.is_symlink) return place;
    std::error_code error;
    place.real = fs::canonical(place.folder, error);
    // The last test drops a link that points at the folder holding it or at one above. With a link
    // in /c/a/b to /c/a, the parent /c/a/b lies within /c/a, so the link is left out.
    if (error || !is_within(real_root, place.real) || is_within(place.real, parent.real)) return std::nullopt;
    return place;
}

// An unreadable folder at any depth throws out of the whole walk, so the caller gets either the
// full tree or an exception. courseware_tree_level instead shows such a folder as empty.
json templates_tree_level(const WalkPlace& place, const fs::path& real_root) {
    json nodes = json::array();
    for (const auto& entry : sorted_entries(place.folder)) {
        if (is_reserved_name(entry.name)) continue;
        // The resolved path is passed because the check compares it with the resolved root; the
        // path as reached could run through a link and seem to lie elsewhere.
        if (is_private_courseware_file(real_root, place.real / path_from_utf8(entry.name))) continue;
        if (entry.is_directory) {
            if (entry.name.front() == '.') continue;
            const auto child = enter_folder(place, entry, real_root);
            if (!child) continue;
            std::error_code error;
            const bool has_index = fs::exists(child->folder / "index.html", error);
            nodes.push_back({{"name", entry.name},
                             {"type", "dir"},
                             {"hasIndex", has_index},
                             {"children", templates_tree_level(*child, real_root)}});
        } else if (entry.is_regular && ends_with(entry.name, ".html")) {
            nodes.push_back({{"name", entry.name}, {"type", "html"}});
        }
    }
    return nodes;
}

// The nodes of one folder of "/api/tree"; `listing` is the folder's entries, already read.
json courseware_tree_level(const WalkPlace& place, const std::vector<Entry>& listing,
                           const std::string& prefix, const fs::path& real_root) {
    json nodes = json::array();
    for (const auto& entry : listing) {
        if (is_reserved_name(entry.name) || entry.name.front() == '.' || ends_with(entry.name, ".task.json"))
            continue;
        if (is_private_courseware_file(real_root, place.real / path_from_utf8(entry.name))) continue;
        // Paths are relative to the root and use "/": with prefix "a/" the entry "b" becomes
        // "a/b", and its children get the prefix "a/b/".
        const auto path = prefix + entry.name;
        if (entry.is_directory) {
            const auto child = enter_folder(place, entry, real_root);
            if (!child) continue;
            // A folder that cannot be read shows as an empty folder without an index page.
            std::vector<Entry> child_listing;
            try {
                child_listing = sorted_entries(child->folder);
            } catch (const fs::filesystem_error&) {
                child_listing.clear();
            }
            // The child's listing is read once and serves both this test and the recursion below,
            // which therefore does not read the folder again.
            const bool has_index = std::any_of(child_listing.begin(), child_listing.end(),
                                               [](const Entry& item) { return item.name == "index.html"; });
            json node = {{"type", "dir"},
                         {"name", entry.name},
                         {"path", path},
                         {"hasIndex", has_index},
                         {"children", courseware_tree_level(*child, child_listing, path + "/", real_root)}};
            if (has_index) {
                // The key is added only when a title was found, so a client must expect it to be
                // absent.
                if (auto title = page_title(child->folder / "index.html"); !title.empty())
                    node["indexTitle"] = std::move(title);
            }
            nodes.push_back(std::move(node));
        } else if (entry.is_regular && (ends_with(entry.name, ".html") || ends_with(entry.name, ".htm"))) {
            json node = {{"type", "html"}, {"name", entry.name}, {"path", path}};
            if (auto title = page_title(place.folder / path_from_utf8(entry.name)); !title.empty())
                node["title"] = std::move(title);
            nodes.push_back(std::move(node));
        }
    }
    return nodes;
}

Response failure(int status, std::string message) {
    return json_response({{"success", false}, {"message", std::move(message)}}, status);
}

// A missing parameter and an empty one look the same to the callers. The folder list accepts the
// empty text, while reading a page refuses it.
std::string query_text(const Request& request, std::string_view name) {
    return request.query_value(name).value_or("");
}

// The base name of an uploaded file: the text after its last "/" or "\", or nothing when that
// is empty, "." or "..", or could not name a file.
std::optional<std::string> safe_base_name(std::string_view client_name) {
    // Some clients send a whole path, with either kind of slash: "C:\docs\a.html" gives "a.html",
    // and "docs/" gives nothing because no text follows the slash.
    const auto slash = client_name.find_last_of("/\\");
    if (slash != std::string_view::npos) client_name.remove_prefix(slash + 1);
    if (client_name.empty() || client_name == "." || client_name == ".." ||
        client_name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return replace_invalid_utf8(client_name);
}

}  // namespace

// Throws when the root or a folder below it cannot be read; api_templates_tree turns that into a
// 500 reply.
json templates_tree(const fs::path& root) {
    const auto real_root = fs::canonical(root);
    return templates_tree_level(WalkPlace{root, real_root}, real_root);
}

// A root that is missing or unreadable gives an empty array instead of an exception. The root's
// listing is read here because courseware_tree_level expects its caller to have read the folder.
json courseware_tree(const fs::path& root) {
    std::error_code error;
    const auto real_root = fs::canonical(root, error);
    if (error) return json::array();
    std::vector<Entry> listing;
    try {
        listing = sorted_entries(root);
    } catch (const fs::filesystem_error&) {
        return json::array();
    }
    return courseware_tree_level(WalkPlace{root, real_root}, listing, "", real_root);
}

// Only `root` is resolved through links here; `target` is merely normalised as text. It must
// therefore already be spelled by its real path, or it appears to lie outside the root and counts
// as not private.
bool is_private_courseware_file(const fs::path& root, const fs::path& target) {
    // Asked for every file sent: the text rules most paths out before any path is built.
    static const auto roster_name = path_from_utf8(ROSTER_FILE_NAME).native();
    static const auto answer_key_name = path_from_utf8(ANSWER_KEY_FILE_NAME).native();
    static const auto conversations_name = path_from_utf8(LEGACY_CONVERSATIONS_FOLDER).native();
    const auto& text = target.native();
    // A cheap first filter that may let too much through, such as a longer name with the same
    // ending. The exact comparisons of whole path components below decide.
    const bool private_name = text.ends_with(roster_name) || text.ends_with(answer_key_name);
    if (!private_name && text.find(conversations_name) == fs::path::string_type::npos) return false;
    std::error_code error;
    auto real_root = fs::canonical(root, error);
    // A root that cannot be resolved is still compared by its text, so the check goes on without
    // it.
    if (error) real_root = root.lexically_normal();
    const auto relative = target.lexically_normal().lexically_relative(real_root);
    // A target outside the root is not this function's concern; keeping paths inside is the work
    // of resolve_courseware_path.
    if (relative.empty() || *relative.begin() == "..") return false;
    // The conversations' old folder and everything in it, at the top of the root.
    if (*relative.begin() == path_from_utf8(LEGACY_CONVERSATIONS_FOLDER)) return true;
    // Counts the components below the root, file name included: a file directly in a top folder
    // has depth 2, and one in a sub-folder of that has depth 3.
    const auto depth = std::distance(relative.begin(), relative.end());
    const auto name = target.filename();
    // A roster sits in its teacher's folder; a file of that name deeper down is the teacher's
    // to publish.
    if (name == path_from_utf8(ROSTER_FILE_NAME)) return depth == 2;
    // An answer key sits in a task folder, which a teacher may keep in sub-folders.
    return name == path_from_utf8(ANSWER_KEY_FILE_NAME) && depth >= 3;
}

std::optional<fs::path> resolve_courseware_path(const fs::path& root, std::string_view client_path) {
    std::string relative(client_path);
    // Backslashes become slashes before the containment check, so that a client's "a\..\b" is
    // split into components instead of being taken as one odd file name.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return contained_path(root, relative);
}

// Puts an uploaded file in place under its final name and returns the failure's text, or an empty
// text. A rename uses up `temporary`; the copy route leaves it where it was. An existing target is
// replaced.
std::string store_upload(const fs::path& temporary, const fs::path& target) {
    // Synced before the rename, so that after a power cut the final name does not stand for data
    // that never reached the disk.
    if (auto failure = sync_file(temporary); !failure.empty()) return failure;
    std::error_code error;
    fs::rename(temporary, target, error);
    // The rename itself is a change to the folder, so the folder is synced as well. A failure here
    // is reported although the target has already been replaced.
    if (!error) return sync_folder(target.parent_path());
    if (error != std::errc::cross_device_link)
        return "无法保存文件 " + path_to_utf8(target.filename()) + ": " + error.message();
    // Another file system: copy beside the target first, then rename into place.
    const auto staging =
        target.parent_path() / ("." + path_to_utf8(target.filename()) + "." + random_hex8() + ".tmp");
    // Copying straight onto the target would let readers see half a file. The staging name starts
    // with "." and ends in ".tmp", which keeps it out of the trees and the folder list while the
    // copy runs.
    fs::copy_file(temporary, staging, fs::copy_options::overwrite_existing, error);
    if (!error && !sync_file(staging).empty()) error = std::make_error_code(std::errc::io_error);
    if (!error) fs::rename(staging, target, error);
    if (error) {
        // A separate error code, so that the clean-up does not overwrite the failure reported
        // below.
        std::error_code ignored;
        fs::remove(staging, ignored);
        return "无法保存文件 " + path_to_utf8(target.filename()) + ": " + error.message();
    }
    return sync_folder(target.parent_path());
}

Response api_templates_tree(const Request& /*request*/, const fs::path& root) {
    try {
        return json_response(templates_tree(root));
    } catch (const std::exception& error) {
        return json_response({{"error", error.what()}}, 500);
    }
}

// An unreadable root reaches the client as an empty array, not as an error as in
// api_templates_tree.
Response api_tree(const Request& /*request*/, const fs::path& root) {
    return json_response(courseware_tree(root));
}

Response api_templates_list(const Request& request, const fs::path& root) {
    try {
        const auto requested = query_text(request, "path");
        const auto folder = resolve_courseware_path(root, requested);
        if (!folder) return failure(400, "路径越界");
        std::error_code error;
        if (!fs::is_directory(*folder, error) || is_private_courseware_file(root, *folder))
            return failure(404, "目录不存在");
        json items = json::array();
        for (const auto& entry : sorted_entries(*folder)) {
            if (entry.name.front() == '.' || is_reserved_name(entry.name)) continue;
            // Leaves out what is neither a folder nor a regular file, such as a dangling link or a
            // socket.
            if (!entry.is_directory && !entry.is_regular) continue;
            if (is_private_courseware_file(root, *folder / path_from_utf8(entry.name))) continue;
            // Built on the path as the client sent it, so that it can be sent back in the next
            // request: "a" and "b.html" give "a/b.html", and at the root the name stands alone.
            const auto path = requested.empty() ? entry.name : requested + "/" + entry.name;
            items.push_back(
                {{"name", entry.name}, {"path", path}, {"type", entry.is_directory ? "dir" : "file"}});
        }
        return json_response({{"success", true}, {"items", std::move(items)}});
    } catch (const std::exception& error) {
        return failure(500, error.what());
    }
}

// The largest page "/api/templates/read" reads into memory.
constexpr std::uintmax_t TEMPLATE_READ_LIMIT = 16ull * 1024 * 1024;

Response api_templates_read(const Request& request, const fs::path& root) {
    try {
        const auto requested = query_text(request, "path");
        if (requested.empty()) return failure(400, "路径不能为空");
        const auto file = resolve_courseware_path(root, requested);
        if (!file) return failure(400, "路径越界");
        std::error_code error;
        if (!fs::is_regular_file(*file, error) || is_private_courseware_file(root, *file))
            return failure(404, "文件不存在");
        if (!ends_with_ignoring_case(requested, ".html")) return failure(400, "只支持读取HTML文件");
        // The page is read whole and sent as JSON: a huge file would cost the server its memory.
        if (const auto size = fs::file_size(*file, error); !error && size > TEMPLATE_READ_LIMIT) {
            return failure(413, "文件过大（超过 16 MB），无法在线读取，请下载后查看: " + requested);
        }
        const auto bytes = read_file_text(*file);
        if (!bytes) return failure(500, "无法读取文件: " + requested);
        // The text goes out inside a JSON string, which must be UTF-8. The page is refused rather
        // than repaired, so the client does not get altered content.
        if (!is_valid_utf8(*bytes)) return failure(500, "文件不是有效的 UTF-8 文本: " + requested);
        std::string content;
        content.reserve(bytes->size());
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            const char c = (*bytes)[i];
            // Turns both "\r\n" and a lone "\r" into "\n": "a\r\nb\rc" becomes "a\nb\nc". The
            // bounds test covers a "\r" that is the last byte. The text never grows, so the
            // reserved size is enough.
            if (c == '\r') {
                content += '\n';
                if (i + 1 < bytes->size() && (*bytes)[i + 1] == '\n') ++i;
            } else {
                content += c;
            }
        }
        return json_response({{"success", true}, {"content", std::move(content)}});
    } catch (const std::exception& error) {
        return failure(500, error.what());
    }
}

// Sends a file of any type as an attachment, without the HTML and size limits of
// api_templates_read.
Response api_templates_download(const Request& request, const fs::path& root) {
    try {
        const auto file = resolve_courseware_path(root, query_text(request, "path"));
        if (!file) return failure(400, "路径越界");
        std::error_code error;
        if (!fs::is_regular_file(*file, error)) return failure(404, "文件不存在");
        // Secret names are tested here as well, because no file extension narrows down what can be
        // asked for. The reply matches that for a missing file, so it does not reveal that the
        // file exists.
        if (is_secret_file_name(path_to_utf8(file->filename())) || is_private_courseware_file(root, *file))
            return failure(404, "文件不存在");
        return send_file(request, *file, Disposition::attachment);
    } catch (const std::exception& error) {
        return failure(500, error.what());
    }
}

Response api_templates_upload(const Request& request, const fs::path& root) {
    try {
        const auto folder = resolve_courseware_path(root, request.form_value("path").value_or(""));
        if (!folder) return failure(400, "路径越界");
        // Makes missing parent folders too, and does nothing when the folder is already there. A
        // failure throws and becomes the 500 reply below.
        fs::create_directories(*folder);
        const auto parts = request.files_named("files");
        if (parts.empty()) return failure(400, "未选择文件");
        json stored = json::array();
        for (const auto* part : parts) {
            // Browsers send a part with an empty file name when a file field was left blank.
            if (part->filename.empty()) continue;
            const auto name = safe_base_name(part->filename);
            // A part without a usable name is skipped, not refused; the client can tell from the
            // names and the count in the reply.
            if (!name) continue;
            // The first failure ends the request, and files stored before it stay in place.
            if (auto problem = store_upload(part->temp_path, *folder / path_from_utf8(*name));
                !problem.empty()) {
                return failure(500, problem);
            }
            stored.push_back(*name);
        }
        // Taken before `stored` is moved into the reply, after which its size could no longer be
        // relied on.
        const auto count = stored.size();
        return json_response({{"success", true},
                              {"message", "成功上传 " + std::to_string(count) + " 个文件"},
                              {"files", std::move(stored)}});
    } catch (const std::exception& error) {
        return failure(500, error.what());
    }
}

}  // namespace tavrin::server
