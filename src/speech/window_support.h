// What the media tab needs from the speech subsystem beyond the engines, recorder, extractor
// and style files: the request for a synthesis, and the texts it shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "speech/speech_engine.h"
#include "speech/voice_feature_extractor.h"
#include "speech/voice_styles.h"

namespace tavrin::speech {

// The window's recording, relative to the working folder and replaced by every new recording.
inline constexpr std::string_view TEMP_RECORDING_FILE = "temp_recording.wav";

// The request for `generate_voice` (SpeechUse::save_file) or `speak_text`
// (SpeechUse::read_aloud): the text without surrounding white space and the voice, rate and
// pitch that choose_voice gives for the style name as it was when the button was pressed.
SpeechRequest window_speech_request(std::string_view text, std::string_view style_name,
                                    const CustomVoiceStyles& custom_styles,
                                    const std::optional<FeatureObject>& current_features, SpeechUse use);

// Where the window's current features came from.
enum class FeaturesSource { extracted, style_file };

// The features a synthesis in `style_name` uses beside its style: the current features, except
// that features loaded from a style file never change a built-in voice (a style file is any
// file a teacher found; it only speaks through "自定义语音").
std::optional<FeatureObject> features_for_voice(std::string_view style_name,
                                                const std::optional<FeatureObject>& current_features,
                                                FeaturesSource source);

// "特征提取成功! 音高{p}Hz 语速{r}字/分": the pitch rounded to a whole number (a half to the even
// neighbour), the rate as it is.
std::string features_label_text(const VoiceFeatures& features);

// The texts of the two "未安装" error boxes: the speech component's name with "未安装", and for
// reading aloud a second line with the install command.
std::string tts_missing_text();
std::string tts_missing_text_with_install_command();

}  // namespace tavrin::speech
