// The window's door to the core: one small function per core operation that a window flow
// needs, in the window's own terms. The work itself (AI calls, saving pages and media, speech,
// voice features, localizing) is done by the core subsystems; nothing here repeats it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::ai {
class DevivAPIClient;
}

namespace tavrin::ui::core {

// A file sent along with a chat or a page request: its path, base name and "image"/"document".
struct Attachment {
    std::string path;
    std::string name;
    std::string type;
};

Attachment make_attachment(const std::filesystem::path& file);

// Text shown for a core operation that this build does not offer.
inline constexpr const char* NOT_AVAILABLE = "该功能在当前版本中不可用";

// --- AI client ---------------------------------------------------------------------------------

class AiClient {
public:
    AiClient();
    ~AiClient();
    std::shared_ptr<ai::DevivAPIClient> client() const { return client_; }

private:
    std::shared_ptr<ai::DevivAPIClient> client_;
};

// The model's answer, or the failure text with `failed` set.
struct ChatOutcome {
    std::string text;
    bool failed = false;
};
ChatOutcome chat(AiClient& client, const std::string& prompt, const std::vector<Attachment>& attachments);

struct ImageResult {
    std::optional<std::string> picture;  // a URL or Base64 bytes
    std::string error;
};
ImageResult generate_image(AiClient& client, const std::string& prompt, const std::string& size);
bool save_image_from_url(AiClient& client, const std::string& picture, const std::filesystem::path& file);

// The whole video task cycle: create, then poll every `interval_ms` up to `limit` times.
// `on_waiting` is called once the task exists. The finished video's URL or Base64, or nothing.
std::optional<std::string> run_video_task(AiClient& client, const std::string& prompt,
                                          const std::string& duration, const std::string& size,
                                          int interval_ms, int limit, const std::function<void()>& on_waiting);
// Stores a finished video: downloads a URL (status 200 only) or decodes Base64. Empty on
// success, else the failure's text.
std::string store_video(const std::string& video, const std::filesystem::path& file, bool& was_download);

// --- page generation -----------------------------------------------------------------------------

// The window's prompt for a page type (placeholders, server address, data section, QR appendix).
std::string compose_web_prompt(const std::string& key, const std::string& prompt,
                               const std::string& server_address_text, const nlohmann::json& records,
                               bool add_qr);
// fetch_submissions_for_task: the records of a task from this PC's own server (may be empty).
nlohmann::json fetch_submissions_for_task(const std::string& task);
// Saves an answer as "web_{label}_{timestamp}.html" in `folder` (relative to the courseware
// root or absolute). The saved file's path, or the failure's text in `error`.
struct SavedFile {
    std::filesystem::path path;
    std::string error;
};
SavedFile save_generated_page(const std::string& answer, const std::string& folder, const std::string& label);

// --- speech ---------------------------------------------------------------------------------------

// The built-in voice style names in table order.
std::vector<std::string> voice_style_names();
bool tts_available();
bool audio_input_available();
std::string tts_component_name();
std::string tts_install_command();
// Writes the speech of `text` in the chosen style as MP3. Empty on success, else the failure.
enum class StyleUse { saving, speaking };
std::string synthesize_to_file(const std::string& text, const std::string& style_name,
                               const std::map<std::string, nlohmann::json>& custom_styles,
                               const std::optional<nlohmann::json>& current_features,
                               const std::filesystem::path& file);
std::string speak(const std::string& text, const std::string& style_name,
                  const std::optional<nlohmann::json>& current_features);

// The saved custom styles (name -> features) in listing order.
std::vector<std::pair<std::string, nlohmann::json>> load_custom_voice_styles();
// Writes a custom style folder; the folder's path, or the failure's text in `error`.
SavedFile save_voice_style(const std::string& name, const nlohmann::json& features,
                           const std::optional<std::filesystem::path>& sample);
// Reads a style file: the name and features, or a failure ("无法解析风格文件格式",
// "JSON文件格式错误" or "加载失败: {e}") with `warning` set for the first.
struct LoadedStyle {
    std::string name;
    nlohmann::json features;
    std::string error;
    bool warning = false;
};
LoadedStyle load_style_file(const std::filesystem::path& file);

// The microphone, replaceable in tests.
class AudioDevice;

class Recorder {
public:
    explicit Recorder(std::shared_ptr<AudioDevice> device);
    ~Recorder();
    bool start_recording();  // blocks until stopped
    void stop_recording();
    bool save_recording(const std::filesystem::path& file);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class FeatureExtractor {
public:
    FeatureExtractor();
    ~FeatureExtractor();
    std::optional<nlohmann::json> extract_from_file(const std::filesystem::path& file);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The text put into the media text area when a recording starts.
std::string reference_reading_text();

// --- localizer ------------------------------------------------------------------------------------

struct ConversionOptions {
    std::string input;
    std::filesystem::path output_dir;
    std::string index_suffix;
    bool no_clean = false;
    bool extract_images = true;
    bool keep_audio = false;
    bool extract_inline = false;
    bool download_external = false;
    bool force_browser = false;
};
// Runs one conversion with every log line passed to `log`. Empty on success, else the failure.
std::string run_conversion(const ConversionOptions& options, const std::function<void(const std::string&)>& log);

}  // namespace tavrin::ui::core
