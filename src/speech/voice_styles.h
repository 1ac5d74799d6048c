// Voice styles: the six built-in styles, the custom styles laid over them, and the rules that
// pick the voice, rate and pitch of a synthesis from a style name and measured voice features.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::speech {

// Features as they travel through the window and the style files: normally a voice features
// record, but after a style file was loaded whatever object that file held.
using FeatureObject = nlohmann::ordered_json;

inline constexpr std::string_view DEFAULT_STYLE_NAME = "温柔女声";
inline constexpr std::string_view DEFAULT_VOICE = "zh-CN-XiaoxiaoNeural";
inline constexpr std::string_view DEFAULT_RATE = "+0%";
inline constexpr std::string_view DEFAULT_PITCH = "+0Hz";
// The last entry of the window's style list: choosing it opens a style file.
inline constexpr std::string_view STYLE_FILE_ENTRY = "自定义风格文件";
// The style name shown after a style file was loaded; unknown to the table on purpose.
inline constexpr std::string_view LOADED_STYLE_NAME = "自定义语音";

struct BuiltInVoiceStyle {
    std::string_view name;
    std::string_view voice;
    std::string_view rate;
    std::string_view pitch;
};

// In the order of the window's style list and of the styles API.
inline constexpr std::array<BuiltInVoiceStyle, 6> VOICE_STYLES{{
    {"温柔女声", "zh-CN-XiaoxiaoNeural", "-10%", "+5Hz"},
    {"活力男声", "zh-CN-YunxiNeural", "+10%", "-5Hz"},
    {"新闻播音", "zh-CN-YunjianNeural", "+0%", "+0Hz"},
    {"故事讲述", "zh-CN-YunxiaNeural", "-15%", "+10Hz"},
    {"客服客服", "zh-CN-YunyangNeural", "+5%", "+0Hz"},
    {"童声活泼", "zh-CN-YunyiNeural", "+20%", "+20Hz"},
}};

// A voice style record; custom styles carry the features their rate and pitch come from.
struct VoiceStyle {
    std::string voice;
    std::string rate;
    std::string pitch;
    std::optional<FeatureObject> custom_features;
};

// Custom styles by name, in the order the styles folder listed them.
using CustomVoiceStyles = std::vector<std::pair<std::string, VoiceStyle>>;

struct RatePitch {
    std::string rate;   // "+10%"
    std::string pitch;  // "-5Hz"
    bool operator==(const RatePitch&) const = default;
};

// Maps features to a rate and pitch text: a pitch shift of (pitch_mean - 150) / 3 Hz and a rate
// change of (speech_rate - 150) * 20 / 150 percent (150 standing in for an absent value), both
// truncated toward zero and never clamped. Throws std::invalid_argument when a present value is not a number.
RatePitch features_to_rate_pitch(const FeatureObject& features);

// The record of a built-in style, or nothing for an unknown name.
std::optional<VoiceStyle> built_in_style(std::string_view name);

// A custom style record built from saved features.
VoiceStyle custom_style_record(FeatureObject features);

// Which synthesis the choice is for: saving looks at the custom styles too, reading aloud
// only at the built-in table.
enum class SpeechUse { save_file, read_aloud };

struct VoiceChoice {
    std::string voice;
    std::string rate;
    std::string pitch;
    bool operator==(const VoiceChoice&) const = default;
};

// The voice, rate and pitch for a style name: the style's record ("温柔女声" for an unknown
// name), its rate and pitch replaced by those of its own custom features or else of the
// current features when there are any.
VoiceChoice choose_voice(std::string_view style_name, const CustomVoiceStyles& custom_styles,
                         const std::optional<FeatureObject>& current_features, SpeechUse use);

// The values of the window's style list: the built-in names, the custom names that are not
// among them, then "自定义风格文件".
std::vector<std::string> voice_style_names(const CustomVoiceStyles& custom_styles);

}  // namespace tavrin::speech
