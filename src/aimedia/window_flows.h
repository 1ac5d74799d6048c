// The parts of the window's chat, picture and video flows that are not widgets: the texts the
// chat tab shows, storing a generated picture or video in the media folder, and the polling
// cycle of a video task. The Qt window calls these from its handlers and worker threads; they
// touch no widget and never throw.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/deviv_api_client.h"

namespace tavrin::aimedia {

// ---- chat tab ----

// The prompt that send_ai_message sends: the entry's text without surrounding white space, or
// "请分析这些附件" when it is empty but files are attached; nothing (no turn, no request) when
// both are empty.
std::optional<std::string> chat_prompt_for(std::string_view entry_text, std::size_t attachment_count);

// "👤 你: {prompt}", "  [📎 {n}个附件]" when files go with it, and two line breaks.
std::string chat_user_turn_text(std::string_view prompt, std::size_t attachment_count);
// "🤖 AI: {answer}" and two line breaks.
std::string chat_answer_turn_text(std::string_view answer);

// The attachments' names joined with ", ", cut to 60 characters followed by "..." when longer.
std::string attachment_names_summary(const std::vector<ai::Attachment>& attachments);
// The chat tab's label: "附件: 无" or "附件 ({n}): {names}".
std::string chat_attachments_label(const std::vector<ai::Attachment>& attachments);
// The page tab's label: "📎 附加文件: 无" or "📎 附加文件 ({n}): {names}".
std::string web_attachments_label(const std::vector<ai::Attachment>& attachments);

// ---- media folder ----

// The media folder: the field's value without surrounding white space, or "media" when empty;
// a relative value lies below the courseware root, an absolute one is used as it stands.
std::filesystem::path media_folder(const std::filesystem::path& courseware_root,
                                   std::string_view media_save_path_value);

// ---- pictures ----

enum class ImageStoreResult {
    saved,              // status "图片生成完成", box "图片已保存: {file}"
    save_failed,        // status "图片保存失败", box "图片保存失败，请检查文件路径"
    generation_failed,  // status "图片生成失败", box "图片生成失败:\n{error}"
};

struct ImageStoreOutcome {
    ImageStoreResult result = ImageStoreResult::saved;
    std::filesystem::path file;  // the stored picture
    std::string error;           // the client's error text, or "未知错误"; the failure for save_failed
};

// _on_image_generated without widgets: stores the picture of `generated` as
// "image_{timestamp}.png" (never replacing a file) in the media folder.
ImageStoreOutcome store_generated_image(const ai::DevivAPIClient& client, const ai::ImageResult& generated,
                                        const std::filesystem::path& media_folder,
                                        std::string_view timestamp);

// ---- videos ----

// The length sent to the provider: the field's text with every "秒" removed.
std::string video_length_text(std::string_view duration_value);
// The size sent to the provider: the field's text without surrounding white space, or "1280x720".
std::string video_size_text(std::string_view size_value);

struct VideoCycleHooks {
    // Waits between queries; the window's worker sleeps, tests return at once.
    std::function<void(std::chrono::seconds)> wait = [](std::chrono::seconds duration) {
        std::this_thread::sleep_for(duration);
    };
    // Called once the task exists (the window then shows "视频生成中，请稍候...").
    std::function<void()> on_task_created = [] {};
    // Called before each query with its number (1 for the first).
    std::function<void(int)> on_poll;
    // Called with the task's own progress (0 to 100) whenever a query reports one.
    std::function<void(int)> on_progress;
    // Whether the teacher gave up on the video: the cycle then stops without another query.
    std::function<bool()> cancelled;
    std::chrono::seconds interval{10};
    int max_polls = 60;
};

// How a video task ended: its video (a URL or base64 text), or why there is none.
struct VideoCycleOutcome {
    std::optional<std::string> video;
    // For a teacher: "视频任务创建失败: …", "服务报告视频任务失败: {the provider's reason}", …
    std::string failure;
    ai::ProviderProblem problem = ai::ProviderProblem::none;
};

// The task cycle of generate_video, run on a worker thread: creates the task, then queries it
// every 10 seconds, at most 60 times. A query that fails counts as a task still running, except
// a refused key, which no further query can mend.
VideoCycleOutcome run_video_task(const ai::DevivAPIClient& client, std::string_view prompt,
                                 std::string_view seconds, std::string_view size,
                                 const VideoCycleHooks& hooks = {});

// The same, giving only the video: nothing when the task cannot be created, fails, finishes
// without a video or never finishes.
std::optional<std::string> run_video_task_cycle(const ai::DevivAPIClient& client, std::string_view prompt,
                                                std::string_view seconds, std::string_view size,
                                                const VideoCycleHooks& hooks = {});

enum class VideoStoreResult {
    downloaded,         // status "视频生成完成", box "视频已保存: {file}"
    decoded,            // status "视频生成完成", no box
    save_failed,        // status "视频保存失败: {error}"
    generation_failed,  // status "视频生成失败", box "视频生成失败，请检查API配置"
};

struct VideoStoreOutcome {
    VideoStoreResult result = VideoStoreResult::downloaded;
    std::filesystem::path file;
    std::string error;
};

// Downloads are streamed to disk and stop past this size.
inline constexpr std::uint64_t MAX_VIDEO_BYTES = 2ull * 1024 * 1024 * 1024;

// _on_video_generated without widgets: stores the video as "video_{timestamp}.mp4" (never
// replacing a file) in the media folder, downloading an address that begins with "http" (a
// reply other than 200 is a save failure and leaves no file) or decoding base64.
VideoStoreOutcome store_generated_video(const std::optional<std::string>& video,
                                        const std::filesystem::path& media_folder, std::string_view timestamp,
                                        long download_timeout_seconds = 60);

}  // namespace tavrin::aimedia
