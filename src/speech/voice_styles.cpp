/*
 * Turns a style name and measured voice features into the voice, rate and pitch texts of a
 * synthesis. choose_voice first settles on one style record, then lets features overwrite its rate
 * and pitch through features_to_rate_pitch, which reads the JSON with number_or and prints with
 * signed_text. Nothing is kept between calls.
 */
#include "speech/voice_styles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tavrin::speech {
namespace {

// An absent key, or features that are no JSON object, give the fallback; a key that is present but
// holds no number, null included, throws.
double number_or(const FeatureObject& features, const char* key, double fallback) {
    if (!features.is_object()) return fallback;
    const auto found = features.find(key);
    if (found == features.end()) return fallback;
    if (!found->is_number()) throw std::invalid_argument(std::string(key) + " 不是数字");
    return found->get<double>();
}

// A signed whole number with its unit; zero carries a plus sign. The number is printed from the
// truncated double so that values beyond any integer type still print exactly.
std::string signed_text(double value, std::string_view unit) {
    double whole = std::trunc(value);
    // A value of -0.4 truncates to -0.0, which passes the sign test below and would print as
    // "+-0".
    if (whole == 0) whole = 0;  // no "-0"
    // The largest double has 309 digits, so sign and terminator fit as well.
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.0f", whole);
    std::string text = whole >= 0 ? "+" : "";
    text += digits;
    text += unit;
    return text;
}

VoiceStyle record_of(const BuiltInVoiceStyle& style) {
    return {std::string(style.voice), std::string(style.rate), std::string(style.pitch), std::nullopt};
}

}  // namespace

RatePitch features_to_rate_pitch(const FeatureObject& features) {
    const double pitch_mean = number_or(features, "pitch_mean", 150);
    // A mean of 180 gives +10 and so "+10Hz"; 140 gives -3.33 and so "-3Hz".
    const double pitch_shift = (pitch_mean - 150) / 30 * 10;
    const double speech_rate = number_or(features, "speech_rate", 150);
    // A speech rate of 300 gives "+20%", and 140 gives -1.33, cut to "-1%".
    const double rate_change = (speech_rate - 150) / 150 * 20;
    return {signed_text(rate_change, "%"), signed_text(pitch_shift, "Hz")};
}

std::optional<VoiceStyle> built_in_style(std::string_view name) {
    for (const auto& style : VOICE_STYLES) {
        if (style.name == name) return record_of(style);
    }
    return std::nullopt;
}

VoiceStyle custom_style_record(FeatureObject features) {
    return {std::string(DEFAULT_VOICE), std::string(DEFAULT_RATE), std::string(DEFAULT_PITCH),
            std::move(features)};
}

VoiceChoice choose_voice(std::string_view style_name, const CustomVoiceStyles& custom_styles,
                         const std::optional<FeatureObject>& current_features, SpeechUse use) {
    std::optional<VoiceStyle> style;
    if (use == SpeechUse::save_file) {
        for (const auto& [name, record] : custom_styles) {
            if (name == style_name) {
                style = record;
                break;
            }
        }
    }
    // Built-in names are tried only after the custom ones, so when saving, a custom style hides a
    // built-in style of the same name.
    if (!style) style = built_in_style(style_name);
    if (!style) style = built_in_style(DEFAULT_STYLE_NAME);

    VoiceChoice choice{style->voice, style->rate.empty() ? std::string(DEFAULT_RATE) : style->rate,
                       style->pitch.empty() ? std::string(DEFAULT_PITCH) : style->pitch};
    const FeatureObject* features = nullptr;
    // The style's own features win over the current ones; either kind replaces rate and pitch
    // together and leaves the voice alone.
    if (style->custom_features) {
        features = &*style->custom_features;
    } else if (current_features) {
        features = &*current_features;
    }
    if (features) {
        auto [rate, pitch] = features_to_rate_pitch(*features);
        choice.rate = std::move(rate);
        choice.pitch = std::move(pitch);
    }
    return choice;
}

std::vector<std::string> voice_style_names(const CustomVoiceStyles& custom_styles) {
    std::vector<std::string> names;
    for (const auto& style : VOICE_STYLES) names.emplace_back(style.name);
    for (const auto& [name, record] : custom_styles) {
        // Searching the list built so far also drops a custom name that occurs twice.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    names.emplace_back(STYLE_FILE_ENTRY);
    return names;
}

}  // namespace tavrin::speech
