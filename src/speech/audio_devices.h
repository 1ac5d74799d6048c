// The sound card behind a small interface, so that recording and reading aloud can be scripted
// in tests. The real implementation uses PortAudio.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/audio_file.h"

namespace tavrin::speech {

struct CaptureFormat {
    int sample_rate = 44100;
    int channels = 1;
    int frames_per_buffer = 1024;  // signed 16-bit samples
};

// An open capture stream. Destroying it stops and closes the stream and releases the audio
// system it initialised.
class AudioInputStream {
  public:
    virtual ~AudioInputStream() = default;
    // Blocks until `frames` frames are there. Returns an empty text on success, else why the
    // read failed (the device went away, for example).
    virtual std::string read(std::int16_t* samples, int frames) = 0;
};

class AudioDevices {
  public:
    virtual ~AudioDevices() = default;
    // Whether the capture facility is present at all (AUDIO_INPUT_AVAILABLE).
    virtual bool input_available() const = 0;
    // Initialises the audio system and opens the default input device.
    struct OpenedInput {
        std::unique_ptr<AudioInputStream> stream;
        std::string error;  // set when there is no stream
    };
    virtual OpenedInput open_default_input(const CaptureFormat& format) = 0;
    // Plays the audio on the default output device and returns when it has finished. Returns
    // an empty text on success, else the failure's text (no output device, for example).
    virtual std::string play(const DecodedAudio& audio) = 0;
};

// The PortAudio devices of this machine (one shared instance).
std::shared_ptr<AudioDevices> portaudio_devices();

}  // namespace tavrin::speech
