// Synthesised audio for the speech tests: tones, silences and clicks with known answers,
// written in any format libsndfile writes.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace tavrin::speech::testing {

struct Signal {
    std::vector<float> samples;  // mono, -1 to 1
    int sample_rate = 22050;

    Signal& tone(double frequency, double seconds, double amplitude = 0.5, double phase = 0) {
        const auto count = static_cast<std::size_t>(seconds * sample_rate);
        const std::size_t start = samples.size();
        for (std::size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(start + i) / sample_rate;
            samples.push_back(
                static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t + phase)));
        }
        return *this;
    }
    Signal& silence(double seconds) {
        samples.insert(samples.end(), static_cast<std::size_t>(seconds * sample_rate), 0.0f);
        return *this;
    }
    // A short burst of broadband noise: a click.
    Signal& click(double seconds_after, double amplitude = 0.8) {
        silence(seconds_after);
        unsigned state = 12345;
        for (int i = 0; i < sample_rate / 500; ++i) {  // 2 ms
            state = state * 1103515245u + 12345u;
            samples.push_back(static_cast<float>(amplitude * ((state >> 16) % 2000 / 1000.0 - 1.0)));
        }
        return *this;
    }
    double seconds() const { return static_cast<double>(samples.size()) / sample_rate; }
};

// Writes the signal; with `channels` > 1 the first channel holds the signal and the others
// hold `other_channel` (silence when empty).
inline void write_audio(const std::filesystem::path& path, const Signal& signal, int format, int channels = 1,
                        const std::vector<float>& other_channel = {}) {
    SF_INFO info{};
    info.samplerate = signal.sample_rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error(std::string("cannot write fixture: ") + sf_strerror(nullptr));
    std::vector<float> frames;
    frames.reserve(signal.samples.size() * channels);
    for (std::size_t i = 0; i < signal.samples.size(); ++i) {
        frames.push_back(signal.samples[i]);
        for (int c = 1; c < channels; ++c)
            frames.push_back(i < other_channel.size() ? other_channel[i] : 0.0f);
    }
    sf_writef_float(file, frames.data(), static_cast<sf_count_t>(signal.samples.size()));
    sf_close(file);
}

inline void write_wav16(const std::filesystem::path& path, const Signal& signal) {
    write_audio(path, signal, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

}  // namespace tavrin::speech::testing
