// POST "/api/chat/completions": the chat of browser pages. Takes the conversation history from
// the page and calls the text or vision service directly (not through the window's client).
#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ai/chat_stream.h"
#include "ai/deviv_api_client.h"
#include "aimedia/provider_call.h"
#include "aimedia/routes.h"
#include "app/config.h"
#include "app/file_util.h"
#include "app/json_input.h"
#include "base/base64.h"
#include "base/utf8.h"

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

UploadItem item_for_upload(const server::UploadedFile& file) {
    const std::string& name = file.filename;
    const std::string lowered = lower(name);
    if (lowered.ends_with(".txt")) {
        const auto bytes = read_file_text(file.temp_path);
        if (!bytes || !is_valid_utf8(*bytes)) return {false, "【文本文件 " + name + "】内容无法读取", ""};
        return {false, "【文本文件 " + name + "】\n" + std::string(first_characters(*bytes, MAX_TEXT_FILE_CHARACTERS)),
                ""};
    }
    if (lowered.ends_with(".jpg") || lowered.ends_with(".jpeg") || lowered.ends_with(".png") ||
        lowered.ends_with(".gif")) {
        const auto bytes = read_file_text(file.temp_path);
        if (!bytes) return {false, "【图片文件 " + name + "】上传失败", ""};
        return {true, "", base64_encode(*bytes)};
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

// A provider call ready to send, or the reply that refuses the request before any call.
struct PreparedChat {
    std::optional<server::Response> refusal;
    std::string url;
    std::string api_key;
    nlohmann::ordered_json body;
    bool stream = false;
};

// Whether the page asked for a streamed answer: "stream": true in a JSON body, or the form field
// "stream" set to "true".
bool asks_for_stream(const nlohmann::json& value) {
    return (value.is_boolean() && value.get<bool>()) ||
           (value.is_string() && value.get<std::string>() == "true");
}

// What one student's question may hold, typed text and earlier turns: a class shares the
// provider, and a question a page of text long holds it for everyone. Attached documents have
// their own cut; the teacher's questions have none.
constexpr std::size_t STUDENT_MESSAGE_LIMIT = 4000;
constexpr std::size_t STUDENT_HISTORY_LIMIT = 20000;

PreparedChat prepare_chat(const server::Request& request, server::Role role) {
    PreparedChat prepared;
    const auto refuse = [&prepared](const std::string& text, int status) {
        prepared.refusal = error_reply(text, status);
        return std::move(prepared);
    };
    std::string message;
    nlohmann::json history = nlohmann::json::array();
    std::vector<UploadItem> items;
    bool has_image = false;
    const auto too_long = [role](const std::string& typed) {
        return role == server::Role::student && count_characters(typed) > STUDENT_MESSAGE_LIMIT;
    };
    const auto too_long_text = "消息过长（最多 " + std::to_string(STUDENT_MESSAGE_LIMIT) + " 字）";

    if (request.is_multipart || request.content_type().starts_with("multipart/form-data")) {
        message = request.form_value("message").value_or("");
        if (too_long(message)) return refuse(too_long_text, 400);
        prepared.stream = asks_for_stream(request.form_value("stream").value_or(""));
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
        if (!body) return refuse("无效的请求数据", 400);
        const auto found_message = body->find("message");
        if (found_message != body->end() && !found_message->is_null()) {
            if (!found_message->is_string()) return refuse("消息内容必须是文本", 400);
            message = found_message->get<std::string>();
            if (too_long(message)) return refuse(too_long_text, 400);
        }
        const auto found_history = body->find("history");
        if (found_history != body->end() && !found_history->is_null()) history = *found_history;
        const auto found_stream = body->find("stream");
        prepared.stream = found_stream != body->end() && asks_for_stream(*found_stream);
    }

    // Pictures alone are a complete question: the model is asked about them.
    if (message.empty() && !has_image) return refuse("消息内容不能为空", 400);
    if (!history.is_array()) return refuse("history必须是数组", 500);

    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    std::string earlier;  // the history's texts, counted against a student's limit
    for (const auto& entry : history) {
        if (!entry.is_object()) return refuse("history中的条目必须是对象", 500);
        const auto user = history_text(entry, "user");
        const auto assistant = history_text(entry, "assistant");
        if (role == server::Role::student) {
            earlier += user;
            earlier += assistant;
            if (count_characters(earlier) > STUDENT_HISTORY_LIMIT)
                return refuse("对话历史过长（最多 " + std::to_string(STUDENT_HISTORY_LIMIT) + " 字），请开始新对话", 400);
        }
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
    prepared.url = service.base_url + "/chat/completions";
    prepared.api_key = service.api_key;
    prepared.body["model"] = service.model;
    prepared.body["messages"] = std::move(messages);
    prepared.body["max_tokens"] = 65536;
    return prepared;
}

// The answer of a provider call, or the failure text and status the page is given.
struct ChatAnswer {
    std::optional<std::string> reply;
    std::string error;
    int status = 500;
};

ChatAnswer failed(std::string text, int status = 500) { return {std::nullopt, std::move(text), status}; }

// Reads a whole (unstreamed) provider reply.
ChatAnswer read_chat_reply(const ai::HttpResult& result, long timeout) {
    if (!result.ok()) return failed(provider_failure_text(result, timeout, result.error));
    if (result.status != 200) {
        const int status = static_cast<int>(result.status);
        const auto detail =
            "API错误: " + std::to_string(status) + " - " + ai::utf8_prefix(mask_secrets(result.body), 200);
        return failed(provider_failure_text(result, timeout, detail), status);
    }
    const auto reply = ai::safe_json_response(result.body);
    if (!reply.is_object()) return failed("响应格式错误");
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return failed("响应格式错误");
    const auto& choice = choices->front();
    if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) {
        return failed("响应格式错误");
    }
    const auto& answer = choice["message"];
    const auto content = answer.find("content");
    if (content == answer.end()) return failed("响应中缺少content");
    if (content->is_null()) return {std::string(), "", 200};
    if (!content->is_string()) return failed("响应中的content不是文本");
    return {content->get<std::string>(), "", 200};
}

// One event of a streamed answer: the JSON object on a single data line.
bool send_event(server::ResponseStream& stream, const nlohmann::json& value) {
    auto text = server::json_reply_text(value);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return stream.write(server::sse_event(text));
}

// Asks the provider for a streamed answer and hands each piece to `on_piece` as it arrives;
// stops at once, closing the provider's connection, when `cancelled` says nobody reads any
// more. Failures carry the same texts as the unstreamed reply (after pieces, the caller marks
// the answer as cut off). A provider that
// ignores "stream" and answers one JSON body is read as the unstreamed reply, its answer handed
// on as one piece.
ChatAnswer stream_chat_from_provider(const PreparedChat& prepared, long timeout,
                                     const std::function<void(const std::string&)>& on_piece,
                                     const std::function<bool()>& cancelled) {
    auto body = prepared.body;
    body["stream"] = true;
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ai::HttpTransfer transfer;
    transfer.method = ai::HttpMethod::post;
    transfer.url = prepared.url;
    transfer.headers = {"Content-Type: application/json", "Accept: text/event-stream",
                        "Authorization: Bearer " + prepared.api_key};
    transfer.body = text;
    transfer.timeout_seconds = timeout;

    std::string reply;
    std::string whole_body;
    bool is_event_stream = false;
    bool decided = false;
    ai::ChatStreamParser parser([&](std::string_view piece) {
        reply.append(piece);
        on_piece(std::string(piece));
        return true;
    });
    auto result = ai::perform_streamed_transfer(
        transfer,
        [&](const ai::StreamedReply& streamed, std::string_view bytes) {
            if (!decided) {
                decided = true;
                is_event_stream = streamed.content_type == "text/event-stream";
                parser.set_content_type(streamed.content_type);
            }
            if (!is_event_stream) {
                whole_body.append(bytes);
                return whole_body.size() <= ai::MAX_REPLY_BODY_BYTES;
            }
            return parser.feed(bytes);
        },
        cancelled);

    if (result.failure == ai::TransferFailure::cancelled) return failed("客户端已断开");
    if (!result.ok()) {
        // A connection that broke after pieces had come was working: saying it cannot be
        // reached would send the teacher to the settings for nothing.
        if (parser.pieces() > 0 && result.failure == ai::TransferFailure::connection) {
            return failed("回答中途与 AI 服务的连接断开。\n详情: " + result.error);
        }
        return failed(provider_failure_text(result, timeout, result.error));
    }
    if (result.status != 200 || !is_event_stream) {
        if (result.status == 200) result.body = std::move(whole_body);
        auto answer = read_chat_reply(result, timeout);
        if (answer.reply && !answer.reply->empty()) on_piece(*answer.reply);
        return answer;
    }
    parser.finish();
    if (parser.provider_error()) {
        return failed("API错误: " + ai::utf8_prefix(mask_secrets(*parser.provider_error()), 200));
    }
    if (parser.done()) return {reply, "", 200};
    if (parser.pieces() > 0) return failed("回答未完成：AI 服务在回答结束前断开了连接");
    if (parser.malformed() > 0) return failed("响应格式错误");
    return failed("AI 服务在回答开始前断开了连接");
}

// The streamed reply: a "delta" event per piece, then "done" with the whole answer, or an
// "error" event (marked "partial" when pieces had already gone out).
server::Response stream_chat(PreparedChat prepared, long timeout) {
    return server::event_stream_response(
        [prepared = std::move(prepared), timeout](std::shared_ptr<server::ResponseStream> stream) {
            bool sent_piece = false;
            try {
                const auto answer = stream_chat_from_provider(
                    prepared, timeout,
                    [&](const std::string& piece) {
                        if (piece.empty()) return;
                        sent_piece = true;
                        send_event(*stream, {{"delta", piece}});
                    },
                    [&] { return stream->closed(); });
                if (stream->closed()) return;
                if (answer.reply) {
                    send_event(*stream, {{"done", true}, {"reply", *answer.reply}});
                } else if (sent_piece) {
                    send_event(*stream, {{"error", answer.error}, {"partial", true}});
                } else {
                    send_event(*stream, {{"error", answer.error}});
                }
            } catch (const std::exception& error) {
                nlohmann::json event{{"error", error.what()}};
                if (sent_piece) event["partial"] = true;
                send_event(*stream, event);
            }
            stream->finish();
        });
}

}  // namespace

server::Response api_chat_completions(const server::Request& request, const MediaRouteOptions& options,
                                      server::Role role) {
    try {
        auto prepared = prepare_chat(request, role);
        if (prepared.refusal) return std::move(*prepared.refusal);
        const auto timeout = options.chat_timeout_seconds;
        if (prepared.stream) return stream_chat(std::move(prepared), timeout);
        const auto answer = read_chat_reply(
            post_json_to_provider(prepared.url, prepared.api_key, prepared.body, timeout), timeout);
        if (!answer.reply) return error_reply(answer.error, answer.status);
        return server::json_response({{"reply", *answer.reply}});
    } catch (const std::exception& error) {
        return error_reply(error.what(), 500);
    }
}

}  // namespace tavrin::aimedia
