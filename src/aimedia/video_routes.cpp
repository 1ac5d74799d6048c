// The video routes: creating a task from a text or a picture, and querying a task. Browser
// pages poll the status route themselves.
#include <stdexcept>

#include "ai/deviv_api_client.h"
#include "aimedia/provider_call.h"
#include "aimedia/routes.h"
#include "app/config.h"
#include "base/percent_coding.h"

namespace tavrin::aimedia {
namespace {

// Used when the request names no frame count: 241 frames at 24 per second give a video of about 10
// seconds.
constexpr int DEFAULT_NUM_FRAMES = 241;
constexpr int FRAME_RATE = 24;
constexpr std::string_view FRAME_SIZE = "1280x720";

enum class VideoSource { text, image };

// The optional text member `key`; a value of another type is refused.
std::optional<std::string> optional_text(const nlohmann::json& body, const char* key) {
    // Three outcomes: a missing or null member gives an empty string, a text gives itself, and any
    // other type gives nullopt. Callers can so tell "not given" from "given wrongly".
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) return std::string();
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Shared by both creation routes; the source decides which members are required and whether a
// picture is sent. The input is checked before the settings are read and the provider is called,
// so a bad request costs no provider call.
server::Response create_task(const server::Request& request, VideoSource source,
                             const MediaRouteOptions& options) {
    try {
        const auto body = json_object_body(request);
        if (!body) return error_reply("无效的请求数据", 400);
        const auto prompt = optional_text(*body, "prompt");
        std::string image;
        if (source == VideoSource::text) {
            // A text video has nothing but the prompt to go on, so a missing, empty or non-text
            // prompt gets the same answer.
            if (!prompt || prompt->empty()) return error_reply("请输入视频描述", 400);
        } else {
            const auto given = optional_text(*body, "image");
            if (!given || given->empty()) return error_reply("请上传图片", 400);
            // With a picture the prompt may be empty, and only a value of the wrong type is
            // refused. After this branch the prompt holds a value in both cases, which the
            // dereference below relies on.
            if (!prompt) return error_reply("视频描述必须是文本", 400);
            image = *given;
        }
        // Missing or null gives the default; any other value goes to the provider as the page sent
        // it.
        const auto frames = body->find("num_frames");
        const nlohmann::json num_frames =
            frames == body->end() || frames->is_null() ? nlohmann::json(DEFAULT_NUM_FRAMES) : *frames;

        const auto settings = current_settings();
        nlohmann::ordered_json payload;
        payload["model"] = settings.video.model;
        payload["prompt"] = *prompt;
        if (source == VideoSource::image) payload["image"] = image;
        payload["num_frames"] = num_frames;
        payload["frame_rate"] = FRAME_RATE;
        payload["size"] = FRAME_SIZE;
        const auto result = post_json_to_provider(settings.video.base_url + "/videos", settings.video.api_key,
                                                  payload, options.video_create_timeout_seconds);
        const auto timeout = options.video_create_timeout_seconds;
        // No usable HTTP answer came back, so there is no status to pass on and the reply is 500.
        // An answer other than 200 is handled next and keeps the provider's own status.
        if (!result.ok()) return error_reply(provider_failure_text(result, timeout, result.error), 500);
        if (result.status != 200) {
            const int status = static_cast<int>(result.status);
            // Secrets are masked before the text is cut. The other way round, a key cut in two at
            // the limit might no longer be recognised.
            const auto detail = "API错误: " + std::to_string(status) + " - " +
                                ai::utf8_prefix(mask_secrets(result.body), 200);
            return error_reply(provider_failure_text(result, timeout, detail), status);
        }
        const auto reply = ai::safe_json_response(result.body);
        if (!reply.is_object() || reply.empty()) return error_reply("API响应解析失败", 500);
        // "task_id" is preferred, and "id" is used when it is missing, null, empty or zero. For
        // example {"task_id": "", "id": "v7"} yields "v7". The id stays a JSON value, so a numeric
        // id remains a number in the reply.
        nlohmann::json id = reply.value("task_id", nlohmann::json());
        if (!is_present(id)) id = reply.value("id", nlohmann::json());
        if (!is_present(id)) return error_reply("未获取到任务ID", 500);
        // The id goes out under both names, so a page may read either one.
        return server::json_response({{"id", id}, {"task_id", id}, {"status", "processing"}});
    } catch (const std::exception& error) {
        return error_reply(error.what(), 500);
    }
}

}  // namespace

server::Response api_text_to_video(const server::Request& request, const MediaRouteOptions& options) {
    return create_task(request, VideoSource::text, options);
}

server::Response api_image_to_video(const server::Request& request, const MediaRouteOptions& options) {
    return create_task(request, VideoSource::image, options);
}

// Makes one query per request and keeps no state about the task; the id in the path is all that
// links it to the creation call. The transfer is built here because post_json_to_provider only
// sends POST requests with a body.
server::Response api_video_status(const server::Request& request, const MediaRouteOptions& options) {
    try {
        const auto found = request.path_params.find("task_id");
        const std::string task_id = found == request.path_params.end() ? "" : found->second;
        const auto settings = current_settings();
        ai::HttpTransfer transfer;
        transfer.method = ai::HttpMethod::get;
        // Encoded whole, so that a task id can never step into another path of the service.
        transfer.url = settings.video.base_url + "/videos/" + percent_encode(task_id);
        transfer.headers = {"Authorization: Bearer " + settings.video.api_key};
        transfer.timeout_seconds = options.video_status_timeout_seconds;
        const auto result = ai::perform_transfer(transfer);
        const auto timeout = options.video_status_timeout_seconds;
        if (!result.ok()) return error_reply(provider_failure_text(result, timeout, result.error), 500);
        if (result.status != 200) {
            // As in create_task, the provider's status is passed on; only the excerpt of its
            // answer is shorter.
            const int status = static_cast<int>(result.status);
            const auto detail = "查询失败: " + std::to_string(status) + " - " +
                                ai::utf8_prefix(mask_secrets(result.body), 100);
            return error_reply(provider_failure_text(result, timeout, detail), status);
        }
        const auto reply = ai::safe_json_response(result.body);
        if (!reply.is_object() || reply.empty()) return error_reply("API响应解析失败", 500);
        nlohmann::json video = nullptr;
        for (const char* key : {"video_url", "remixed_from_video_id", "output", "url"}) {
            const auto value = reply.value(key, nlohmann::json());
            if (is_present(value)) {
                video = value;
                break;
            }
        }
        // The page makes the address a link and a video's source.
        if (video.is_string() && !is_safe_provider_link(video.get<std::string>(), LinkKind::media))
            return error_reply(std::string(UNSAFE_LINK_TEXT), 502);
        // A reply without a status is reported as still processing; a status that is there passes
        // through unchanged.
        const auto status = reply.contains("status") ? reply["status"] : nlohmann::json("processing");
        // The same address goes out under three names, whichever key the provider used.
        return server::json_response({{"id", task_id},
                                      {"task_id", task_id},
                                      {"status", status},
                                      {"video_url", video},
                                      {"output", video},
                                      {"url", video}});
    } catch (const std::exception& error) {
        return error_reply(error.what(), 500);
    }
}

}  // namespace tavrin::aimedia
