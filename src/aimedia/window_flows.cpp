/*
 * Holds the steps behind chat, picture and video work without drawing anything: it builds the
 * texts to show, follows a video task to its end and stores the results on disk. A video passes
 * from run_video_task, which creates and polls the task, to store_generated_video, which downloads
 * or decodes it into a newly claimed file. Pictures take a shorter path through
 * store_generated_image. Progress, waiting and cancelling go through the caller's hooks, and
 * failures the code foresees come back in outcome structs.
 */
#include "aimedia/window_flows.h"

#include <thread>
#include <variant>

#include "ai/generated_files.h"
#include "ai/http_transfer.h"
#include "app/file_util.h"
#include "app/paths.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "webgen/page_generation.h"

namespace tavrin::aimedia {
namespace {

// Counted in characters, not bytes, so that Chinese file names are not cut inside a character.
constexpr std::size_t LABEL_NAMES_LIMIT = 60;

// The error_code overload keeps a failed removal from throwing and hiding the failure that is
// being reported.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

// Text of only white space counts as empty. It then gives nothing to send, unless there are
// attachments, for which a standard request to analyse them is used.
std::optional<std::string> chat_prompt_for(std::string_view entry_text, std::size_t attachment_count) {
    auto prompt = webgen::trim(entry_text);
    if (!prompt.empty()) return prompt;
    if (attachment_count == 0) return std::nullopt;
    return std::string("请分析这些附件");
}

// The attachment note appears only when there are some. The blank line at the end separates this
// turn from the next, as in chat_answer_turn_text.
std::string chat_user_turn_text(std::string_view prompt, std::size_t attachment_count) {
    std::string text = "👤 你: " + std::string(prompt);
    if (attachment_count > 0) text += "  [📎 " + std::to_string(attachment_count) + "个附件]";
    return text + "\n\n";
}

std::string chat_answer_turn_text(std::string_view answer) {
    return "🤖 AI: " + std::string(answer) + "\n\n";
}

// Joins the names first and cuts the joined text, so the limit holds for the whole list and not
// for each name.
std::string attachment_names_summary(const std::vector<ai::Attachment>& attachments) {
    std::string joined;
    for (const auto& attachment : attachments) {
        if (!joined.empty()) joined += ", ";
        joined += attachment.name;
    }
    // Both sizes are in bytes, but the shown text is a prefix of the joined one, so a smaller size
    // means that something was cut. A list of exactly 60 characters gets no dots.
    const auto shown = first_characters(joined, LABEL_NAMES_LIMIT);
    return shown.size() < joined.size() ? std::string(shown) + "..." : joined;
}

std::string chat_attachments_label(const std::vector<ai::Attachment>& attachments) {
    if (attachments.empty()) return "附件: 无";
    return "附件 (" + std::to_string(attachments.size()) + "): " + attachment_names_summary(attachments);
}

std::string web_attachments_label(const std::vector<ai::Attachment>& attachments) {
    if (attachments.empty()) return "📎 附加文件: 无";
    return "📎 附加文件 (" + std::to_string(attachments.size()) +
           "): " + attachment_names_summary(attachments);
}

// A blank setting falls back to "media". A relative value is placed under the courseware root,
// while an absolute one is used as it stands.
std::filesystem::path media_folder(const std::filesystem::path& courseware_root,
                                   std::string_view media_save_path_value) {
    auto value = webgen::trim(media_save_path_value);
    if (value.empty()) value = "media";
    const auto given = path_from_utf8(value);
    return given.is_absolute() ? given : courseware_root / given;
}

// The file name is claimed before the picture is saved, so every failure after that point must
// remove the claimed file. On success the result keeps the default value of ImageStoreOutcome and
// only the file is set.
ImageStoreOutcome store_generated_image(const ai::DevivAPIClient& client, const ai::ImageResult& generated,
                                        const std::filesystem::path& folder, std::string_view timestamp) {
    ImageStoreOutcome outcome;
    if (!generated.image) {
        outcome.result = ImageStoreResult::generation_failed;
        outcome.error = generated.error && !generated.error->empty() ? *generated.error : "未知错误";
        return outcome;
    }
    // Gives either the claimed path or the text of the failure, which is why the variant is asked
    // for a string first.
    const auto claimed = ai::claim_new_file(folder, "image_" + std::string(timestamp), ".png");
    if (const auto* failure = std::get_if<std::string>(&claimed)) {
        outcome.result = ImageStoreResult::save_failed;
        outcome.error = *failure;
        return outcome;
    }
    outcome.file = std::get<std::filesystem::path>(claimed);
    if (!client.save_image_from_url(*generated.image, outcome.file)) {
        remove_quietly(outcome.file);
        outcome.result = ImageStoreResult::save_failed;
        outcome.error = "图片保存失败，请检查文件路径";
        return outcome;
    }
    return outcome;
}

std::string video_length_text(std::string_view duration_value) {
    std::string text(duration_value);
    // Removes the unit wherever it stands, so "10秒" becomes "10". Each round erases one occurrence
    // and searches again from the start, and the erased length is the character's size in bytes.
    for (auto position = text.find("秒"); position != std::string::npos; position = text.find("秒")) {
        text.erase(position, std::string_view("秒").size());
    }
    return text;
}

std::string video_size_text(std::string_view size_value) {
    auto size = webgen::trim(size_value);
    return size.empty() ? std::string("1280x720") : size;
}

namespace {

// The reason a failed task gives: its "error" object's message, or an error text, else its
// "failure_reason" or "message".
std::string task_failure_reason(const nlohmann::json& task) {
    const auto text_at = [](const nlohmann::json& object, const char* key) {
        const auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    if (const auto error = task.find("error"); error != task.end()) {
        if (error->is_object()) {
            if (auto message = text_at(*error, "message"); !message.empty()) return message;
            if (auto code = text_at(*error, "code"); !code.empty()) return code;
        }
        if (error->is_string() && !error->get_ref<const std::string&>().empty())
            return error->get<std::string>();
    }
    for (const char* key : {"failure_reason", "message"}) {
        if (auto text = text_at(task, key); !text.empty()) return text;
    }
    return "服务没有说明原因";
}

}  // namespace

// Creates a task, then waits and queries until it completes, fails, is cancelled or runs out of
// polls. It blocks the calling thread for that time. Every hook may be left unset; without the
// wait hook the queries follow each other with no pause.
VideoCycleOutcome run_video_task(const ai::DevivAPIClient& client, std::string_view prompt,
                                 std::string_view seconds, std::string_view size,
                                 const VideoCycleHooks& hooks) {
    VideoCycleOutcome outcome;
    const auto start = client.start_video_task(prompt, seconds, size);
    if (!start.id) {
        outcome.failure = "视频任务创建失败: " + start.error;
        // A failed start must carry a problem, so "none" is raised to "other".
        outcome.problem =
            start.problem == ai::ProviderProblem::none ? ai::ProviderProblem::other : start.problem;
        return outcome;
    }
    if (hooks.on_task_created) hooks.on_task_created();
    std::string last_query_failure;
    for (int poll = 0; poll < hooks.max_polls; ++poll) {
        // Checked on both sides of the wait: the first check avoids a needless wait, the second
        // avoids a query after a cancel during it. A cancelled run returns with neither a video
        // nor a failure text set here, which sets it apart from a failed one.
        if (hooks.cancelled && hooks.cancelled()) return outcome;
        if (hooks.wait) hooks.wait(hooks.interval);
        if (hooks.cancelled && hooks.cancelled()) return outcome;
        // Counted from one for display, so the first query is reported as 1.
        if (hooks.on_poll) hooks.on_poll(poll + 1);
        const auto query = client.query_video_task(*start.id);
        if (!query.task || !query.task->is_object()) {
            last_query_failure = query.error;
            // A refused key will not get better by waiting, so it ends the run. Other query
            // failures may pass; they use up one poll and the loop goes on.
            if (query.problem == ai::ProviderProblem::rejected_key) {
                outcome.failure = "查询视频任务失败: " + query.error;
                outcome.problem = query.problem;
                return outcome;
            }
            continue;
        }
        // A good answer clears the earlier failure, so the final message names a query failure
        // only if the last query failed.
        last_query_failure.clear();
        const auto& task = *query.task;
        if (const auto progress = task.find("progress"); progress != task.end() && progress->is_number()) {
            const auto percent = progress->get<double>();
            // Values outside 0 to 100 are not passed on, and fractions are cut: 45.9 is reported
            // as 45.
            if (hooks.on_progress && percent >= 0 && percent <= 100)
                hooks.on_progress(static_cast<int>(percent));
        }
        // A missing status becomes null, which equals neither text below, so the task counts as
        // still running.
        const auto status = task.value("status", nlohmann::json());
        if (status == "completed") {
            // The first non-empty text wins. A completed task without one is a failure, since
            // further polling would not change a finished task.
            for (const char* key : {"video_url", "remixed_from_video_id"}) {
                const auto value = task.value(key, nlohmann::json());
                if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
                    outcome.video = value.get<std::string>();
                    return outcome;
                }
            }
            outcome.failure = "视频任务已完成，但服务没有给出视频地址";
            outcome.problem = ai::ProviderProblem::other;
            return outcome;
        }
        if (status == "failed") {
            outcome.failure = "服务报告视频任务失败: " + task_failure_reason(task);
            outcome.problem = ai::ProviderProblem::other;
            return outcome;
        }
    }
    // Adds up only the planned waits, not the time of the queries themselves: an interval of 10
    // seconds with 60 polls gives 600.
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(hooks.interval).count() * hooks.max_polls;
    outcome.failure = "等待约 " + std::to_string(waited) + " 秒（查询 " + std::to_string(hooks.max_polls) +
                      " 次）后视频仍未完成";
    if (!last_query_failure.empty()) outcome.failure += "；最后一次查询失败: " + last_query_failure;
    outcome.problem = ai::ProviderProblem::other;
    return outcome;
}

// For callers that need only the video: a cancel and a failure both come back as nullopt, and the
// reason is dropped.
std::optional<std::string> run_video_task_cycle(const ai::DevivAPIClient& client, std::string_view prompt,
                                                std::string_view seconds, std::string_view size,
                                                const VideoCycleHooks& hooks) {
    return run_video_task(client, prompt, seconds, size, hooks).video;
}

// The video is either an address to download or the Base64 data itself. As with pictures, the name
// is claimed first and removed again on each failure below, so no empty or partial file is left to
// pass for a video.
VideoStoreOutcome store_generated_video(const std::optional<std::string>& video,
                                        const std::filesystem::path& folder, std::string_view timestamp,
                                        long download_timeout_seconds) {
    VideoStoreOutcome outcome;
    if (!video) {
        outcome.result = VideoStoreResult::generation_failed;
        return outcome;
    }
    const auto claimed = ai::claim_new_file(folder, "video_" + std::string(timestamp), ".mp4");
    if (const auto* failure = std::get_if<std::string>(&claimed)) {
        outcome.result = VideoStoreResult::save_failed;
        outcome.error = *failure;
        return outcome;
    }
    outcome.file = std::get<std::filesystem::path>(claimed);
    // The prefix alone decides the path: text starting with "http" is fetched, and anything else
    // is decoded.
    if (video->starts_with("http")) {
        ai::HttpTransfer transfer;
        transfer.method = ai::HttpMethod::get;
        transfer.url = *video;
        transfer.timeout_seconds = download_timeout_seconds;
        transfer.redirects = ai::Redirects::follow;
        // The body goes straight into the claimed file, up to this limit, so a large video is not
        // held in memory.
        transfer.max_body_bytes = MAX_VIDEO_BYTES;
        transfer.body_file = outcome.file;
        const auto result = ai::perform_transfer(transfer);
        // An error page with status 404 is also a finished transfer and would have been written to
        // the file, so the status is checked as well as the transfer.
        if (!result.ok() || result.status != 200) {
            remove_quietly(outcome.file);
            outcome.result = VideoStoreResult::save_failed;
            outcome.error =
                result.ok() ? "下载失败，HTTP状态码 " + std::to_string(result.status) : result.error;
            return outcome;
        }
        outcome.result = VideoStoreResult::downloaded;
        return outcome;
    }
    const auto bytes = base64_decode(*video);
    if (!bytes) {
        remove_quietly(outcome.file);
        outcome.result = VideoStoreResult::save_failed;
        outcome.error = "视频数据不是有效的Base64";
        return outcome;
    }
    // An empty text from the write means success; otherwise it is the reason shown to the user.
    if (const auto failure = write_file_atomically(outcome.file, *bytes); !failure.empty()) {
        remove_quietly(outcome.file);
        outcome.result = VideoStoreResult::save_failed;
        outcome.error = failure;
        return outcome;
    }
    outcome.result = VideoStoreResult::decoded;
    return outcome;
}

}  // namespace tavrin::aimedia
