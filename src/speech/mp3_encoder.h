// MP3 encoding of 16-bit PCM with LAME.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/outcome.h"

namespace tavrin::speech {

// Encodes mono samples as constant-bit-rate MP3 at the same sample rate.
Outcome<std::string> encode_mp3(const std::vector<std::int16_t>& samples, int sample_rate);

}  // namespace tavrin::speech
