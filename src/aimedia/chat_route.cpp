// POST "/api/chat/completions": the chat of browser pages. Takes the conversation history from
// the page and calls the text or vision service directly (not through the window's client).
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "ai/deviv_api_client.h"
#include "aimedia/provider_call.h"
#include "aimedia/routes.h"
#include "app/config.h"
#include "app/file_util.h"
#include "app/json_input.h"
#include "app/utf8.h"

namespace tavrin::aimedia {
namespace {

constexpr std::size_t MAX_TEXT_FILE_CHARACTERS = 1'000'000;

// One uploaded file as the model will see it: a text, or a picture in base64.
struct UploadItem {
    bool is_image = false;
    std::string text;
    std::string base64;
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The first `count` characters of valid UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (characters == count) return text.substr(0, i);
            ++characters;
        }
    }
    return text;
}

UploadItem item_for_upload(const server::UploadedFile& file) {
    const std::string& name = file.filename;
    const std::string lowered = lower(name);
    if (lowered.ends_with(".txt")) {
        const auto bytes = read_file_text(file.temp_path);
        if (!bytes || !is_valid_utf8(*bytes)) return {false, "【文本文件 " + name + "】内容无法读取", ""};
        return {false, "【文本文件 " + name + "】\n" + first_characters(*bytes, MAX_TEXT_FILE_CHARACTERS),
                ""};
    }
    if (lowered.ends_with(".jpg") || lowered.ends_with(".jpeg") || lowered.ends_with(".png") ||
        lowered.ends_with(".gif")) {
        const auto bytes = read_file_text(file.temp_path);
        if (!bytes) return {false, "【图片文件 " + name + "】上传失败", ""};
        return {true, "", ai::base64_encode(*bytes)};
    }
    if (lowered.ends_with(".pdf")) return {false, "【PDF文件 " + name + "】已上传，请描述文档内容。", ""};
    if (lowered.ends_with(".doc") || lowered.ends_with(".docx")) {
        return {false, "【Word文档 " + name + "】已上传，请描述文档内容。", ""};
    }
    return {false, "【附件 " + name + "】已上传。", ""};
}

// A history text: absent or null counts as empty; any other non-text value is refused.
std::string history_text(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end() || found->is_null()) return "";
    if (!found->is_string()) throw std::runtime_error(std::string("history中的") + key + "必须是文本");
    return found->get<std::string>();
}

}  // namespace

server::Response api_chat_completions(const server::Request& request, const MediaRouteOptions& options) {
    try {
        std::string message;
        nlohmann::json history = nlohmann::json::array();
        std::vector<UploadItem> items;
        bool has_image = false;

        if (request.is_multipart || request.content_type().starts_with("multipart/form-data")) {
            message = request.form_value("message").value_or("");
            const auto parsed = parse_json_input(request.form_value("history").value_or("[]"));
            if (!parsed.is_discarded()) history = parsed;
            for (const auto* file : request.files_named("files")) {
                if (file->filename.empty()) continue;
                items.push_back(item_for_upload(*file));
                has_image = has_image || items.back().is_image;
            }
            if (!items.empty() && !has_image) {
                std::string joined;
                for (const auto& item : items) {
                    if (!joined.empty()) joined += "\n\n";
                    joined += item.text;
                }
                message = message.empty() ? "请分析以下上传的附件：\n" + joined
                                          : message + "\n\n以下是上传的附件内容：\n" + joined;
            }
        } else {
            const auto body = json_object_body(request);
            if (!body) return error_reply("无效的请求数据", 400);
            const auto found_message = body->find("message");
            if (found_message != body->end() && !found_message->is_null()) {
                if (!found_message->is_string()) return error_reply("消息内容必须是文本", 400);
                message = found_message->get<std::string>();
            }
            const auto found_history = body->find("history");
            if (found_history != body->end() && !found_history->is_null()) history = *found_history;
        }

        // Pictures alone are a complete question: the model is asked about them.
        if (message.empty() && !has_image) return error_reply("消息内容不能为空", 400);
        if (!history.is_array()) return error_reply("history必须是数组", 500);

        nlohmann::ordered_json messages = nlohmann::ordered_json::array();
        for (const auto& entry : history) {
            if (!entry.is_object()) return error_reply("history中的条目必须是对象", 500);
            const auto user = history_text(entry, "user");
            const auto assistant = history_text(entry, "assistant");
            if (!user.empty()) messages.push_back({{"role", "user"}, {"content", user}});
            if (!assistant.empty()) messages.push_back({{"role", "assistant"}, {"content", assistant}});
        }
        nlohmann::ordered_json turn;
        turn["role"] = "user";
        if (has_image) {
            nlohmann::ordered_json parts = nlohmann::ordered_json::array();
            if (!message.empty()) parts.push_back({{"type", "text"}, {"text", message}});
            for (auto& item : items) {
                if (item.is_image) {
                    nlohmann::ordered_json part;
                    part["type"] = "image_url";
                    part["image_url"] = {{"url", "data:image/png;base64," + std::move(item.base64)}};
                    parts.push_back(std::move(part));
                } else {
                    parts.push_back({{"type", "text"}, {"text", item.text}});
                }
            }
            turn["content"] = std::move(parts);
        } else {
            turn["content"] = message;
        }
        messages.push_back(std::move(turn));

        const auto settings = current_settings();
        const auto& service = has_image ? settings.vision : settings.text;
        nlohmann::ordered_json body;
        body["model"] = service.model;
        body["messages"] = std::move(messages);
        body["max_tokens"] = 65536;
        const auto result = post_json_to_provider(service.base_url + "/chat/completions", service.api_key,
                                                  body, options.chat_timeout_seconds);
        const auto timeout = options.chat_timeout_seconds;
        if (!result.ok()) return error_reply(provider_failure_text(result, timeout, result.error), 500);
        if (result.status != 200) {
            const int status = static_cast<int>(result.status);
            const auto detail = "API错误: " + std::to_string(status) + " - " +
                                ai::utf8_prefix(mask_secrets(result.body), 200);
            return error_reply(provider_failure_text(result, timeout, detail), status);
        }
        const auto reply = ai::safe_json_response(result.body);
        if (!reply.is_object()) return error_reply("响应格式错误", 500);
        const auto choices = reply.find("choices");
        if (choices == reply.end() || !choices->is_array() || choices->empty())
            return error_reply("响应格式错误", 500);
        const auto& choice = choices->front();
        if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) {
            return error_reply("响应格式错误", 500);
        }
        const auto& answer = choice["message"];
        const auto content = answer.find("content");
        if (content == answer.end()) return error_reply("响应中缺少content", 500);
        if (content->is_null()) return server::json_response({{"reply", ""}});
        if (!content->is_string()) return error_reply("响应中的content不是文本", 500);
        return server::json_response({{"reply", content->get<std::string>()}});
    } catch (const std::exception& error) {
        return error_reply(error.what(), 500);
    }
}

}  // namespace tavrin::aimedia
