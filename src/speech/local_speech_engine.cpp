// The offline engine: eSpeak NG's Mandarin voice "cmn-latn-pinyin" (the plain "cmn" voice reads
// tone numbers in English) with a voice variant chosen after the style's voice id, the rate
// and pitch texts mapped onto eSpeak's speed and base pitch, and MP3 encoding by LAME.
//
// eSpeak NG keeps its state in globals, so syntheses run one after another under a lock.
#include "speech/local_speech_engine.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "speech/mp3_encoder.h"
#include "speech/speech_text.h"

namespace tavrin::speech {
namespace {

constexpr const char* MANDARIN_VOICE = "cmn-latn-pinyin";

std::mutex espeak_mutex;

struct EspeakState {
    int sample_rate = 0;  // 0: not usable
    std::string error;
};

int collect_samples(short* samples, int count, espeak_EVENT* events) {
    if (!samples || count <= 0 || !events) return 0;
    auto* sink = static_cast<std::vector<std::int16_t>*>(events->user_data);
    if (sink) sink->insert(sink->end(), samples, samples + count);
    return 0;
}

const EspeakState& espeak_state() {
    static const EspeakState state = [] {
        EspeakState result;
        // DONT_EXIT: without it a missing data folder ends the whole process.
        const int rate =
            espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 500, nullptr, espeakINITIALIZE_DONT_EXIT);
        if (rate <= 0) {
            result.error = "eSpeak NG 初始化失败（缺少 espeak-ng-data？）";
            return result;
        }
        espeak_SetSynthCallback(collect_samples);
        if (espeak_SetVoiceByName(MANDARIN_VOICE) != EE_OK) {
            result.error = "eSpeak NG 缺少普通话语音 cmn-latn-pinyin";
            return result;
        }
        result.sample_rate = rate;
        return result;
    }();
    return state;
}

}  // namespace

EspeakVoice espeak_voice_for(std::string_view voice_id, std::string_view rate, std::string_view pitch) {
    EspeakVoice voice;
    // Female neural voices get female variants, the male ones male variants, and the two
    // children's voices a high, bright variant; unknown ids fall back by their name's stem.
    struct Mapping {
        std::string_view name;
        std::string_view variant;
        double base_pitch_hz;  // the variant's base pitch, for mapping "+NHz"
        int pitch_offset;      // raises the whole voice (children)
    };
    static constexpr Mapping MAPPINGS[] = {
        {"Xiaoxiao", "f2", 142, 0}, {"Xiaoyi", "f4", 142, 0}, {"Yunxi", "m3", 80, 0},
        {"Yunjian", "m1", 75, 0},   {"Yunyang", "m2", 88, 0}, {"Yunxia", "f5", 160, 18},
        {"Yunyi", "f5", 160, 18},
    };
    const auto stem_start = voice_id.rfind('-');
    std::string_view stem = stem_start == std::string_view::npos ? voice_id : voice_id.substr(stem_start + 1);
    if (stem.ends_with("Neural")) stem.remove_suffix(6);
    const Mapping* chosen = &MAPPINGS[0];
    bool found = false;
    for (const auto& mapping : MAPPINGS) {
        if (mapping.name == stem) {
            chosen = &mapping;
            found = true;
        }
    }
    if (!found && stem.starts_with("Yun")) chosen = &MAPPINGS[2];
    voice.name = std::string(MANDARIN_VOICE) + "+" + std::string(chosen->variant);

    // "+N%" changes eSpeak's normal speed of 175 words per minute by N percent.
    const double percent = parse_signed_amount(rate, "%").value_or(0);
    voice.rate = static_cast<int>(std::lround(espeakRATE_NORMAL * (100 + percent) / 100));
    voice.rate = std::clamp(voice.rate, espeakRATE_MINIMUM, espeakRATE_MAXIMUM);

    // "+NHz" shifts the base pitch by N Hz. eSpeak's pitch setting (50 normal) scales the base
    // pitch roughly exponentially, doubling about every 50 steps.
    const double hertz = parse_signed_amount(pitch, "Hz").value_or(0);
    const double target = std::max(20.0, chosen->base_pitch_hz + hertz);
    const double steps = 50 * std::log2(target / chosen->base_pitch_hz);
    voice.pitch = std::clamp(static_cast<int>(std::lround(50 + steps)) + chosen->pitch_offset, 0, 100);
    return voice;
}

class LocalSpeechEngine final : public SpeechEngine {
  public:
    Outcome<std::string> synthesize(const SpeechRequest& request) override {
        const auto text = speakable_text(request.text);
        if (text.empty()) return Outcome<std::string>::failure("文本内容不能为空");
        const auto voice = espeak_voice_for(request.voice, request.rate, request.pitch);
        std::vector<std::int16_t> samples;
        int sample_rate = 0;
        {
            std::lock_guard lock(espeak_mutex);
            const auto& state = espeak_state();
            if (state.sample_rate <= 0) return Outcome<std::string>::failure(state.error);
            sample_rate = state.sample_rate;
            if (espeak_SetVoiceByName(voice.name.c_str()) != EE_OK &&
                espeak_SetVoiceByName(MANDARIN_VOICE) != EE_OK) {
                return Outcome<std::string>::failure("无法选择 eSpeak NG 语音 " + voice.name);
            }
            espeak_SetParameter(espeakRATE, voice.rate, 0);
            espeak_SetParameter(espeakPITCH, voice.pitch, 0);
            const espeak_ERROR result = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                                     espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, &samples);
            if (result != EE_OK) return Outcome<std::string>::failure("eSpeak NG 合成失败");
            espeak_Synchronize();
        }
        if (samples.empty()) return Outcome<std::string>::failure("语音合成没有产生声音");
        return encode_mp3(samples, sample_rate);
    }
};

Outcome<std::shared_ptr<SpeechEngine>> make_local_speech_engine() {
    {
        std::lock_guard lock(espeak_mutex);
        const auto& state = espeak_state();
        if (state.sample_rate <= 0) return Outcome<std::shared_ptr<SpeechEngine>>::failure(state.error);
    }
    return Outcome<std::shared_ptr<SpeechEngine>>::success(std::make_shared<LocalSpeechEngine>());
}

}  // namespace tavrin::speech
