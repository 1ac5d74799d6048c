// How the offline engine renders a style: the eSpeak NG voice (Mandarin with a variant), speed
// in words per minute and base pitch (0 to 100, 50 normal).
#pragma once

#include <string>
#include <string_view>

#include "speech/speech_engine.h"

namespace tavrin::speech {

struct EspeakVoice {
    std::string name;  // "cmn-latn-pinyin+f2"
    int rate = 175;
    int pitch = 50;
};

// Female voice ids map to female variants, male ones to male variants, the children's voices
// (Yunxia, Yunyi) to a raised female variant; "+N%" scales the speed, "+NHz" shifts the pitch.
// Unreadable rate or pitch texts count as no change.
EspeakVoice espeak_voice_for(std::string_view voice_id, std::string_view rate, std::string_view pitch);

}  // namespace tavrin::speech
