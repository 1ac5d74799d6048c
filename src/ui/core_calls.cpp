#include "ui/core_calls.h"

#include "app/paths.h"
#include "webgen/prompts.h"

namespace tavrin::ui::core {

namespace {

const char* const IMAGE_EXTENSIONS[] = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".svg"};

std::string lower_ascii(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

Attachment make_attachment(const std::filesystem::path& file) {
    Attachment attachment{path_to_utf8(file), path_to_utf8(file.filename()), "document"};
    const auto extension = lower_ascii(path_to_utf8(file.extension()));
    for (const char* image : IMAGE_EXTENSIONS) {
        if (extension == image) attachment.type = "image";
    }
    return attachment;
}

AiClient::AiClient() = default;
AiClient::~AiClient() = default;

ChatOutcome chat(AiClient&, const std::string&, const std::vector<Attachment>&) { return {NOT_AVAILABLE, true}; }

ImageResult generate_image(AiClient&, const std::string&, const std::string&) { return {std::nullopt, NOT_AVAILABLE}; }

bool save_image_from_url(AiClient&, const std::string&, const std::filesystem::path&) { return false; }

std::optional<std::string> run_video_task(AiClient&, const std::string&, const std::string&, const std::string&, int,
                                          int, const std::function<void()>&) {
    return std::nullopt;
}

std::string store_video(const std::string&, const std::filesystem::path&, bool& was_download) {
    was_download = false;
    return NOT_AVAILABLE;
}

std::string compose_web_prompt(const std::string& key, const std::string& prompt,
                               const std::string& server_address_text, const nlohmann::json& records,
                               bool add_qr) {
    std::string composed;
    if (key == "simple_web") {
        composed = std::string(webgen::SIMPLE_WEB_PROMPT_PREFIX()) + "\n" + prompt;
    } else {
        composed = std::string(webgen::INTERACTIVE_WEB_PROMPT_TEMPLATE());
        composed = webgen::replace_all(composed, "{{prompt}}", prompt);
        composed = webgen::replace_all(composed, "{{page_type}}", webgen::page_type_label(key));
        composed = webgen::replace_all(composed, "{{ref_content}}", "");
    }
    composed = webgen::replace_all(composed, "__SERVER_URL__", server_address_text);
    if (records.is_array() && !records.empty()) {
        composed += "\n\n【已提交数据（共" + std::to_string(records.size()) + "条）】\n" + records.dump(2) +
                    "\n\n请基于以上提交数据进行分析和处理。";
    }
    if (add_qr) composed += "\n\n" + std::string(webgen::QR_CODE_INSTRUCTION());
    return composed;
}

nlohmann::json fetch_submissions_for_task(const std::string&) { return nlohmann::json::array(); }

SavedFile save_generated_page(const std::string&, const std::string&, const std::string&) {
    return {{}, NOT_AVAILABLE};
}

std::vector<std::string> voice_style_names() {
    return {"温柔女声", "活力男声", "新闻播音", "故事讲述", "客服客服", "童声活泼"};
}

bool tts_available() { return false; }
bool audio_input_available() { return false; }
std::string tts_component_name() { return "语音合成组件"; }
std::string tts_install_command() { return "scripts/setup"; }

std::string synthesize_to_file(const std::string&, const std::string&, const std::map<std::string, nlohmann::json>&,
                               const std::optional<nlohmann::json>&, const std::filesystem::path&) {
    return NOT_AVAILABLE;
}

std::string speak(const std::string&, const std::string&, const std::optional<nlohmann::json>&) {
    return NOT_AVAILABLE;
}

std::vector<std::pair<std::string, nlohmann::json>> load_custom_voice_styles() { return {}; }

SavedFile save_voice_style(const std::string&, const nlohmann::json&, const std::optional<std::filesystem::path>&) {
    return {{}, NOT_AVAILABLE};
}

LoadedStyle load_style_file(const std::filesystem::path&) { return {{}, {}, NOT_AVAILABLE, false}; }

struct Recorder::Impl {};
Recorder::Recorder(std::shared_ptr<AudioDevice>) : impl_(std::make_unique<Impl>()) {}
Recorder::~Recorder() = default;
bool Recorder::start_recording() { return false; }
void Recorder::stop_recording() {}
bool Recorder::save_recording(const std::filesystem::path&) { return false; }

struct FeatureExtractor::Impl {};
FeatureExtractor::FeatureExtractor() : impl_(std::make_unique<Impl>()) {}
FeatureExtractor::~FeatureExtractor() = default;
std::optional<nlohmann::json> FeatureExtractor::extract_from_file(const std::filesystem::path&) { return std::nullopt; }

std::string reference_reading_text() { return {}; }

std::string run_conversion(const ConversionOptions&, const std::function<void(const std::string&)>&) {
    return NOT_AVAILABLE;
}

}  // namespace tavrin::ui::core
