/*
 * Turns a block of 16-bit mono samples into MP3 bytes held in a string. The encoder is set up
 * first, the samples then go through it in fixed chunks that share one output buffer, and a final
 * flush collects what LAME still holds. A negative LAME result ends the work with a failure, so a
 * partly encoded text is not returned.
 */
#include "speech/mp3_encoder.h"

#include <lame/lame.h>

#include <memory>

namespace tavrin::speech {
namespace {

struct LameCloser {
    void operator()(lame_global_flags* flags) const { lame_close(flags); }
};

// Speech needs little: 48 kbit/s mono is clear at 22050 Hz.
constexpr int BIT_RATE_KBPS = 48;
// Sizes the output buffer too: 8192 × 5 / 4 + 7200 = 17440 bytes, so both change together.
constexpr int CHUNK_SAMPLES = 8192;

}  // namespace

Outcome<std::string> encode_mp3(const std::vector<std::int16_t>& samples, int sample_rate) {
    if (samples.empty()) return Outcome<std::string>::failure("没有可编码的音频");
    std::unique_ptr<lame_global_flags, LameCloser> lame(lame_init());
    if (!lame) return Outcome<std::string>::failure("无法初始化 MP3 编码器");
    lame_set_in_samplerate(lame.get(), sample_rate);
    lame_set_out_samplerate(lame.get(), sample_rate);
    lame_set_num_channels(lame.get(), 1);
    lame_set_mode(lame.get(), MONO);
    lame_set_brate(lame.get(), BIT_RATE_KBPS);
    lame_set_quality(lame.get(), 5);
    if (lame_init_params(lame.get()) < 0) return Outcome<std::string>::failure("MP3 编码参数无效");

    std::string mp3;
    // LAME's documented worst case: 1.25 × samples + 7200 bytes.
    std::vector<unsigned char> buffer(CHUNK_SAMPLES * 5 / 4 + 7200);
    // 20000 samples go in as 8192, 8192 and 3616. A chunk may yield 0 bytes while LAME is still
    // buffering, which is no error.
    for (std::size_t start = 0; start < samples.size(); start += CHUNK_SAMPLES) {
        const int count = static_cast<int>(std::min<std::size_t>(CHUNK_SAMPLES, samples.size() - start));
        // The right channel is ignored in mono mode but must point at valid samples.
        const int written = lame_encode_buffer(lame.get(), samples.data() + start, samples.data() + start,
                                               count, buffer.data(), static_cast<int>(buffer.size()));
        if (written < 0)
            return Outcome<std::string>::failure("MP3 编码失败 (" + std::to_string(written) + ")");
        mp3.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(written));
    }
    // Without the flush the last frames would be lost and the speech cut short.
    const int flushed = lame_encode_flush(lame.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (flushed < 0) return Outcome<std::string>::failure("MP3 编码失败 (" + std::to_string(flushed) + ")");
    mp3.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(flushed));
    return Outcome<std::string>::success(std::move(mp3));
}

}  // namespace tavrin::speech
