// Reading and writing audio files with libsndfile (WAV, FLAC, OGG and MP3 are read; WAV is
// written) and resampling with libsamplerate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "speech/outcome.h"

namespace tavrin::speech {

// Analysis never reads more than the first ten minutes of a file, however long it is.
inline constexpr double MAX_ANALYSIS_SECONDS = 600.0;

struct MonoAudio {
    std::vector<float> samples;  // -1 to 1
    int sample_rate = 0;
};

struct DecodedAudio {
    std::vector<float> samples;  // interleaved, -1 to 1
    int sample_rate = 0;
    int channels = 0;
    double seconds() const {
        return sample_rate > 0 && channels > 0 ? static_cast<double>(samples.size()) / channels / sample_rate
                                               : 0;
    }
};

// Loads at most `max_seconds` of a file of any readable format, mixed down to one channel
// (the mean of the channels) and resampled to `target_rate`.
Outcome<MonoAudio> load_mono(const std::filesystem::path& path, int target_rate,
                             double max_seconds = MAX_ANALYSIS_SECONDS);

// Decodes audio held in memory (an MP3 reply of a speech engine, for example).
Outcome<DecodedAudio> decode_audio(std::string_view bytes);

struct WavChannel {
    std::vector<std::int16_t> samples;  // the first channel as 16-bit values
    int sample_rate = 0;
};

// Reads the first channel of a WAV file as 16-bit values (other sample formats are scaled to
// that range). Files of other containers are refused.
Outcome<WavChannel> read_wav_first_channel(const std::filesystem::path& path,
                                           double max_seconds = MAX_ANALYSIS_SECONDS);

// Writes 16-bit PCM samples as a RIFF/WAVE file. The file appears complete or not at all.
// Returns an empty text on success, else the failure's text.
std::string write_wav_pcm16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                            int sample_rate, int channels);

}  // namespace tavrin::speech
