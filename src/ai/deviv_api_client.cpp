/*
 * Builds the JSON requests for chat, image and video calls, sends them through the HTTP transfer
 * layer and turns the replies into result values. Chat calls go from chat_request to chat_transfer
 * and then either to a whole reply or to the stream parser; video work is started once and then
 * queried by task id. A client either keeps the address, key and models it was built with or, when
 * follows_settings_ is set, reads them anew for each call. Image and video calls take their
 * address and key from the current settings in both cases. The request methods catch standard
 * exceptions and report them in their results.
 */
#include "ai/deviv_api_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "ai/document_text.h"
#include "ai/json_text.h"
#include "app/config.h"
#include "app/console.h"
#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "base/base64.h"
#include "base/percent_coding.h"
#include "base/utf8.h"

namespace tavrin::ai {
namespace {

// Sent as max_tokens in each chat body, whichever model is chosen.
constexpr int CHAT_MAX_TOKENS = 65536;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which the
// bytes of a non-ASCII extension can be where char is signed.
std::string lower_extension(const std::filesystem::path& path) {
    auto extension = path_to_utf8(path.extension());
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Gives compact JSON on one line. Invalid UTF-8, which a prompt or a document may hold, is
// replaced; with the default handler dump would throw and the whole request would be lost.
std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> service_headers(const std::string& api_key) {
    return {"Authorization: Bearer " + api_key, "Content-Type: application/json"};
}

// One piece of the content array: JSON text ready to be written, or a picture whose base64
// is read from disk while the body is written.
struct ContentPiece {
    // Filled for a text piece only; the path, type and size below belong to a picture. The size
    // serves just to estimate the body's length, so a file that changes afterwards is still read
    // to its end.
    std::string json_text;
    std::filesystem::path image_path;
    std::string mime_type;
    std::uintmax_t image_size = 0;
    bool is_image = false;
};

std::string system_error_text(const std::filesystem::path& path) {
    return "无法读取文件 " + path_to_utf8(path) + ": " + std::strerror(errno);
}

// Appends {"type":"image_url","image_url":{"url":"data:…;base64,…"}} reading the file in
// slices. On a read failure the body is cut back and the failure's text returned.
std::string append_image_part(std::string& body, const ContentPiece& piece) {
    const std::size_t start = body.size();
    std::ifstream in(piece.image_path, std::ios::binary);
    if (!in) return system_error_text(piece.image_path);
    body += R"({"type":"image_url","image_url":{"url":"data:)";
    body += piece.mime_type;
    body += ";base64,";
    // The slice must be a multiple of 3, because base64 turns 3 bytes into 4 characters. 196608
    // bytes give exactly 262144 characters without padding, so the encoded slices can be joined;
    // any other size would put "=" in the middle of the data.
    constexpr std::size_t SLICE = 3 * 64 * 1024;
    std::string buffer(SLICE, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(SLICE));
        const auto count = static_cast<std::size_t>(in.gcount());
        if (count == 0) break;
        base64_append(body, std::string_view(buffer.data(), count));
        // A short read means that the end of the file was reached, or that reading failed, which
        // the check below tells apart.
        if (count < SLICE) break;
    }
    // Reaching the end of the file sets eof and fail but not bad, so only a real read error gets
    // here. The half-written part is then removed from the body.
    if (in.bad()) {
        body.resize(start);
        return system_error_text(piece.image_path);
    }
    body += "\"}}";
    return "";
}

}  // namespace

// Decides by the extension alone, ignoring case; the content is not looked at. "a.PNG" is an
// image, while a name without an extension is a document.
AttachmentType attachment_type_for(const std::filesystem::path& path) {
    static const std::vector<std::string> IMAGE_EXTENSIONS{".png", ".jpg",  ".jpeg", ".gif",
                                                           ".bmp", ".webp", ".svg"};
    const auto extension = lower_extension(path);
    return std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), extension) != IMAGE_EXTENSIONS.end()
               ? AttachmentType::image
               : AttachmentType::document;
}

Attachment attachment_for(const std::filesystem::path& path) {
    return Attachment{path, path_to_utf8(path.filename()), attachment_type_for(path)};
}

// The extension becomes the subtype: "a.PNG" gives image/png, and "a.jpg" gives image/jpeg because
// "jpg" is not a registered subtype. A path without an extension also falls back to image/jpeg.
std::string image_mime_type(const std::filesystem::path& path) {
    auto extension = lower_extension(path);
    if (!extension.empty()) extension.erase(0, 1);
    if (extension.empty() || extension == "jpg") extension = "jpeg";
    return "image/" + extension;
}

// chat() returns a failure in the same string as an answer, so callers recognise one by how it
// begins. The prefixes must stay equal, including the colon and space, to those used for chat
// failures here and in the stream code. An image error such as "API错误 500: ..." does not match,
// since it has no colon after the first word.
bool is_chat_failure_text(std::string_view answer) {
    return answer.starts_with("API错误: ") || answer.starts_with("请求失败: ") || answer == "API响应解析失败";
}

// Gives JSON null for a body that is nested too deeply or cannot be parsed, after writing the
// reason to the console. A body that is literally null gives the same value, so callers handle
// both alike.
nlohmann::json safe_json_response(std::string_view body) {
    // The depth is checked on the raw text, before a value is built from it.
    if (!json_depth_within(body)) {
        console_line("JSON解析失败: 嵌套层数超过 " + std::to_string(MAX_JSON_DEPTH));
        return nullptr;
    }
    try {
        return nlohmann::json::parse(body);
    } catch (const std::exception& error) {
        console_line(std::string("JSON解析失败: ") + error.what());
        return nullptr;
    }
}

// Without attachments the content is a plain JSON string; with them it is an array that begins
// with the prompt. An attachment that cannot be read is logged and left out, and the request goes
// on with the others.
ChatRequestBody build_chat_request_body(std::string_view prompt, const std::vector<Attachment>& attachments,
                                        std::string_view model, std::string_view vision_model,
                                        AnswerDelivery delivery) {
    ChatRequestBody request;
    // The result already includes its quotes and escapes, so it can be placed into the JSON text
    // as it is.
    const std::string prompt_json = dump_json(std::string(prompt));
    std::string content;  // the "content" member's JSON text, when it is a plain string
    std::vector<ContentPiece> pieces;
    if (attachments.empty()) {
        content = prompt_json;
    } else {
        pieces.push_back({R"({"type":"text","text":)" + prompt_json + "}", {}, {}, 0, false});
        for (const auto& attachment : attachments) {
            if (attachment.type == AttachmentType::image) {
                // Set before the file is probed, so a request whose only picture turns out to be
                // unreadable still uses the vision model.
                request.uses_vision = true;
                std::error_code error;
                const auto size = std::filesystem::file_size(attachment.path, error);
                std::ifstream probe(attachment.path, std::ios::binary);
                // A failed size query has its own error code; errno is consulted only when the
                // size was found but the file would not open.
                if (error || !probe) {
                    console_line("读取图片失败: 无法读取文件 " + path_to_utf8(attachment.path) + ": " +
                                 (error ? error.message() : std::string(std::strerror(errno))));
                    continue;
                }
                pieces.push_back({"", attachment.path, image_mime_type(attachment.path), size, true});
                continue;
            }
            // Caught for each document separately, so that one that cannot be extracted does not
            // lose the prompt and the other attachments.
            try {
                const std::string text = extract_document_text(attachment.path);
                if (text.empty()) continue;
                const std::string part_text =
                    "\n\n【文档附件: " + path_to_utf8(attachment.path.filename()) + "】\n" + text;
                pieces.push_back(
                    {R"({"type":"text","text":)" + dump_json(part_text) + "}", {}, {}, 0, false});
            } catch (const std::exception& error) {
                console_line(std::string("读取文档失败: ") + error.what());
            }
        }
    }
    // A model passed by the caller applies only while no image is attached; with one, vision_model
    // takes its place.
    request.model = request.uses_vision ? std::string(vision_model) : std::string(model);

    // The head leaves the message object and the messages array open, and the tail closes both.
    // Whatever is written between them has to be one complete JSON value.
    const std::string head =
        R"({"model":)" + dump_json(request.model) + R"(,"messages":[{"role":"user","content":)";
    const std::string tail = R"(}],"max_tokens":)" + std::to_string(CHAT_MAX_TOKENS) +
                             (delivery == AnswerDelivery::streamed ? R"(,"stream":true})" : "}");
    // The two extra bytes are the brackets around the content array.
    std::size_t estimate = head.size() + tail.size() + content.size() + 2;
    for (const auto& piece : pieces) {
        // Base64 needs 4 characters for every 3 bytes begun: a picture of 100 bytes takes 4 * 34 =
        // 136. The 64 covers the 56 characters of JSON and data-URL text around it. An estimate
        // that is too low costs only a reallocation.
        estimate += piece.is_image ? 4 * ((piece.image_size + 2) / 3) + piece.mime_type.size() + 64
                                   : piece.json_text.size();
        estimate += 1;
    }
    std::string& body = request.body;
    body.reserve(estimate);
    body += head;
    if (attachments.empty()) {
        body += content;
    } else {
        body += '[';
        bool first = true;
        for (const auto& piece : pieces) {
            // Remembered before the comma is written, so that dropping a failed picture also
            // removes its comma.
            const std::size_t before = body.size();
            if (!first) body += ',';
            if (piece.is_image) {
                const auto failure = append_image_part(body, piece);
                if (!failure.empty()) {
                    body.resize(before);
                    console_line("读取图片失败: " + failure);
                    continue;
                }
            } else {
                body += piece.json_text;
            }
            // Reached only when a piece was really written. If the first piece fails, the next one
            // still starts without a comma.
            first = false;
        }
        body += ']';
    }
    body += tail;
    return request;
}

// Takes a snapshot of the settings for a client that does not follow them. A given base_url wins
// over the configured one; it is used for chat only, as image and video calls read their own
// addresses.
DevivAPIClient::DevivAPIClient(std::string api_key, std::optional<std::string> base_url,
                               ClientTimeouts timeouts)
    : api_key_(std::move(api_key)), timeouts_(timeouts) {
    const auto settings = current_settings();
    base_url_ = base_url ? *base_url : settings.base_url;
    // Uses the member, because the api_key parameter has been moved from by now.
    headers_ = service_headers(api_key_);
    text_model_ = settings.text.model;
    image_model_ = settings.image.model;
    video_model_ = settings.video.model;
}

// The snapshot made by the constructor is still present in this client, but the flag makes the
// methods pass it over and read the current settings on each call.
DevivAPIClient DevivAPIClient::following_settings(ClientTimeouts timeouts) {
    DevivAPIClient client(current_settings().api_key, std::nullopt, timeouts);
    client.follows_settings_ = true;
    return client;
}

std::string DevivAPIClient::base_url() const {
    return follows_settings_ ? current_settings().base_url : base_url_;
}

std::string DevivAPIClient::default_model() const {
    return follows_settings_ ? current_settings().text.model : text_model_;
}

// Returns the answer, the failure text or an empty string alike; is_chat_failure_text tells a
// failure from an answer. chat_outcome keeps the two apart.
std::string DevivAPIClient::chat(std::string_view prompt, const std::vector<Attachment>& attachments,
                                 const std::optional<std::string>& model) const {
    return chat_outcome(prompt, attachments, model).text;
}

HttpTransfer DevivAPIClient::chat_transfer(const ChatRequestBody& request) const {
    HttpTransfer transfer;
    transfer.method = HttpMethod::post;
    if (follows_settings_) {
        // Read once, so that the address and the key come from the same state of the settings even
        // if they change during the call. The key is then not sent to an address it was not
        // configured with.
        const auto settings = current_settings();
        transfer.url = settings.base_url + "/chat/completions";
        transfer.headers = service_headers(settings.api_key);
    } else {
        transfer.url = base_url_ + "/chat/completions";
        transfer.headers = headers_;
    }
    transfer.body = request.body;
    transfer.timeout_seconds = timeouts_.chat;
    return transfer;
}

// The vision model has no copy in the client, so the settings are read here even when the client
// does not follow them. The chosen text model is bound by reference to the local settings or to
// the member, and both outlive the call below.
ChatRequestBody DevivAPIClient::chat_request(std::string_view prompt,
                                             const std::vector<Attachment>& attachments,
                                             const std::optional<std::string>& model,
                                             AnswerDelivery delivery) const {
    const auto settings = current_settings();
    const auto& text_model = follows_settings_ ? settings.text.model : text_model_;
    return build_chat_request_body(prompt, attachments, model ? *model : text_model, settings.vision.model,
                                   delivery);
}

// Runs an unstreamed chat call. Transport failures, a status other than 200 and exceptions each
// become a failed outcome; an exception carries the default problem, other.
ChatOutcome DevivAPIClient::chat_outcome(std::string_view prompt, const std::vector<Attachment>& attachments,
                                         const std::optional<std::string>& model) const {
    try {
        const auto request = chat_request(prompt, attachments, model, AnswerDelivery::whole);
        const auto result = perform_transfer(chat_transfer(request));
        if (!result.ok())
            return failed_chat_outcome("请求失败: " + result.error, classify_provider_result(result));
        if (result.status != 200) {
            return failed_chat_outcome("API错误: " + std::to_string(result.status) + " - " +
                                           utf8_prefix(mask_secrets(result.body), 200),
                                       problem_for_status(result.status));
        }
        return chat_reply_outcome(result.body);
    } catch (const std::exception& error) {
        return failed_chat_outcome(std::string("请求失败: ") + error.what());
    }
}

// Differs from chat_outcome in asking for a streamed answer. perform_chat_stream deals with
// transport failures and statuses itself, so the catch is for exceptions, such as one thrown while
// the body is built.
ChatOutcome DevivAPIClient::chat_stream(std::string_view prompt, const std::vector<Attachment>& attachments,
                                        const std::optional<std::string>& model, const PieceHandler& on_piece,
                                        const CancelCheck& cancelled) const {
    try {
        const auto request = chat_request(prompt, attachments, model, AnswerDelivery::streamed);
        return perform_chat_stream(chat_transfer(request), on_piece, cancelled);
    } catch (const std::exception& error) {
        return failed_chat_outcome(std::string("请求失败: ") + error.what());
    }
}

// Gives either an image reference or an error text. The reference is a URL or base64 data, and
// save_image_from_url takes both forms.
ImageResult DevivAPIClient::generate_image(std::string_view prompt, std::string_view size,
                                           const std::optional<std::string>& model) const {
    ImageResult outcome;
    try {
        const auto settings = current_settings();
        const std::string chosen_model =
            model ? *model : (follows_settings_ ? settings.image.model : image_model_);
        const std::string url = settings.image.base_url + "/images/generations";
        // The ordered type writes the members in the order they are set here; the plain json type
        // would sort them by name.
        nlohmann::ordered_json payload;
        payload["model"] = chosen_model;
        payload["prompt"] = std::string(prompt);
        payload["n"] = 1;
        payload["size"] = std::string(size);
        const std::string body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        console_line("[DEBUG] 图片生成请求: url=" + url + ", model=" + chosen_model +
                     ", size=" + std::string(size));
        console_line("[DEBUG] prompt长度: " + std::to_string(count_characters(prompt)) + " 字符");

        HttpTransfer transfer;
        transfer.method = HttpMethod::post;
        transfer.url = url;
        transfer.headers = service_headers(settings.image.api_key);
        transfer.body = body;
        transfer.timeout_seconds = timeouts_.image;
        const auto result = perform_transfer(transfer);
        outcome.problem = classify_provider_result(result);
        // Time-out and connection failures get their own wording and have to be tested before the
        // general check, which covers them too.
        if (result.failure == TransferFailure::timeout) {
            outcome.error = "请求超时（" + std::to_string(timeouts_.image) + "秒），请稍后重试";
            return outcome;
        }
        if (result.failure == TransferFailure::connection) {
            outcome.error = "网络连接失败，请检查网络";
            return outcome;
        }
        if (!result.ok()) {
            console_line("[ERROR] 图片生成失败: " + result.error);
            outcome.error = "请求异常: " + result.error;
            return outcome;
        }
        console_line("[DEBUG] 响应状态码: " + std::to_string(result.status));
        if (result.status != 200) {
            const auto text = "API错误 " + std::to_string(result.status) + ": " +
                              utf8_prefix(mask_secrets(result.body), 300);
            console_line("[ERROR] " + text);
            outcome.error = text;
            return outcome;
        }
        const auto reply = safe_json_response(result.body);
        if (is_empty_value(reply)) {
            outcome.error = "API响应解析失败";
            return outcome;
        }
        // Points into reply, which therefore has to stay alive and unchanged while the pointer is
        // used.
        const nlohmann::json* data = nullptr;
        if (reply.is_object()) {
            const auto found = reply.find("data");
            if (found != reply.end() && found->is_array() && !found->empty()) data = &*found;
        }
        if (!data) {
            // The body is parsed a second time with an ordered type, so that the error text shows
            // the members in the order the provider sent them.
            const auto ordered = parse_ordered_json_input(result.body);
            outcome.error = "响应中无图片数据: " + utf8_prefix(python_style_json(ordered), 200);
            return outcome;
        }
        const auto& first = data->front();
        // A URL is preferred; base64 data is used only when the URL is missing, empty or not a
        // string. An entry that is not an object ends in the error below.
        for (const char* key : {"url", "b64_json"}) {
            if (!first.is_object()) break;
            const auto found = first.find(key);
            if (found != first.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
                outcome.image = found->get<std::string>();
                return outcome;
            }
        }
        outcome.error = "响应中图片URL为空";
        return outcome;
    } catch (const std::exception& error) {
        console_line(std::string("[ERROR] 图片生成失败: ") + error.what());
        // An exception must not leave an image beside the error.
        outcome.image.reset();
        outcome.error = std::string("请求异常: ") + error.what();
        return outcome;
    }
}

// Creates a video task and gives its id, or an error text with the kind of problem. The id is what
// query_video_task needs later. seconds is sent as a JSON string, not as a number.
VideoTaskStart DevivAPIClient::start_video_task(std::string_view prompt, std::string_view seconds,
                                                std::string_view size,
                                                const std::optional<std::string>& model) const {
    VideoTaskStart start;
    try {
        const auto settings = current_settings();
        nlohmann::ordered_json payload;
        payload["model"] = model ? *model : (follows_settings_ ? settings.video.model : video_model_);
        payload["prompt"] = std::string(prompt);
        payload["size"] = std::string(size);
        payload["seconds"] = std::string(seconds);
        const std::string body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        HttpTransfer transfer;
        transfer.method = HttpMethod::post;
        transfer.url = settings.video.base_url + "/videos";
        transfer.headers = service_headers(settings.video.api_key);
        transfer.body = body;
        transfer.timeout_seconds = timeouts_.video_create;
        const auto result = perform_transfer(transfer);
        start.problem = classify_provider_result(result);
        if (!result.ok()) {
            console_line("视频任务创建失败: " + result.error);
            start.error = "请求失败: " + result.error;
            return start;
        }
        if (result.status != 200) {
            const auto detail =
                std::to_string(result.status) + " - " + utf8_prefix(mask_secrets(result.body), 200);
            console_line("视频任务创建错误: " + detail);
            start.error = "API错误: " + detail;
            return start;
        }
        // From here on the transfer itself has succeeded, but the reply may still be unusable. The
        // problem stays at other for each early return and is cleared only once an id is found.
        start.problem = ProviderProblem::other;
        const auto reply = safe_json_response(result.body);
        if (!reply.is_object() || reply.empty()) {
            start.error = "API响应解析失败";
            return start;
        }
        const auto id = reply.find("id");
        if (id == reply.end() || id->is_null()) {
            start.error = "未获取到任务ID";
            return start;
        }
        start.problem = ProviderProblem::none;
        // An id that is not text is kept as its JSON form, so the number 42 becomes "42".
        start.id = id->is_string() ? id->get<std::string>() : dump_json(*id);
        return start;
    } catch (const std::exception& error) {
        console_line(std::string("视频任务创建失败: ") + error.what());
        start.error = error.what();
        start.problem = ProviderProblem::other;
        return start;
    }
}

// Asks once for the state of a task and returns the whole reply for the caller to interpret. Any
// JSON value other than null is accepted as the task, so the caller must check its shape.
VideoTaskQuery DevivAPIClient::query_video_task(std::string_view task_id) const {
    VideoTaskQuery query;
    try {
        const auto settings = current_settings();
        HttpTransfer transfer;
        transfer.method = HttpMethod::get;
        // The id becomes part of the URL path, where characters such as "/" or "?" would otherwise
        // change which address is asked.
        transfer.url = settings.video.base_url + "/videos/" + percent_encode(task_id);
        transfer.headers = service_headers(settings.video.api_key);
        transfer.timeout_seconds = timeouts_.video_poll;
        const auto result = perform_transfer(transfer);
        query.problem = classify_provider_result(result);
        if (!result.ok()) {
            console_line("轮询视频任务失败: " + result.error);
            query.error = "请求失败: " + result.error;
            return query;
        }
        if (result.status != 200) {
            query.error = "查询失败: " + std::to_string(result.status) + " - " +
                          utf8_prefix(mask_secrets(result.body), 100);
            return query;
        }
        // Not const, so that it can be moved into the result below instead of copied.
        auto reply = safe_json_response(result.body);
        if (reply.is_null()) {
            query.problem = ProviderProblem::other;
            query.error = "API响应解析失败";
            return query;
        }
        query.task = std::move(reply);
        return query;
    } catch (const std::exception& error) {
        console_line(std::string("轮询视频任务失败: ") + error.what());
        query.error = error.what();
        query.problem = ProviderProblem::other;
        return query;
    }
}

// Gives just the id; a failure becomes an empty optional. Callers that need the reason use
// start_video_task.
std::optional<std::string> DevivAPIClient::create_video_task(std::string_view prompt,
                                                             std::string_view seconds, std::string_view size,
                                                             const std::optional<std::string>& model) const {
    return start_video_task(prompt, seconds, size, model).id;
}

// Likewise reduces each failure to an empty optional; query_video_task keeps the error and its
// kind.
std::optional<nlohmann::json> DevivAPIClient::poll_video_task(std::string_view task_id) const {
    return query_video_task(task_id).task;
}

// Stores an image given either as a URL, recognised by its "http" beginning, or as base64 data.
// The result tells only whether the file was written.
bool DevivAPIClient::save_image_from_url(std::string_view reference,
                                         const std::filesystem::path& file) const {
    try {
        std::string bytes;
        if (reference.starts_with("http")) {
            HttpTransfer transfer;
            // No headers are set, so the service key is not sent to the image's host. Redirects
            // are followed, since an image URL may lead on to another address.
            transfer.method = HttpMethod::get;
            transfer.url = std::string(reference);
            transfer.timeout_seconds = timeouts_.image_download;
            transfer.redirects = Redirects::follow;
            auto result = perform_transfer(transfer);
            if (!result.ok()) {
                console_line("保存图片失败: " + result.error);
                return false;
            }
            if (result.status != 200) return false;
            bytes = std::move(result.body);
        } else {
            auto decoded = base64_decode(reference);
            if (!decoded) {
                console_line("保存图片失败: 图片数据不是有效的Base64");
                return false;
            }
            bytes = std::move(*decoded);
        }
        // The writer reports failure as text, and an empty text means success.
        const auto failure = write_file_atomically(file, bytes);
        if (!failure.empty()) {
            console_line("保存图片失败: " + failure);
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        console_line(std::string("保存图片失败: ") + error.what());
        return false;
    }
}

}  // namespace tavrin::ai
