// Speech synthesis behind one interface with two engines, chosen by the [SPEECH] section of
// config.ini:
//
//   [SPEECH]
//   engine = local        ; "local" (default, offline) or "neural" (the cloud service)
//   api_key = ...         ; neural only: the service's subscription key
//   region = eastasia     ; neural only: the service region, or
//   endpoint = https://…  ; neural only: the full text-to-speech address (wins over region)
//   timeout = 60          ; neural only: seconds to wait for the service
//
// The local engine speaks with eSpeak NG's Mandarin voice and encodes MP3 with LAME; the
// neural engine posts SSML to the cloud service's REST interface and receives MP3.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/ini.h"
#include "speech/outcome.h"

namespace tavrin::speech {

// What to say and how: the voice id and the rate ("+10%") and pitch ("-5Hz") texts of a style.
struct SpeechRequest {
    std::string text;
    std::string voice;
    std::string rate;
    std::string pitch;
};

class SpeechEngine {
  public:
    virtual ~SpeechEngine() = default;
    // The MP3 bytes of the spoken text, or the failure's text. Safe to call from several
    // threads at once.
    virtual Outcome<std::string> synthesize(const SpeechRequest& request) = 0;
};

enum class SpeechEngineKind { local, neural };

struct SpeechEngineSettings {
    SpeechEngineKind kind = SpeechEngineKind::local;
    std::string api_key;
    std::string region;
    std::string endpoint;
    long timeout_seconds = 60;
};

inline constexpr std::string_view SPEECH_SECTION = "SPEECH";

// Reads the [SPEECH] section; a missing or unusable section gives the local engine. Problems
// are described in `warnings` (never with the key).
SpeechEngineSettings speech_engine_settings(const std::optional<IniDocument>& configuration,
                                            std::vector<std::string>* warnings = nullptr);

// The engine for the settings, or nothing with the reason when it cannot work on this machine.
Outcome<std::shared_ptr<SpeechEngine>> make_speech_engine(const SpeechEngineSettings& settings);

// The eSpeak NG engine and the cloud engine, for callers that choose one themselves.
Outcome<std::shared_ptr<SpeechEngine>> make_local_speech_engine();
std::shared_ptr<SpeechEngine> make_neural_speech_engine(const SpeechEngineSettings& settings);

// The process's engine, probed once from the configuration read at start-up; null when no
// engine is usable. TTS_AVAILABLE is whether it exists.
std::shared_ptr<SpeechEngine> default_speech_engine();
bool TTS_AVAILABLE();

// The speech component's name and install command for the "未安装" messages.
std::string tts_component_name();
std::string tts_install_command();

}  // namespace tavrin::speech
