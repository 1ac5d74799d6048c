// VoiceFeatureExtractor measures a recording and summarises the speaker: average pitch and its
// spread, pace (onsets per minute), the share of quiet frames, loudness and its spread.
//
// The analysis path loads any common format with libsndfile, resamples it to 22050 Hz mono,
// tracks pitch with aubio's "yinfast" (the exact YIN difference function, computed by FFT),
// keeping only confident frames between 50 and 600 Hz so that clicks, breath and octave
// errors do not count as voice, and counts onsets as rises of energy with aubio. The waveform path is the
// crude fall-back on raw WAV samples. Each extraction updates the extractor's record in place, so one
// extractor serves one extraction at a time (a second call waits for the first).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "speech/outcome.h"
#include "speech/voice_styles.h"

namespace tavrin::speech {

struct VoiceFeatures {
    double pitch_mean = 150.0;
    double pitch_std = 20.0;
    long long speech_rate = 150;
    double pause_frequency = 0.2;
    double energy_mean = 0.5;
    double energy_std = 0.1;

    // The record in the field order of features.json.
    FeatureObject to_json() const;
};

// Which facilities an extractor may use; all are present in this build, and tests switch them
// off to exercise the fall-backs.
struct AnalysisFacilities {
    bool audio_analysis = true;  // AUDIO_ANALYSIS_AVAILABLE
    bool wav_reader = true;      // WAV_READER_AVAILABLE
    bool numeric = true;         // NUMERIC_AVAILABLE
};

inline constexpr int ANALYSIS_SAMPLE_RATE = 22050;
inline constexpr int ANALYSIS_FRAME_LENGTH = 2048;
inline constexpr int ANALYSIS_HOP_LENGTH = 512;
inline constexpr double MIN_SPEECH_PITCH = 50.0;
inline constexpr double MAX_SPEECH_PITCH = 600.0;

class VoiceFeatureExtractor {
  public:
    explicit VoiceFeatureExtractor(AnalysisFacilities facilities = {});

    // The record after measuring the file, or nothing (missing file, or a failure, which is
    // printed as "特征提取错误: {e}").
    std::optional<VoiceFeatures> extract_from_file(const std::filesystem::path& path);
    // The same with the failure's text instead of the console line.
    Outcome<VoiceFeatures> extract(const std::filesystem::path& path);

    // _extract_with_analysis and _extract_with_waveform: a copy of the record after that path.
    Outcome<VoiceFeatures> extract_with_analysis(const std::filesystem::path& path);
    Outcome<VoiceFeatures> extract_with_waveform(const std::filesystem::path& path);

    VoiceFeatures features() const;
    void set_facilities(AnalysisFacilities facilities);

  private:
    Outcome<VoiceFeatures> extract_locked(const std::filesystem::path& path);
    Outcome<VoiceFeatures> analysis_locked(const std::filesystem::path& path);
    Outcome<VoiceFeatures> waveform_locked(const std::filesystem::path& path);

    mutable std::mutex mutex_;  // one extraction at a time
    AnalysisFacilities facilities_;
    VoiceFeatures features_;
};

}  // namespace tavrin::speech
