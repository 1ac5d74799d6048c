/*
 * Turns audio files or bytes into sample vectors through libsndfile and writes 16-bit WAV files.
 * The reading functions open a handle, refuse implausible formats before sizing a buffer from
 * them, and read in blocks until the data ends or a frame limit is met. load_mono then passes its
 * mono floats through resample, while decode_audio keeps the channels interleaved and reads
 * through the memory callbacks. Failures come back as text, and handles close themselves on
 * return. The writer fills a temporary file and renames it onto the target.
 */
#include "speech/audio_file.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "app/file_util.h"
#include "app/paths.h"

namespace tavrin::speech {
namespace {

struct SndFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndFile = std::unique_ptr<SNDFILE, SndFileCloser>;

struct SrcDeleter {
    void operator()(SRC_STATE* state) const { src_delete(state); }
};

constexpr sf_count_t READ_BLOCK_FRAMES = 65536;

// With no handle to ask, sf_strerror(nullptr) gives the error of the latest failed open, so call
// this straight after the failure, before another open replaces it.
std::string open_failure_text() { return std::string("无法读取音频文件: ") + sf_strerror(nullptr); }

// Takes the smaller of the header's frame count and the time limit: at 44100 Hz, 600 seconds allow
// 26460000 frames, so a header count of 1000000 gives 1000000. A count of zero or less leaves only
// the time limit, and the read loops then stop when the data ends.
sf_count_t frame_limit(const SF_INFO& info, double max_seconds) {
    const auto limit = static_cast<sf_count_t>(max_seconds * info.samplerate);
    return info.frames > 0 ? std::min(info.frames, limit) : limit;
}

// The lower bounds protect later divisions by the channel count and the rate, and the channel cap
// bounds a read buffer at 65536 * 64 = 4194304 samples. Check this before allocating.
bool plausible_format(const SF_INFO& info) {
    return info.samplerate > 0 && info.samplerate <= 768000 && info.channels > 0 && info.channels <= 64;
}

// Reads the whole stream as mono floats (the mean of the channels), up to `max_frames`.
std::vector<float> read_mono(SNDFILE* file, const SF_INFO& info, sf_count_t max_frames) {
    std::vector<float> mono;
    std::vector<float> block(static_cast<std::size_t>(READ_BLOCK_FRAMES * info.channels));
    sf_count_t total = 0;
    while (total < max_frames) {
        const sf_count_t wanted = std::min(READ_BLOCK_FRAMES, max_frames - total);
        const sf_count_t got = sf_readf_float(file, block.data(), wanted);
        if (got <= 0) break;
        for (sf_count_t frame = 0; frame < got; ++frame) {
            float sum = 0;
            for (int channel = 0; channel < info.channels; ++channel)
                sum += block[frame * info.channels + channel];
            mono.push_back(sum / static_cast<float>(info.channels));
        }
        total += got;
    }
    return mono;
}

// Gives libsamplerate the whole input with end_of_input set and calls it until it yields nothing,
// because the converter can still hold delayed frames once the input is consumed. Equal rates and
// empty input return unchanged without creating a converter.
Outcome<std::vector<float>> resample(std::vector<float> input, int from_rate, int to_rate) {
    if (from_rate == to_rate || input.empty()) return Outcome<std::vector<float>>::success(std::move(input));
    int error = 0;
    std::unique_ptr<SRC_STATE, SrcDeleter> state(src_new(SRC_SINC_FASTEST, 1, &error));
    if (!state)
        return Outcome<std::vector<float>>::failure(std::string("重采样失败: ") + src_strerror(error));
    const double ratio = static_cast<double>(to_rate) / from_rate;
    // The expected length plus 1024 spare frames: 1000 samples from 22050 to 44100 Hz have ratio 2
    // and get 3024 slots.
    std::vector<float> output(static_cast<std::size_t>(input.size() * ratio) + 1024);
    SRC_DATA data{};
    data.data_in = input.data();
    data.input_frames = static_cast<long>(input.size());
    data.data_out = output.data();
    data.output_frames = static_cast<long>(output.size());
    data.src_ratio = ratio;
    data.end_of_input = 1;
    std::size_t produced = 0;
    while (true) {
        if ((error = src_process(state.get(), &data)) != 0) {
            return Outcome<std::vector<float>>::failure(std::string("重采样失败: ") + src_strerror(error));
        }
        produced += static_cast<std::size_t>(data.output_frames_gen);
        data.data_in += data.input_frames_used;
        data.input_frames -= data.input_frames_used;
        if (data.output_frames_gen == 0) break;
        // Some room must remain before the next call; with none, the converter would yield 0
        // frames and the loop would take that for the end. Growing may move the buffer, so
        // data_out is set again afterwards.
        if (produced + 1024 > output.size()) output.resize(output.size() + 65536);
        data.data_out = output.data() + produced;
        data.output_frames = static_cast<long>(output.size() - produced);
    }
    output.resize(produced);
    return Outcome<std::vector<float>>::success(std::move(output));
}

// libsndfile reading from a block of memory.
struct MemoryStream {
    std::string_view bytes;
    sf_count_t position = 0;
};

sf_count_t memory_length(void* user) {
    return static_cast<sf_count_t>(static_cast<MemoryStream*>(user)->bytes.size());
}

// SEEK_SET needs no branch because target starts as the offset. With 100 bytes and position 40,
// SEEK_CUR 10 gives 50, SEEK_END -4 gives 96, and SEEK_END 1 returns -1 with the position
// unchanged. The end itself is a valid target, where the next read returns 0.
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
    auto& stream = *static_cast<MemoryStream*>(user);
    const auto size = static_cast<sf_count_t>(stream.bytes.size());
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target = stream.position + offset;
    if (whence == SEEK_END) target = size + offset;
    if (target < 0 || target > size) return -1;
    stream.position = target;
    return target;
}

sf_count_t memory_read(void* destination, sf_count_t count, void* user) {
    auto& stream = *static_cast<MemoryStream*>(user);
    const auto size = static_cast<sf_count_t>(stream.bytes.size());
    const sf_count_t available = std::max<sf_count_t>(0, size - stream.position);
    const sf_count_t taken = std::min(count, available);
    if (taken > 0)
        std::memcpy(destination, stream.bytes.data() + stream.position, static_cast<std::size_t>(taken));
    stream.position += taken;
    return taken;
}

sf_count_t memory_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t memory_tell(void* user) { return static_cast<MemoryStream*>(user)->position; }

}  // namespace

Outcome<MonoAudio> load_mono(const std::filesystem::path& path, int target_rate, double max_seconds) {
    SF_INFO info{};
    SndFile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) return Outcome<MonoAudio>::failure(open_failure_text());
    if (!plausible_format(info)) return Outcome<MonoAudio>::failure("音频格式无效");
    auto mono = read_mono(file.get(), info, frame_limit(info, max_seconds));
    if (mono.empty()) return Outcome<MonoAudio>::failure("音频文件中没有采样");
    auto resampled = resample(std::move(mono), info.samplerate, target_rate);
    if (!resampled) return Outcome<MonoAudio>::failure(resampled.error);
    return Outcome<MonoAudio>::success({std::move(*resampled.value), target_rate});
}

Outcome<DecodedAudio> decode_audio(std::string_view bytes) {
    // Declared before the handle so that it is destroyed after it: libsndfile calls back into this
    // object through the pointer given to sf_open_virtual.
    MemoryStream stream{bytes, 0};
    SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
    SF_INFO info{};
    SndFile file(sf_open_virtual(&io, SFM_READ, &info, &stream));
    if (!file) return Outcome<DecodedAudio>::failure(std::string("无法解码音频: ") + sf_strerror(nullptr));
    if (!plausible_format(info)) return Outcome<DecodedAudio>::failure("音频格式无效");
    DecodedAudio audio;
    audio.sample_rate = info.samplerate;
    audio.channels = info.channels;
    std::vector<float> block(static_cast<std::size_t>(READ_BLOCK_FRAMES * info.channels));
    // No time limit applies here. Only got * channels values are appended, because the last block
    // may be partly filled and the rest of the buffer is left from the read before.
    while (true) {
        const sf_count_t got = sf_readf_float(file.get(), block.data(), READ_BLOCK_FRAMES);
        if (got <= 0) break;
        audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + got * info.channels);
    }
    if (audio.samples.empty()) return Outcome<DecodedAudio>::failure("音频中没有采样");
    return Outcome<DecodedAudio>::success(std::move(audio));
}

Outcome<WavChannel> read_wav_first_channel(const std::filesystem::path& path, double max_seconds) {
    SF_INFO info{};
    SndFile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) return Outcome<WavChannel>::failure(open_failure_text());
    // The mask strips the sample encoding and byte order, leaving just the container to compare.
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64) {
        return Outcome<WavChannel>::failure("不是 WAV 文件");
    }
    if (!plausible_format(info)) return Outcome<WavChannel>::failure("音频格式无效");
    WavChannel channel;
    channel.sample_rate = info.samplerate;
    const sf_count_t max_frames = frame_limit(info, max_seconds);
    std::vector<short> block(static_cast<std::size_t>(READ_BLOCK_FRAMES * info.channels));
    sf_count_t total = 0;
    while (total < max_frames) {
        const sf_count_t got =
            sf_readf_short(file.get(), block.data(), std::min(READ_BLOCK_FRAMES, max_frames - total));
        if (got <= 0) break;
        for (sf_count_t frame = 0; frame < got; ++frame)
            channel.samples.push_back(block[frame * info.channels]);
        total += got;
    }
    if (channel.samples.empty()) return Outcome<WavChannel>::failure("音频文件中没有采样");
    return Outcome<WavChannel>::success(std::move(channel));
}

std::string write_wav_pcm16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                            int sample_rate, int channels) {
    std::error_code error;
    const auto folder = path.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, error);
    // Lies in the target's folder so that the rename stays within one file system; the random part
    // keeps two writers from sharing a name.
    const auto temporary = folder / ("." + path.filename().string() + "." + random_hex8() + ".tmp");
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    {
        SndFile file(sf_open(temporary.c_str(), SFM_WRITE, &info));
        if (!file) return std::string("无法写入 WAV 文件: ") + sf_strerror(nullptr);
        // Counts whole frames, so channels must be above 0 and leftover samples are dropped: 5
        // samples in 2 channels give 2 frames.
        const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
        if (sf_writef_short(file.get(), samples.data(), frames) != frames) {
            const std::string reason = sf_strerror(file.get());
            file.reset();
            std::filesystem::remove(temporary, error);
            return "无法写入 WAV 文件: " + reason;
        }
    }
    // The block above has closed the handle by now, which completes the WAV header; renaming
    // earlier could expose an unfinished file.
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return "无法写入 WAV 文件 " + path_to_utf8(path) + ": " + error.message();
    }
    return "";
}

}  // namespace tavrin::speech
