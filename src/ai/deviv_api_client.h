// DevivAPIClient: the gateway through which the window's flows and the page-generation route
// reach the remote AI models. A client made by following_settings() reads the settings in force
// at every call, so a saved change applies to the next request; a client built with a key (and
// base URL) keeps those for its chat calls. Picture and video calls read the image and video
// addresses and keys afresh at every call. Every call reports failures as values and never
// throws.
//
// Thread safety: one client is shared by the window's worker threads and the server's request
// threads. It holds only values fixed at construction and reads the settings through their
// lock, so calls may overlap freely.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/chat_stream.h"
#include "ai/http_transfer.h"
#include "ai/provider_failure.h"

namespace tavrin::ai {

enum class AttachmentType { image, document };

// One attached file: a readable local file, the name shown to the user, and its kind.
struct Attachment {
    std::filesystem::path path;
    std::string name;
    AttachmentType type = AttachmentType::document;
    bool operator==(const Attachment&) const = default;
};

// "image" for .png .jpg .jpeg .gif .bmp .webp .svg (in any letter case), else "document".
AttachmentType attachment_type_for(const std::filesystem::path& path);
// A descriptor for a local file: its path, its base name and its type by extension.
Attachment attachment_for(const std::filesystem::path& path);

// The MIME type of an attached picture: "image/" and the lower-case extension; "image/jpeg"
// for ".jpg" and for a file without extension.
std::string image_mime_type(const std::filesystem::path& path);

// The chat failure texts begin with "API错误: " or "请求失败: ", or are "API响应解析失败".
bool is_chat_failure_text(std::string_view answer);

// safe_json_response: the reply body read as UTF-8 JSON whatever character set the reply
// declares; null when it does not parse (the console then shows "JSON解析失败: …").
nlohmann::json safe_json_response(std::string_view body);

// Whether the provider is asked to stream its answer ("stream": true in the body).
enum class AnswerDelivery { whole, streamed };

// The request body of one chat call, built straight into one buffer so that a large picture
// costs its base64 size once.
struct ChatRequestBody {
    std::string body;          // {"model": …, "messages": [...], "max_tokens": 65536[, "stream": true]}
    bool uses_vision = false;  // an image attachment was met
    std::string model;
};
ChatRequestBody build_chat_request_body(std::string_view prompt, const std::vector<Attachment>& attachments,
                                        std::string_view model, std::string_view vision_model,
                                        AnswerDelivery delivery = AnswerDelivery::whole);

// The time-outs of the calls, in seconds. Tests shorten them.
struct ClientTimeouts {
    long chat = 300;
    long image = 300;
    long video_create = 180;
    long video_poll = 60;
    long image_download = 30;
};

// The result of generate_image: exactly one of the two is set. An image reference is a web
// address (it begins with "http") or the picture's bytes in base64.
struct ImageResult {
    std::optional<std::string> image;
    std::optional<std::string> error;
    ProviderProblem problem = ProviderProblem::none;  // what a failure means, when known
};

// The result of start_video_task: the task's id, or the failure's text and what it means.
struct VideoTaskStart {
    std::optional<std::string> id;
    std::string error;
    ProviderProblem problem = ProviderProblem::none;
};

// The result of query_video_task: the task object, or the failure's text and what it means.
struct VideoTaskQuery {
    std::optional<nlohmann::json> task;
    std::string error;
    ProviderProblem problem = ProviderProblem::none;
};

class DevivAPIClient {
  public:
    // The chat base URL is `base_url`, else the current BASE_URL. The default models of chat,
    // picture and video calls are the TEXT, IMAGE and VIDEO models current at construction
    // (the window builds its client at start-up, so they are the start-up values).
    explicit DevivAPIClient(std::string api_key, std::optional<std::string> base_url = std::nullopt,
                            ClientTimeouts timeouts = {});

    // A client whose every call uses the settings in force at that moment (BASE_URL, API_KEY
    // and the models of the text, image and video services).
    static DevivAPIClient following_settings(ClientTimeouts timeouts = {});

    // One user turn with optional attachments. Returns the model's answer or a failure text
    // ("API错误: …", "请求失败: …", "API响应解析失败").
    std::string chat(std::string_view prompt, const std::vector<Attachment>& attachments = {},
                     const std::optional<std::string>& model = std::nullopt) const;
    // The same call, telling a failure from an answer.
    ChatOutcome chat_outcome(std::string_view prompt, const std::vector<Attachment>& attachments = {},
                             const std::optional<std::string>& model = std::nullopt) const;

    // The same request with "stream": true: each piece of the answer goes to `on_piece` as the
    // provider writes it, on the calling thread, and the outcome's text is the pieces joined.
    // `on_piece` returning false, or `cancelled` answering true (asked every few milliseconds
    // while the provider is quiet), closes the connection at once; the outcome is then cut off
    // and stopped. A stream that breaks off, reports an error or never says it is done keeps
    // the pieces received, cut off and failed, with the failure text in `failure`. A provider
    // that ignores "stream" and answers one JSON reply works as with chat_outcome.
    ChatOutcome chat_stream(std::string_view prompt, const std::vector<Attachment>& attachments,
                            const std::optional<std::string>& model, const PieceHandler& on_piece,
                            const CancelCheck& cancelled = {}) const;

    ImageResult generate_image(std::string_view prompt, std::string_view size = "1024x1024",
                               const std::optional<std::string>& model = std::nullopt) const;

    // The new task's id, or what went wrong.
    VideoTaskStart start_video_task(std::string_view prompt, std::string_view seconds = "5",
                                    std::string_view size = "1280x720",
                                    const std::optional<std::string>& model = std::nullopt) const;
    // The task object as the service returns it, or what went wrong with the query.
    VideoTaskQuery query_video_task(std::string_view task_id) const;

    // The new task's id, or nothing on any failure.
    std::optional<std::string> create_video_task(
        std::string_view prompt, std::string_view seconds = "5", std::string_view size = "1280x720",
        const std::optional<std::string>& model = std::nullopt) const;

    // The task object as the service returns it, or nothing on any failure.
    std::optional<nlohmann::json> poll_video_task(std::string_view task_id) const;

    // Writes the picture to `file`: downloads a reference that begins with "http", else decodes
    // it from base64. True when the file was written; a failed download leaves no file.
    bool save_image_from_url(std::string_view reference, const std::filesystem::path& file) const;

    // The chat base URL and text model of the next call.
    std::string base_url() const;
    std::string default_model() const;
    const ClientTimeouts& timeouts() const { return timeouts_; }

  private:
    ChatRequestBody chat_request(std::string_view prompt, const std::vector<Attachment>& attachments,
                                 const std::optional<std::string>& model, AnswerDelivery delivery) const;
    // The POST of a chat body to the chat base URL with the client's headers; `request` must
    // outlive the transfer.
    HttpTransfer chat_transfer(const ChatRequestBody& request) const;

    std::string api_key_;
    std::string base_url_;
    std::vector<std::string> headers_;
    std::string text_model_;
    std::string image_model_;
    std::string video_model_;
    ClientTimeouts timeouts_;
    bool follows_settings_ = false;
};

}  // namespace tavrin::ai
