/*
 * Prepares what the window hands to the speech engine and the texts it shows about speech. A
 * request is put together from the trimmed text and the result of choose_voice; features_for_voice
 * decides beforehand whether the current features may take part.
 */
#include "speech/window_support.h"

#include <cfenv>
#include <cmath>
#include <cstdio>

namespace tavrin::speech {

SpeechRequest window_speech_request(std::string_view text, std::string_view style_name,
                                    const CustomVoiceStyles& custom_styles,
                                    const std::optional<FeatureObject>& current_features, SpeechUse use) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    // Text of nothing but white space has no first character to keep and becomes an empty string;
    // the substr call would throw with npos as its start.
    const auto trimmed =
        first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
    auto choice = choose_voice(style_name, custom_styles, current_features, use);
    return {std::string(trimmed), std::move(choice.voice), std::move(choice.rate), std::move(choice.pitch)};
}

std::optional<FeatureObject> features_for_voice(std::string_view style_name,
                                                const std::optional<FeatureObject>& current_features,
                                                FeaturesSource source) {
    // The lookup serves only as a test for a built-in name; extracted features pass for every
    // style.
    if (source == FeaturesSource::style_file && built_in_style(style_name)) return std::nullopt;
    return current_features;
}

std::string features_label_text(const VoiceFeatures& features) {
    // The default rounding mode rounds halves to the even neighbour.
    const double pitch = std::nearbyint(features.pitch_mean);
    char text[128];
    // A mean of 150.5 shows as 150 and 151.5 as 152; the zero case keeps -0.3 from showing as
    // "-0".
    std::snprintf(text, sizeof text, "%.0f", pitch == 0 ? 0.0 : pitch);
    return "特征提取成功! 音高" + std::string(text) + "Hz 语速" + std::to_string(features.speech_rate) +
           "字/分";
}

std::string tts_missing_text() { return tts_component_name() + "未安装"; }

std::string tts_missing_text_with_install_command() {
    return tts_missing_text() + "\n请运行: " + tts_install_command();
}

}  // namespace tavrin::speech
