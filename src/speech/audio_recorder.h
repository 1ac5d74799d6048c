// AudioRecorder captures the microphone into memory until told to stop and writes the capture
// as a WAV file: signed 16-bit mono at 44100 Hz, read in blocks of 1024 frames.
//
// start_recording blocks until the capture ends, so it runs on a worker thread; stop_recording
// is called from another thread and only clears an atomic flag, which the capture loop sees
// after its current read (at most one block, about 23 ms, later). The stream is closed by the
// capture thread itself, never while it reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "speech/audio_devices.h"

namespace tavrin::speech {

class AudioRecorder {
  public:
    static constexpr int SAMPLE_RATE = 44100;
    static constexpr int CHANNELS = 1;
    static constexpr int FRAMES_PER_BUFFER = 1024;

    explicit AudioRecorder(std::shared_ptr<AudioDevices> devices = portaudio_devices());

    // True when a capture ran and has ended; false when capture is not available or the
    // stream could not be opened ("录制出错: {e}" is printed then).
    bool start_recording();
    void stop_recording();
    // True when the file was written; false when nothing was captured or writing failed
    // ("保存失败: {e}" is printed then). Call only after start_recording has returned.
    bool save_recording(const std::filesystem::path& path);

    bool recording() const { return recording_.load(); }
    // The captured blocks, one per read, in capture order.
    const std::vector<std::vector<std::int16_t>>& frames() const { return frames_; }

  private:
    std::shared_ptr<AudioDevices> devices_;
    std::atomic<bool> recording_{false};
    std::vector<std::vector<std::int16_t>> frames_;
};

}  // namespace tavrin::speech
