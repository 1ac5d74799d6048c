// Figures for the speech subsystem: feature extraction of one minute of speech (goal: under
// 1 s) and local synthesis of 200 Chinese characters to MP3 (goal: under 1 s). The speech is
// made by the local engine itself, so the benchmark needs no recordings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "speech/audio_file.h"
#include "speech/speech_engine.h"
#include "speech/voice_feature_extractor.h"

namespace {

using namespace tavrin::speech;
using Clock = std::chrono::steady_clock;

// 200 characters of classroom prose (punctuation included in the count).
const std::string TEXT_200 =
    "同学们好，今天我们一起学习一首古诗。这首诗写的是春天的景色，诗人用简单的语言描绘了花开、鸟鸣和细雨。"
    "请大家先听老师朗读一遍，注意诗句的节奏和停顿，然后跟着老师一起读。读完以后，我们分成小组讨论：诗人为什么"
    "喜欢春天？"
    "诗中哪一句最能表现春天的生机？请每个小组选出一位同学，把你们的想法写在学习单上。最后，我们会请几个小组上"
    "台分享，"
    "其他同学认真倾听，并给出自己的补充和建议。希望大家都在诗歌中发现生活之美。";

template <class Work>
double median_seconds(int runs, Work work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::size_t utf8_characters(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

int main() {
    auto made = make_local_speech_engine();
    if (!made) {
        std::printf("local engine unavailable: %s\n", made.error.c_str());
        return 1;
    }
    auto engine = *made.value;
    const SpeechRequest request{TEXT_200, "zh-CN-XiaoxiaoNeural", "+0%", "+0Hz"};

    std::string mp3;
    const double synthesis = median_seconds(5, [&] { mp3 = *engine->synthesize(request).value; });
    const auto decoded = decode_audio(mp3);
    std::printf(
        "local synthesis of %zu characters to MP3: median %.3f s over 5 runs (goal < 1 s); "
        "%zu bytes, %.1f s of speech\n",
        utf8_characters(TEXT_200), synthesis, mp3.size(), decoded ? decoded.value->seconds() : 0.0);
    if (!decoded) return 1;

    // One minute of speech: the synthesised passage repeated, stored as a 44.1 kHz WAV file (so
    // that resampling is measured too) and as the MP3 itself repeated.
    const auto folder = std::filesystem::temp_directory_path() / "tavrin_speech_bench";
    std::filesystem::create_directories(folder);
    const auto& speech = decoded.value->samples;
    std::vector<std::int16_t> minute;
    const std::size_t rate = 44100;
    const double step = static_cast<double>(decoded.value->sample_rate) / rate;
    for (std::size_t i = 0; minute.size() < 60 * rate; ++i) {
        const auto source = static_cast<std::size_t>(static_cast<double>(i) * step) % speech.size();
        minute.push_back(static_cast<std::int16_t>(std::clamp(speech[source], -1.0f, 1.0f) * 32767));
    }
    const auto wav = folder / "minute.wav";
    if (auto error = write_wav_pcm16(wav, minute, static_cast<int>(rate), 1); !error.empty()) {
        std::printf("cannot write %s: %s\n", wav.c_str(), error.c_str());
        return 1;
    }

    VoiceFeatures features;
    const double extraction = median_seconds(5, [&] {
        VoiceFeatureExtractor extractor;
        features = *extractor.extract_from_file(wav);
    });
    std::printf(
        "feature extraction of 60 s of speech (44.1 kHz WAV): median %.3f s over 5 runs (goal < 1 s)\n",
        extraction);
    const double syllables_per_minute =
        static_cast<double>(utf8_characters(TEXT_200)) * 60 / decoded.value->seconds();
    std::printf(
        "  pitch_mean %.1f Hz, pitch_std %.1f, speech_rate %lld onsets/min (text: about %.0f "
        "characters/min), "
        "pause_frequency %.2f, energy_mean %.4f, energy_std %.4f\n",
        features.pitch_mean, features.pitch_std, features.speech_rate, syllables_per_minute,
        features.pause_frequency, features.energy_mean, features.energy_std);
    std::filesystem::remove_all(folder);
    return 0;
}
