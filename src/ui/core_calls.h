// The window's door to the core: the few calls where the window needs the core's pieces put
// together in its own terms (the process's speech engine and audio devices, the styles folder,
// a timestamp). The work itself (AI calls, saving pages and media, speech, voice features,
// localizing) is done by the core subsystems; nothing here repeats it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/deviv_api_client.h"
#include "speech/audio_devices.h"
#include "speech/voice_styles.h"

namespace tavrin::ui::core {

using Attachment = ai::Attachment;
using FeatureObject = speech::FeatureObject;

// The local time as "%Y%m%d_%H%M%S", for the names of generated files.
std::string file_timestamp_now();

// The window's AI client: every call uses the settings in force, so a saved change applies to
// the next request.
std::shared_ptr<ai::DevivAPIClient> make_ai_client(const ai::ClientTimeouts& timeouts = {});

// A saved file's path, or the failure's text in `error`.
struct SavedFile {
    std::filesystem::path path;
    std::string error;
};

// --- speech ---------------------------------------------------------------------------------------

bool tts_available();

// Saves the speech of `text` as "voice_{timestamp}.mp3" in `folder`, with the style's voice
// and the rate and pitch of its custom features or of `current_features`.
SavedFile synthesize_to_file(const std::string& text, const std::string& style_name,
                             const speech::CustomVoiceStyles& custom_styles,
                             const std::optional<FeatureObject>& current_features,
                             const std::filesystem::path& folder);
// Reads `text` aloud in a built-in style. Empty on success, else the failure's text.
std::string speak(speech::AudioDevices& devices, const std::string& text, const std::string& style_name,
                  const std::optional<FeatureObject>& current_features);

// The styles folder 我的课件/speech/styles below BASE_DIR.
std::filesystem::path styles_folder();
// `name` without the characters a folder name cannot hold (path separators, : * ? " < > |,
// control characters) and without trailing dots and spaces.
std::string folder_name_from(std::string_view name);
// Saves a custom style under folder_name_from(name); the style folder or the failure.
SavedFile save_voice_style(const std::string& name, const FeatureObject& features,
                           const std::optional<std::filesystem::path>& sample);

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
    bool single_file = false;
    // "同时下载本站链接的页面": the depth (1 to 3) and the most pages copied besides the page.
    bool copy_linked_pages = false;
    int link_depth = 1;
    int page_limit = 20;
};
// Runs one conversion with every log line passed to `log`. Empty on success, else the failure;
// `unlocalized`, when given, receives the number of resources that could not be fetched.
std::string run_conversion(const ConversionOptions& options,
                           const std::function<void(const std::string&)>& log,
                           std::size_t* unlocalized = nullptr);

}  // namespace tavrin::ui::core
