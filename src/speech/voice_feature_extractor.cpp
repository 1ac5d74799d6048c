#include "speech/voice_feature_extractor.h"

#include <aubio/aubio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "app/console.h"
#include "speech/audio_file.h"

namespace tavrin::speech {
namespace {

// YIN's confidence is one minus the depth of the chosen dip; voiced speech stays well above
// this, while noise, clicks and the decay of a sound fall below it.
constexpr float MIN_PITCH_CONFIDENCE = 0.8f;
// Below the dither, so that only digital silence counts as silence for the onset detector.
constexpr float ONSET_SILENCE_DB = -100.0f;
constexpr float ONSET_DITHER = 3e-5f;  // about -90 dBFS
// An onset counts only with a peak of at least -54 dBFS within half a frame of it.
constexpr float MIN_ONSET_PEAK = 0.002f;

struct FvecDeleter {
    void operator()(fvec_t* vector) const { del_fvec(vector); }
};
struct PitchDeleter {
    void operator()(aubio_pitch_t* pitch) const { del_aubio_pitch(pitch); }
};
struct OnsetDeleter {
    void operator()(aubio_onset_t* onset) const { del_aubio_onset(onset); }
};
using Fvec = std::unique_ptr<fvec_t, FvecDeleter>;

struct MeanStd {
    double mean = 0;
    double std = 0;
};

template <class Values>
MeanStd mean_and_population_std(const Values& values) {
    MeanStd result;
    if (values.empty()) return result;
    double sum = 0;
    for (const auto value : values) sum += value;
    result.mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (const auto value : values) squares += (value - result.mean) * (value - result.mean);
    result.std = std::sqrt(squares / static_cast<double>(values.size()));
    return result;
}

// Feeds the signal hop by hop (the last hop padded with zeros) to `step`.
template <class Step>
void for_each_hop(const std::vector<float>& samples, fvec_t* hop, Step step) {
    const std::size_t hop_length = hop->length;
    for (std::size_t start = 0; start < samples.size(); start += hop_length) {
        for (std::size_t i = 0; i < hop_length; ++i) {
            hop->data[i] = start + i < samples.size() ? samples[start + i] : 0.0f;
        }
        step();
    }
}

Outcome<std::vector<double>> track_pitch(const std::vector<float>& samples) {
    std::unique_ptr<aubio_pitch_t, PitchDeleter> pitch(
        new_aubio_pitch("yinfast", ANALYSIS_FRAME_LENGTH, ANALYSIS_HOP_LENGTH, ANALYSIS_SAMPLE_RATE));
    if (!pitch) return Outcome<std::vector<double>>::failure("无法创建音高检测器");
    aubio_pitch_set_unit(pitch.get(), "Hz");
    Fvec hop(new_fvec(ANALYSIS_HOP_LENGTH));
    Fvec out(new_fvec(1));
    std::vector<double> frequencies;
    for_each_hop(samples, hop.get(), [&] {
        aubio_pitch_do(pitch.get(), hop.get(), out.get());
        const double frequency = out->data[0];
        if (frequency < MIN_SPEECH_PITCH || frequency > MAX_SPEECH_PITCH) return;
        if (aubio_pitch_get_confidence(pitch.get()) < MIN_PITCH_CONFIDENCE) return;
        frequencies.push_back(frequency);
    });
    return Outcome<std::vector<double>>::success(std::move(frequencies));
}

// Onsets by rises of energy, which mark syllables and other sound events but not their ends.
// aubio drops an onset when the hop that reports it is digitally silent, which after a short
// sound it usually is; a faint, fixed dither keeps those hops above the silence gate, and
// onsets where the original signal has no audible sound nearby are not counted.
Outcome<std::size_t> count_onsets(const std::vector<float>& samples) {
    std::unique_ptr<aubio_onset_t, OnsetDeleter> onset(
        new_aubio_onset("energy", ANALYSIS_FRAME_LENGTH / 2, ANALYSIS_HOP_LENGTH, ANALYSIS_SAMPLE_RATE));
    if (!onset) return Outcome<std::size_t>::failure("无法创建起音检测器");
    aubio_onset_set_silence(onset.get(), ONSET_SILENCE_DB);
    Fvec hop(new_fvec(ANALYSIS_HOP_LENGTH));
    Fvec out(new_fvec(1));
    std::uint32_t dither_state = 1;
    std::size_t count = 0;
    for (std::size_t start = 0; start < samples.size(); start += ANALYSIS_HOP_LENGTH) {
        for (std::size_t i = 0; i < ANALYSIS_HOP_LENGTH; ++i) {
            dither_state = dither_state * 1664525u + 1013904223u;
            const float dither = ONSET_DITHER * (static_cast<float>(dither_state >> 8) / 8388608.0f - 1.0f);
            hop->data[i] = (start + i < samples.size() ? samples[start + i] : 0.0f) + dither;
        }
        aubio_onset_do(onset.get(), hop.get(), out.get());
        if (out->data[0] <= 0) continue;
        const std::size_t position = aubio_onset_get_last(onset.get());
        const std::size_t from =
            position > ANALYSIS_FRAME_LENGTH / 2 ? position - ANALYSIS_FRAME_LENGTH / 2 : 0;
        const std::size_t to = std::min(samples.size(), position + ANALYSIS_FRAME_LENGTH / 2);
        float peak = 0;
        for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(samples[i]));
        if (peak >= MIN_ONSET_PEAK) ++count;
    }
    return Outcome<std::size_t>::success(count);
}

// RMS of frames of ANALYSIS_FRAME_LENGTH samples centred every ANALYSIS_HOP_LENGTH samples,
// zeros standing in beyond both ends.
std::vector<double> frame_rms(const std::vector<float>& samples) {
    const std::size_t count = 1 + samples.size() / ANALYSIS_HOP_LENGTH;
    // Prefix sums of squares make every frame O(1).
    std::vector<double> prefix(samples.size() + 1, 0.0);
    for (std::size_t i = 0; i < samples.size(); ++i)
        prefix[i + 1] = prefix[i] + double(samples[i]) * samples[i];
    std::vector<double> rms(count);
    const long long half = ANALYSIS_FRAME_LENGTH / 2;
    const long long size = static_cast<long long>(samples.size());
    for (std::size_t frame = 0; frame < count; ++frame) {
        const long long centre = static_cast<long long>(frame) * ANALYSIS_HOP_LENGTH;
        const long long begin = std::max(0LL, centre - half);
        const long long end = std::min(size, centre + half);
        const double energy = end > begin ? prefix[end] - prefix[begin] : 0.0;
        rms[frame] = std::sqrt(std::max(0.0, energy) / ANALYSIS_FRAME_LENGTH);
    }
    return rms;
}

}  // namespace

FeatureObject VoiceFeatures::to_json() const {
    FeatureObject record = FeatureObject::object();
    record["pitch_mean"] = pitch_mean;
    record["pitch_std"] = pitch_std;
    record["speech_rate"] = speech_rate;
    record["pause_frequency"] = pause_frequency;
    record["energy_mean"] = energy_mean;
    record["energy_std"] = energy_std;
    return record;
}

VoiceFeatureExtractor::VoiceFeatureExtractor(AnalysisFacilities facilities) : facilities_(facilities) {}

VoiceFeatures VoiceFeatureExtractor::features() const {
    std::lock_guard lock(mutex_);
    return features_;
}

void VoiceFeatureExtractor::set_facilities(AnalysisFacilities facilities) {
    std::lock_guard lock(mutex_);
    facilities_ = facilities;
}

std::optional<VoiceFeatures> VoiceFeatureExtractor::extract_from_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    auto outcome = extract(path);
    if (!outcome) {
        console_line("特征提取错误: " + outcome.error);
        return std::nullopt;
    }
    return outcome.value;
}

Outcome<VoiceFeatures> VoiceFeatureExtractor::extract(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    try {
        return extract_locked(path);
    } catch (const std::exception& failure) {
        return Outcome<VoiceFeatures>::failure(failure.what());
    }
}

Outcome<VoiceFeatures> VoiceFeatureExtractor::extract_locked(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return Outcome<VoiceFeatures>::failure("文件不存在或不是普通文件");
    if (facilities_.audio_analysis) return analysis_locked(path);
    if (facilities_.wav_reader) return waveform_locked(path);
    return Outcome<VoiceFeatures>::success(features_);
}

Outcome<VoiceFeatures> VoiceFeatureExtractor::extract_with_analysis(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    return analysis_locked(path);
}

Outcome<VoiceFeatures> VoiceFeatureExtractor::extract_with_waveform(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    return waveform_locked(path);
}

Outcome<VoiceFeatures> VoiceFeatureExtractor::analysis_locked(const std::filesystem::path& path) {
    auto audio = load_mono(path, ANALYSIS_SAMPLE_RATE);
    if (!audio) return Outcome<VoiceFeatures>::failure(audio.error);
    const auto& samples = audio.value->samples;

    auto frequencies = track_pitch(samples);
    if (!frequencies) return Outcome<VoiceFeatures>::failure(frequencies.error);
    auto onsets = count_onsets(samples);
    if (!onsets) return Outcome<VoiceFeatures>::failure(onsets.error);
    const auto rms = frame_rms(samples);

    // Compute everything first so that a failure leaves the record untouched.
    VoiceFeatures updated = features_;
    if (!frequencies.value->empty()) {
        const auto pitch = mean_and_population_std(*frequencies.value);
        updated.pitch_mean = pitch.mean;
        updated.pitch_std = pitch.std;
    }
    const auto energy = mean_and_population_std(rms);
    updated.energy_mean = energy.mean;
    updated.energy_std = energy.std;
    const double seconds = static_cast<double>(samples.size()) / ANALYSIS_SAMPLE_RATE;
    updated.speech_rate =
        static_cast<long long>(std::trunc(static_cast<double>(*onsets.value) * 60 / seconds));
    std::size_t quiet = 0;
    for (const double value : rms) {
        if (value < 0.3 * energy.mean) ++quiet;
    }
    updated.pause_frequency = static_cast<double>(quiet) / static_cast<double>(rms.size());
    features_ = updated;
    return Outcome<VoiceFeatures>::success(features_);
}

Outcome<VoiceFeatures> VoiceFeatureExtractor::waveform_locked(const std::filesystem::path& path) {
    if (!facilities_.numeric) return Outcome<VoiceFeatures>::success(features_);
    auto wav = read_wav_first_channel(path);
    if (!wav) return Outcome<VoiceFeatures>::failure(wav.error);
    const auto& samples = wav.value->samples;

    std::vector<double> magnitudes;
    magnitudes.reserve(samples.size());
    for (const auto sample : samples) magnitudes.push_back(std::fabs(sample / 32768.0));
    const auto energy = mean_and_population_std(magnitudes);

    const auto sign = [](std::int16_t value) { return (value > 0) - (value < 0); };
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (sign(samples[i - 1]) != sign(samples[i])) ++crossings;
    }
    // The factor is 500 whatever the file's sample rate: the result is a zero-crossing measure,
    // not a frequency.
    features_.energy_mean = energy.mean;
    features_.energy_std = energy.std;
    features_.pitch_mean = static_cast<double>(crossings) * 500 / static_cast<double>(samples.size());
    return Outcome<VoiceFeatures>::success(features_);
}

}  // namespace tavrin::speech
