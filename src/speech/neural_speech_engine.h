// The cloud engine's request: the SSML document that names the neural voice and carries the
// rate and pitch in a prosody element, and the address it is posted to.
#pragma once

#include <string>
#include <string_view>

#include "speech/speech_engine.h"

namespace tavrin::speech {

// The MP3 format asked of the service.
inline constexpr std::string_view NEURAL_OUTPUT_FORMAT = "audio-24khz-48kbitrate-mono-mp3";

// <speak><voice name=…><prosody rate=… pitch=…>text</prosody></voice></speak>, every value
// XML-escaped; the language is the voice id's locale ("zh-CN" when it has none).
std::string build_ssml(const SpeechRequest& request);

// The configured endpoint, or the region's text-to-speech address.
std::string neural_endpoint(const SpeechEngineSettings& settings);

}  // namespace tavrin::speech
