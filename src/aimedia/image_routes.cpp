// POST "/api/images/edit" (an uploaded picture reworked by the image service) and GET
// "/generated/<filename>" (the edit results that came back as base64).
#include <stdexcept>
#include <variant>

#include "ai/deviv_api_client.h"
#include "ai/generated_files.h"
#include "aimedia/provider_call.h"
#include "aimedia/routes.h"
#include "app/config.h"
#include "app/file_util.h"
#include "app/paths.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "server/file_sending.h"

namespace tavrin::aimedia {
namespace {

// The last path component of an uploaded name; nothing for an empty name, "." or "..".
std::optional<std::string> safe_base_name(std::string_view name) {
    // Both separators count, whatever system the browser runs on: "C:\pics\a.png" and "x/a.png"
    // both give "a.png". A name that ends in a separator leaves nothing and is refused.
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

// Splits "photo.png" into "photo" and ".png" (a leading dot belongs to the stem).
std::pair<std::string, std::string> split_extension(const std::string& name) {
    // Only the last dot splits: "a.tar.gz" gives "a.tar" and ".gz", while ".png" stays whole with
    // an empty extension.
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// The picture types a picture edit takes; anything else (a page, a script, an SVG with script
// inside) would be stored where the server publishes it.
bool is_picture_name(const std::string& name) {
    // The last dot decides, so "photo.png.html" is refused and "Photo.JPG" passes. A bare ".png"
    // passes too; split_extension then makes it the stem, and the stored name still ends in
    // ".png".
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    const auto extension = ascii_lower(name.substr(dot + 1));
    return extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "gif" ||
           extension == "webp" || extension == "bmp";
}

// Turns the failure text of a claim into an exception, which the catch in api_images_edit makes a
// 500 reply.
std::filesystem::path claimed_or_throw(std::variant<std::filesystem::path, std::string> claimed) {
    if (auto* failure = std::get_if<std::string>(&claimed)) throw std::runtime_error(*failure);
    return std::get<std::filesystem::path>(claimed);
}

}  // namespace

// Checks the form, stores a copy of the picture, sends that copy to the image service and answers
// with a link. The checks come before the copy, so a request they refuse leaves no file in the
// uploads folder. Only the first "image" file is used.
server::Response api_images_edit(const server::Request& request, const server::RouteContext& context,
                                 const MediaRouteOptions& options) {
    try {
        const auto images = request.files_named("image");
        if (images.empty()) return failure_reply("未上传图片文件", 400);
        const auto& upload = *images.front();
        const std::string prompt = request.form_value("prompt").value_or("");
        const std::string size = request.form_value("size").value_or("1024x1024");
        if (prompt.empty()) return failure_reply("修改描述不能为空", 400);
        const auto name = safe_base_name(upload.filename);
        if (!name) return failure_reply("图片文件名无效", 400);
        if (!is_picture_name(*name))
            return failure_reply("只支持图片文件（png、jpg、jpeg、gif、webp、bmp）", 400);

        const std::string timestamp = name_timestamp(std::chrono::system_clock::now());
        const auto [stem, extension] = split_extension(*name);
        const auto source = claimed_or_throw(ai::claim_new_file(
            server::web_uploads_dir(context), "edit_src_" + timestamp + "_" + stem, extension));
        // Without overwrite_existing the copy would fail if a file already stands at the claimed
        // path. This overload throws on failure, which ends in the catch below.
        std::filesystem::copy_file(upload.temp_path, source,
                                   std::filesystem::copy_options::overwrite_existing);

        const auto settings = current_settings();
        ai::HttpTransfer transfer;
        transfer.method = ai::HttpMethod::post;
        transfer.url = settings.image.base_url + "/images/edits";
        transfer.headers = {"Authorization: Bearer " + settings.image.api_key};
        // The picture part names a file to send, the others carry their value as text. The service
        // is told the uploaded base name, not the longer stored one.
        transfer.multipart = {
            {"image", "", source, *name, upload.content_type.empty() ? "image/png" : upload.content_type},
            {"prompt", prompt, {}, "", ""},
            {"n", "1", {}, "", ""},
            {"size", size, {}, "", ""},
        };
        transfer.timeout_seconds = options.image_edit_timeout_seconds;
        const auto result = ai::perform_transfer(transfer);
        const auto timeout = options.image_edit_timeout_seconds;
        if (!result.ok()) return failure_reply(provider_failure_text(result, timeout, result.error), 500);
        if (result.status != 200) {
            // Secrets are masked before the cut to 300 bytes; cutting first could leave part of a
            // secret that the mask no longer recognizes.
            const auto detail = "API错误 " + std::to_string(result.status) + ": " +
                                ai::utf8_prefix(mask_secrets(result.body), 300);
            return failure_reply(provider_failure_text(result, timeout, detail), 500);
        }
        const auto reply = ai::safe_json_response(result.body);
        if (reply.is_null() || (reply.is_object() && reply.empty()))
            return failure_reply("API响应解析失败", 500);
        // Points into `reply`, which must stay alive and unchanged while it is used. It stays null
        // for any other shape of reply, which then ends in the "no picture data" answer.
        const nlohmann::json* first = nullptr;
        if (reply.is_object()) {
            const auto data = reply.find("data");
            if (data != reply.end() && data->is_array() && !data->empty() && data->front().is_object()) {
                first = &data->front();
            }
        }
        // Gives "" for a missing entry, a missing key and a value that is not text, so one
        // emptiness test covers them all.
        const auto text_member = [first](const char* key) -> std::string {
            if (!first) return "";
            const auto found = first->find(key);
            return found != first->end() && found->is_string() ? found->get<std::string>() : "";
        };
        // A link wins over embedded data and is passed to the page once checked; the picture
        // itself is not fetched or stored here.
        if (const auto url = text_member("url"); !url.empty()) {
            if (!is_safe_provider_link(url, LinkKind::picture)) return failure_reply(std::string(UNSAFE_LINK_TEXT), 502);
            return server::json_response({{"success", true}, {"url", url}});
        }
        const auto encoded = text_member("b64_json");
        if (encoded.empty()) return failure_reply("响应中无图片数据", 500);
        // Decoding comes before the claim, so bad Base64 leaves no file behind.
        const auto bytes = base64_decode(encoded);
        if (!bytes) return failure_reply("图片数据不是有效的Base64", 500);
        const auto target = claimed_or_throw(
            ai::claim_new_file(context.templates_dir / "image", "edit_" + timestamp, ".png"));
        if (const auto failure = write_file_atomically(target, *bytes); !failure.empty()) {
            std::error_code ignored;
            // Removes whatever the claim or the failed write left under this name, so that no
            // broken picture can be served; the write's failure is what gets reported.
            std::filesystem::remove(target, ignored);
            return failure_reply(failure, 500);
        }
        // Only the file name goes into the link; serve_generated looks it up in the same "image"
        // folder, so the two places must change together.
        return server::json_response(
            {{"success", true}, {"url", "/generated/" + path_to_utf8(target.filename())}});
    } catch (const std::exception& error) {
        return failure_reply(error.what(), 500);
    }
}

server::Response serve_generated(const server::Request& request, const server::RouteContext& context) {
    // The opened folder is a temporary that lives until the end of this full expression, so the
    // reference stays valid throughout the call.
    return serve_generated(request, *open_root_folder(context.templates_dir / "image"));
}

server::Response serve_generated(const server::Request& request, const RootFolder& images) {
    const auto found = request.path_params.find("filename");
    const std::string name = found == request.path_params.end() ? "" : found->second;
    // An empty name or one with a backslash is turned away before the lookup. A folder gets the
    // same 404 as a missing file.
    const auto file = name.empty() || name.find('\\') != std::string::npos ? std::nullopt : images.find(name);
    if (!file || file->kind != EntryKind::regular_file) {
        return server::html_response("<!doctype html>\n<title>404 Not Found</title>\n<h1>Not Found</h1>\n",
                                     404);
    }
    return server::send_file(request, *file);
}

}  // namespace tavrin::aimedia
