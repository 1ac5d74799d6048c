// PortAudio behind AudioDevices. PortAudio's initialisation, termination and stream opening are
// not thread-safe, so they run under one lock; reads and writes of an open stream do not.
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <cstdarg>
#include <mutex>

#include "speech/audio_devices.h"

namespace tavrin::speech {
namespace {

// Guards the library's setup and teardown across all streams, both capture and playback.
std::mutex portaudio_mutex;

// On a machine without a sound card ALSA and JACK print pages of diagnostics on stderr while
// PortAudio probes them. Their error hooks are looked up at run time so that neither library
// has to be linked for this.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack_message(const char*) {}

// Has to run before Pa_Initialize, because the probing that prints the messages happens there.
// call_once limits the lookup to the first initialisation.
void silence_audio_backends() {
    static std::once_flag once;
    std::call_once(once, [] {
        using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
        // dlsym gives null when the symbol is not among the loaded libraries; the hook is then
        // skipped.
        if (auto* set_handler =
                reinterpret_cast<int (*)(AlsaHandler)>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) {
            set_handler(ignore_alsa_error);
        }
        using JackHandler = void (*)(const char*);
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
            if (auto* set_function = reinterpret_cast<void (*)(JackHandler)>(dlsym(RTLD_DEFAULT, name))) {
                set_function(ignore_jack_message);
            }
        }
    });
}

// Expects the caller to hold portaudio_mutex. An empty text means success, and each success must
// be paired with one Pa_Terminate; after a failure there is nothing to terminate.
std::string initialise() {
    silence_audio_backends();
    const PaError error = Pa_Initialize();
    return error == paNoError ? std::string() : std::string(Pa_GetErrorText(error));
}

// Owns a started stream together with the one PortAudio initialisation made for it.
class PortAudioInput final : public AudioInputStream {
  public:
    explicit PortAudioInput(PaStream* stream) : stream_(stream) {}
    // Order matters: the stream is stopped, then closed, and only then is the initialisation given
    // back. No read may still be running on this stream.
    ~PortAudioInput() override {
        std::lock_guard lock(portaudio_mutex);
        Pa_StopStream(stream_);
        Pa_CloseStream(stream_);
        Pa_Terminate();
    }
    // Blocks until the asked number of frames has arrived. The buffer needs room for frames ×
    // channels samples. An empty text means success.
    std::string read(std::int16_t* samples, int frames) override {
        const PaError error = Pa_ReadStream(stream_, samples, static_cast<unsigned long>(frames));
        // An overflow only means frames were dropped while we were busy; the capture goes on.
        if (error == paNoError || error == paInputOverflowed) return "";
        return Pa_GetErrorText(error);
    }

  private:
    PaStream* stream_;
};

class PortAudioDevices final : public AudioDevices {
  public:
    // Tells nothing about a device being present; open_default_input finds that out.
    bool input_available() const override { return true; }

    // Each exit after a successful initialise either calls Pa_Terminate or hands that duty to the
    // returned stream's destructor.
    OpenedInput open_default_input(const CaptureFormat& format) override {
        std::lock_guard lock(portaudio_mutex);
        if (auto error = initialise(); !error.empty()) return {nullptr, error};
        const PaDeviceIndex device = Pa_GetDefaultInputDevice();
        if (device == paNoDevice) {
            Pa_Terminate();
            return {nullptr, "没有可用的录音设备 (Device unavailable)"};
        }
        PaStreamParameters parameters{};
        parameters.device = device;
        parameters.channelCount = format.channels;
        parameters.sampleFormat = paInt16;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        // In seconds; 0.05 stands in when PortAudio has no information on the device.
        parameters.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
        PaStream* stream = nullptr;
        PaError error =
            Pa_OpenStream(&stream, &parameters, nullptr, format.sample_rate,
                          static_cast<unsigned long>(format.frames_per_buffer), paClipOff, nullptr, nullptr);
        if (error == paNoError) error = Pa_StartStream(stream);
        if (error != paNoError) {
            // The stream is non-null here when it opened but would not start, so it must be closed
            // before terminating.
            if (stream) Pa_CloseStream(stream);
            Pa_Terminate();
            return {nullptr, Pa_GetErrorText(error)};
        }
        return {std::make_unique<PortAudioInput>(stream), ""};
    }

    // Plays to the end before returning. The lock covers opening and closing but not the writes,
    // so a recording can be opened while a long sound is playing.
    std::string play(const DecodedAudio& audio) override {
        // The channel test also protects the division that counts frames below.
        if (audio.samples.empty() || audio.channels <= 0) return "没有可播放的音频";
        PaStream* stream = nullptr;
        {
            std::lock_guard lock(portaudio_mutex);
            if (auto error = initialise(); !error.empty()) return error;
            const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
            if (device == paNoDevice) {
                Pa_Terminate();
                return "没有可用的音频输出设备";
            }
            PaStreamParameters parameters{};
            parameters.device = device;
            parameters.channelCount = audio.channels;
            parameters.sampleFormat = paFloat32;
            const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
            parameters.suggestedLatency = info ? info->defaultHighOutputLatency : 0.1;
            PaError error = Pa_OpenStream(&stream, nullptr, &parameters, audio.sample_rate, 1024, paClipOff,
                                          nullptr, nullptr);
            if (error == paNoError) error = Pa_StartStream(stream);
            if (error != paNoError) {
                if (stream) Pa_CloseStream(stream);
                Pa_Terminate();
                return Pa_GetErrorText(error);
            }
        }
        std::string failure;
        // Samples are interleaved, so 5000 stereo samples make 2500 frames, written as 1024, 1024
        // and 452. The read position advances by frame × channels samples.
        const std::size_t total_frames = audio.samples.size() / static_cast<std::size_t>(audio.channels);
        for (std::size_t frame = 0; frame < total_frames; frame += 1024) {
            const std::size_t count = std::min<std::size_t>(1024, total_frames - frame);
            const PaError error = Pa_WriteStream(stream, audio.samples.data() + frame * audio.channels,
                                                 static_cast<unsigned long>(count));
            // An underflow is only a gap in the sound, so playback goes on; other errors end the
            // loop but still reach the cleanup below.
            if (error != paNoError && error != paOutputUnderflowed) {
                failure = Pa_GetErrorText(error);
                break;
            }
        }
        std::lock_guard lock(portaudio_mutex);
        // Pa_StopStream waits for the buffers already written to finish playing, so the end of the
        // audio is not cut off.
        Pa_StopStream(stream);
        Pa_CloseStream(stream);
        Pa_Terminate();
        return failure;
    }
};

}  // namespace

// Built on the first call, then shared by all callers; C++ makes this initialisation thread-safe.
std::shared_ptr<AudioDevices> portaudio_devices() {
    static const auto devices = std::make_shared<PortAudioDevices>();
    return devices;
}

}  // namespace tavrin::speech
