/*
 * Joins the speech, AI client and page-conversion subsystems for the window and reduces their
 * outcomes to simple values: a SavedFile, or a text that is empty on success. Both speech
 * functions take the same path: get the default engine, stop with a message if there is none,
 * choose the voice, then pass on the request. Saving a style cleans its name first. Nothing is
 * stored here between calls.
 */
#include "ui/core_calls.h"

#include <chrono>

#include "app/config.h"
#include "app/paths.h"
#include "speech/custom_styles.h"
#include "speech/speech_engine.h"
#include "speech/speech_output.h"
#include "web2local/web_page_processor.h"

namespace tavrin::ui::core {

std::string file_timestamp_now() { return name_timestamp(std::chrono::system_clock::now()); }

std::shared_ptr<ai::DevivAPIClient> make_ai_client(const ai::ClientTimeouts& timeouts) {
    return std::make_shared<ai::DevivAPIClient>(ai::DevivAPIClient::following_settings(timeouts));
}

bool tts_available() { return speech::TTS_AVAILABLE(); }

SavedFile synthesize_to_file(const std::string& text, const std::string& style_name,
                             const speech::CustomVoiceStyles& custom_styles,
                             const std::optional<FeatureObject>& current_features,
                             const std::filesystem::path& folder) {
    auto engine = speech::default_speech_engine();
    if (!engine) return {{}, speech::tts_component_name() + "未安装"};
    // The use passed here is save_file, while speak() passes read_aloud, so choose_voice can tell
    // the two cases apart.
    const auto choice =
        speech::choose_voice(style_name, custom_styles, current_features, speech::SpeechUse::save_file);
    const speech::SpeechRequest request{text, choice.voice, choice.rate, choice.pitch};
    auto saved = speech::save_speech_file(*engine, request, folder, "voice", file_timestamp_now());
    if (!saved) return {{}, saved.error};
    // Success fills only the path and failure only the error, so callers test `error`.
    return {*saved.value, {}};
}

std::string speak(speech::AudioDevices& devices, const std::string& text, const std::string& style_name,
                  const std::optional<FeatureObject>& current_features) {
    auto engine = speech::default_speech_engine();
    if (!engine) return speech::tts_component_name() + "未安装";
    // The empty braces pass no custom styles, so only the style name and current_features can
    // shape the voice.
    const auto choice = speech::choose_voice(style_name, {}, current_features, speech::SpeechUse::read_aloud);
    return speech::speak_aloud(*engine, devices, {text, choice.voice, choice.rate, choice.pitch});
}

std::filesystem::path styles_folder() { return speech::styles_folder(BASE_DIR()); }

// Works byte by byte, then trims the ends. " a/b:1?. " first becomes " ab1. " and ends as "ab1".
// Leading dots stay, and a name made only of dropped characters gives an empty text.
std::string folder_name_from(std::string_view name) {
    std::string kept;
    for (const char c : name) {
        // Plain char may be signed, which would make UTF-8 bytes from 0x80 up negative and less
        // than 0x20. The cast keeps Chinese names from being stripped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) continue;
        if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) continue;
        kept += c;
    }
    // Folder names cannot end with a dot or a space on every system.
    while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.pop_back();
    while (!kept.empty() && kept.front() == ' ') kept.erase(kept.begin());
    return kept;
}

SavedFile save_voice_style(const std::string& name, const FeatureObject& features,
                           const std::optional<std::filesystem::path>& sample) {
    // Two stages: unwanted characters are removed, then safe_style_name may still refuse the rest.
    // The error quotes the name as typed.
    const auto safe_name = speech::safe_style_name(folder_name_from(name));
    if (!safe_name) return {{}, "风格名称无效: " + name};
    auto saved = speech::save_voice_style(styles_folder(), *safe_name, features, sample,
                                          std::chrono::system_clock::now());
    if (!saved) return {{}, saved.error};
    return {saved.value->folder, {}};
}

std::string run_conversion(const ConversionOptions& options,
                           const std::function<void(const std::string&)>& log, std::size_t* unlocalized) {
    web2local::WebPageOptions processor_options;
    // Options are copied field by field, so a new one in ConversionOptions has no effect until it
    // gets a line here.
    processor_options.no_clean = options.no_clean;
    processor_options.extract_images = options.extract_images;
    processor_options.keep_audio = options.keep_audio;
    processor_options.extract_inline = options.extract_inline;
    processor_options.download_external = options.download_external;
    processor_options.index_suffix = options.index_suffix;
    processor_options.force_browser = options.force_browser;
    processor_options.single_file = options.single_file;
    processor_options.copy_linked_pages = options.copy_linked_pages;
    processor_options.link_depth = options.link_depth;
    processor_options.page_limit = options.page_limit;
    try {
        // The callback holds `log` by reference, which is fine because the processor is gone
        // before this function returns. Each line is copied into a std::string, the type `log`
        // takes.
        web2local::WebPageProcessor processor(options.input, path_to_utf8(options.output_dir),
                                              processor_options,
                                              [&log](std::string_view line) { log(std::string(line)); });
        const auto result = processor.run();
        // Set even when the result reports failure, but left untouched if an exception comes
        // first, so the caller should initialize it.
        if (unlocalized != nullptr) *unlocalized = result.unlocalized.size();
        return result.success ? std::string() : result.error;
    } catch (const std::exception& error) {
        // Exceptions derived from std::exception end up as the same kind of failure text as a
        // reported error.
        return error.what();
    }
}

}  // namespace tavrin::ui::core
