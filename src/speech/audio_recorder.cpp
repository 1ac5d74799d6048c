/*
 * Collects blocks from the input stream in frames_ until the flag falls or a read fails, and later
 * joins them into one WAV file. The flag is atomic but frames_ has no lock, so other threads must
 * leave frames_ alone until the capture has returned.
 */
#include "speech/audio_recorder.h"

#include "app/console.h"
#include "speech/audio_file.h"

namespace tavrin::speech {

AudioRecorder::AudioRecorder(std::shared_ptr<AudioDevices> devices) : devices_(std::move(devices)) {}

bool AudioRecorder::start_recording() {
    if (!devices_ || !devices_->input_available()) return false;
    // Raised before the device opens, so a stop during opening is kept and the loop ends without
    // reading.
    recording_ = true;
    frames_.clear();
    auto opened = devices_->open_default_input({SAMPLE_RATE, CHANNELS, FRAMES_PER_BUFFER});
    if (!opened.stream) {
        console_line("录制出错: " + opened.error);
        recording_ = false;
        return false;
    }
    while (recording_.load()) {
        std::vector<std::int16_t> block(static_cast<std::size_t>(FRAMES_PER_BUFFER * CHANNELS));
        // A failed read drops its own block, keeps the earlier ones and still counts as a finished
        // capture.
        if (!opened.stream->read(block.data(), FRAMES_PER_BUFFER).empty()) break;
        frames_.push_back(std::move(block));
    }
    recording_ = false;
    opened.stream.reset();  // _cleanup: stop, close, release the audio system
    return true;
}

void AudioRecorder::stop_recording() { recording_ = false; }

bool AudioRecorder::save_recording(const std::filesystem::path& path) {
    if (frames_.empty()) return false;
    std::vector<std::int16_t> samples;
    samples.reserve(frames_.size() * FRAMES_PER_BUFFER * CHANNELS);
    for (const auto& block : frames_) samples.insert(samples.end(), block.begin(), block.end());
    if (auto error = write_wav_pcm16(path, samples, SAMPLE_RATE, CHANNELS); !error.empty()) {
        console_line("保存失败: " + error);
        return false;
    }
    return true;
}

}  // namespace tavrin::speech
