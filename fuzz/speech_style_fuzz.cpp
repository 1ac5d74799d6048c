// Style files and speech texts come from outside: a loaded style file's bytes must never crash
// its parser or the rate and pitch mapping, and any text must give well-formed SSML.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "speech/custom_styles.h"
#include "speech/local_speech_engine.h"
#include "speech/neural_speech_engine.h"
#include "speech/voice_styles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin::speech;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto loaded = parse_style_text(bytes, "features");
    if (loaded.status == StyleFile::Status::loaded) {
        try {
            const auto choice = choose_voice(LOADED_STYLE_NAME, {}, loaded.features, SpeechUse::save_file);
            (void)espeak_voice_for(choice.voice, choice.rate, choice.pitch);
        } catch (const std::invalid_argument&) {
            // Features whose pitch_mean or speech_rate is not a number.
        }
    }
    const auto ssml =
        build_ssml({std::string(bytes), std::string(bytes), std::string(bytes), std::string(bytes)});
    if (ssml.find("<prosody") == std::string::npos) __builtin_trap();
    (void)safe_style_name(bytes);
    (void)espeak_voice_for(bytes, bytes, bytes);
    return 0;
}
