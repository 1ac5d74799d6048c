// Where speech goes: MP3 files named after the moment of the request, which never overwrite
// each other, and reading aloud through the audio devices.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/local_time.h"
#include "speech/audio_devices.h"
#include "speech/outcome.h"
#include "speech/speech_engine.h"

namespace tavrin::speech {

// The clock behind an interface, so tests can fix the moment that names a file.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};
std::shared_ptr<Clock> system_clock();

// 我的课件/speech and 我的课件/speech/styles below BASE_DIR.
std::filesystem::path speech_folder(const std::filesystem::path& base_dir);
std::filesystem::path styles_folder(const std::filesystem::path& base_dir);

// Synthesises the request and stores it as "{prefix}_{timestamp}.mp3" in `folder` (created
// with its parents). When that name is taken, "_1", "_2", … go before the extension. The
// file appears complete or not at all; nothing is left behind on failure.
Outcome<std::filesystem::path> save_speech_file(SpeechEngine& engine, const SpeechRequest& request,
                                                const std::filesystem::path& folder, std::string_view prefix,
                                                std::string_view timestamp);

// Stores finished MP3 bytes the same way (no synthesis).
Outcome<std::filesystem::path> store_speech_bytes(std::string_view mp3, const std::filesystem::path& folder,
                                                  std::string_view prefix, std::string_view timestamp);

// Synthesises the request and plays it on the default output device; returns when playback has
// ended. An empty text on success, else the failure's text (the window shows "朗读失败: {e}").
std::string speak_aloud(SpeechEngine& engine, AudioDevices& devices, const SpeechRequest& request);

}  // namespace tavrin::speech
