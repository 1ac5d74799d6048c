/*
 * Gives courseware pages four-digit short addresses and redirects visitors from them.
 * api_join_link checks the page named in a JSON body, reduces it to a path relative to the root
 * and asks code_for for its number; serve_join_link looks a number up with page_of and redirects.
 * Both routes share one JoinLinks, whose map is guarded by a mutex. When a file is set, the map is
 * loaded from it at construction and written back with each new number.
 */
#include "server/join_links.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "server/courseware_browsing.h"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Numbers 1000 to 9999: four digits a student reads and types without a leading zero.
constexpr int FIRST_CODE = 1000;
constexpr int CODE_COUNT = 9000;

int random_below(int bound) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("随机数生成失败");
    const auto value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                       (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    // The bound must be positive; the result lies in 0 to bound - 1. Bytes 00 00 27 10 (hex) make
    // 10000, which for a bound of 9000 gives 1000 and so the code "2000".
    return static_cast<int>(value % static_cast<std::uint32_t>(bound));
}

Response failure(int status, std::string_view message) {
    return json_response({{"success", false}, {"message", message}}, status);
}

bool is_page_name(const fs::path& path) {
    const auto extension = ascii_lower(path_to_utf8(path.extension()));
    return extension == ".html" || extension == ".htm";
}

}  // namespace

bool is_join_code(std::string_view text) {
    return text.size() == 4 && text.front() != '0' &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

JoinLinks::JoinLinks(fs::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    const auto text = read_file_text(file_);
    if (!text) return;
    const auto list = parse_json_input(*text);
    // Text that is not a JSON object leaves the list empty; below, an entry with a malformed code
    // or an empty page is skipped while the rest load.
    if (!list.is_object()) return;
    for (const auto& [code, page] : list.items()) {
        if (is_join_code(code) && page.is_string() && !page.get<std::string>().empty())
            pages_.emplace(code, page.get<std::string>());
    }
}

std::string JoinLinks::code_for(const std::string& page) {
    const std::lock_guard lock(mutex_);
    // The map is keyed by code, so a known page is found by walking it. The lock spans search,
    // draw and save, so two callers asking for one page at once get the same number.
    for (const auto& [code, known] : pages_) {
        if (known == page) return code;
    }
    // Also guarantees that the loop below ends: with at least one number free, stepping by one
    // must reach it.
    if (pages_.size() >= static_cast<std::size_t>(CODE_COUNT)) throw std::runtime_error("短地址已用完");
    // A random free number: drawn, and counted on from there when taken.
    auto number = random_below(CODE_COUNT);
    auto code = std::to_string(FIRST_CODE + number);
    while (pages_.contains(code)) {
        // Wraps within the range: after 8999, code "9999", comes 0, code "1000".
        number = (number + 1) % CODE_COUNT;
        code = std::to_string(FIRST_CODE + number);
    }
    pages_.emplace(code, page);
    if (file_.empty()) return code;
    json list = json::object();
    for (const auto& [known_code, known_page] : pages_) list[known_code] = known_page;
    // The whole list is written while the lock is still held, so an older list cannot overwrite a
    // newer one. An empty result means success.
    const auto saved = write_file_atomically(file_, list.dump(2, ' ', false, json::error_handler_t::replace));
    if (!saved.empty()) {
        // Takes the number back; otherwise the next call for this page would return a code that
        // was never saved and would be lost on a restart.
        pages_.erase(code);
        throw std::runtime_error("无法保存短地址: " + saved);
    }
    return code;
}

std::optional<std::string> JoinLinks::page_of(std::string_view code) const {
    const std::lock_guard lock(mutex_);
    const auto found = pages_.find(code);
    if (found == pages_.end()) return std::nullopt;
    return found->second;
}

Response serve_join_link(const Request& request, const JoinLinks& links) {
    const auto found = request.path_params.find("filename");
    const std::string code = found == request.path_params.end() ? "" : found->second;
    const auto page = is_join_code(code) ? links.page_of(code) : std::nullopt;
    if (!page) return text_response("短地址不存在: /j/" + code + "，请核对老师给出的号码", 404);
    auto response =
        redirect_response(percent_encode_path("/" + std::string(COURSEWARE_DIR_NAME) + "/" + *page));
    // A number may later lead elsewhere only if the list is lost; never keep the answer.
    response.set_header("Cache-Control", "no-store");
    return response;
}

Response api_join_link(const Request& request, const fs::path& root, JoinLinks& links) {
    try {
        const auto body = parse_json_input(request.body);
        if (body.is_discarded() || !body.is_object()) return failure(400, "无效的 JSON 数据");
        const auto page_value = body.find("page");
        if (page_value == body.end() || !page_value->is_string() || page_value->get<std::string>().empty())
            return failure(400, "缺少页面路径");
        // Only a published page of the courseware gets a number: a short address never leads
        // out of it, nor to a file the courseware routes keep to the teacher.
        const auto target = resolve_courseware_path(root, page_value->get<std::string>());
        if (!target) return failure(400, "路径越界");
        std::error_code error;
        if (!fs::is_regular_file(*target, error) || !is_page_name(*target) ||
            is_private_courseware_file(root, *target))
            return failure(404, "页面不存在");
        // Root "/srv/t" and target "/srv/t/a/b.html" give "a/b.html", so the stored page does not
        // depend on where the root lies. An empty result or one that climbs out with ".." is
        // refused.
        const auto relative = target->lexically_relative(fs::weakly_canonical(root, error));
        if (relative.empty() || *relative.begin() == "..") return failure(400, "路径越界");
        const auto generic = relative.generic_u8string();
        const auto code = links.code_for(std::string(generic.begin(), generic.end()));
        return json_response(
            {{"success", true}, {"code", code}, {"path", std::string(JOIN_PATH_PREFIX) + code}});
    } catch (const std::exception& error) {
        return failure(500, "服务器错误: " + std::string(error.what()));
    }
}

void register_join_routes(Router& router, const RouteContext& context) {
    // Both handlers capture this shared pointer, so a number given by the POST route is known to
    // the GET route at once, and the list lives as long as either handler.
    auto links = context.join_links ? context.join_links : std::make_shared<JoinLinks>();
    const auto root = context.templates_dir;
    router.get("/j/<filename>", [links](const Request& request) { return serve_join_link(request, *links); });
    router.post(
        "/api/join-links",
        [root, links](const Request& request) { return api_join_link(request, root, *links); },
        Envelope::success_message);
}

}  // namespace tavrin::server
