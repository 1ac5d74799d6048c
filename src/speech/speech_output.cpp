/*
 * Gives speech its destination: an MP3 file under a free name, or the output device.
 * save_speech_file synthesises before it touches the disk, so a failed synthesis creates no
 * folder. It then leaves naming and writing to store_speech_bytes, which also serves callers that
 * already hold MP3 bytes.
 */
#include "speech/speech_output.h"

#include <ctime>
#include <system_error>

#include "app/file_util.h"
#include "app/paths.h"

namespace tavrin::speech {
namespace {

class SystemClock final : public Clock {
  public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// Covers the plain name and the suffixes _1 to _9999, so the search for a free name always ends.
constexpr int MAX_NAME_ATTEMPTS = 10000;

}  // namespace

std::shared_ptr<Clock> system_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

std::filesystem::path speech_folder(const std::filesystem::path& base_dir) {
    // The folder name is UTF-8 and goes through path_from_utf8, since a plain narrow string would
    // be read in the platform's native encoding.
    return base_dir / path_from_utf8(COURSEWARE_DIR_NAME) / "speech";
}

std::filesystem::path styles_folder(const std::filesystem::path& base_dir) {
    return speech_folder(base_dir) / "styles";
}

Outcome<std::filesystem::path> store_speech_bytes(std::string_view mp3, const std::filesystem::path& folder,
                                                  std::string_view prefix, std::string_view timestamp) {
    using Result = Outcome<std::filesystem::path>;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Result::failure("无法创建目录 " + path_to_utf8(folder) + ": " + error.message());
    const std::string stem = std::string(prefix) + "_" + std::string(timestamp);
    // Written under a hidden temporary name first, then linked to the first free name: a link
    // fails when the name exists, so two files of the same second never replace each other.
    const auto temporary = folder / ("." + stem + "." + random_hex8() + ".tmp");
    // An empty result means the bytes were written; any other text is the reason for the failure.
    if (auto written = write_file_atomically(temporary, mp3); !written.empty())
        return Result::failure(written);
    for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
        // With prefix "a" and timestamp "t" the candidates are a_t.mp3, a_t_1.mp3, a_t_2.mp3 and
        // so on.
        const std::string name = stem + (attempt == 0 ? "" : "_" + std::to_string(attempt)) + ".mp3";
        const auto target = folder / path_from_utf8(name);
        std::error_code link_error;
        std::filesystem::create_hard_link(temporary, target, link_error);
        if (!link_error) {
            // Both names refer to the same data after the link, so removing the temporary one
            // leaves the target intact. A failed removal does not turn the stored file into an
            // error.
            std::filesystem::remove(temporary, error);
            return Result::success(target);
        }
        // Only a taken name leads to the next suffix; any other link error ends the loop in this
        // pass.
        if (link_error == std::errc::file_exists) continue;
        // A file system without hard links: take the name if it is still free.
        if (!std::filesystem::exists(target, error)) {
            // The rename uses up the temporary name, so success here needs no cleanup.
            std::filesystem::rename(temporary, target, error);
            if (!error) return Result::success(target);
        }
        // The cleanup has its own error code, and the message reports why the link failed, not the
        // rename or the removal.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return Result::failure("无法保存语音文件 " + path_to_utf8(target) + ": " + link_error.message());
    }
    std::filesystem::remove(temporary, error);
    return Result::failure("无法为语音文件找到空闲的文件名");
}

Outcome<std::filesystem::path> save_speech_file(SpeechEngine& engine, const SpeechRequest& request,
                                                const std::filesystem::path& folder, std::string_view prefix,
                                                std::string_view timestamp) {
    auto mp3 = engine.synthesize(request);
    if (!mp3) return Outcome<std::filesystem::path>::failure(mp3.error);
    return store_speech_bytes(*mp3.value, folder, prefix, timestamp);
}

std::string speak_aloud(SpeechEngine& engine, AudioDevices& devices, const SpeechRequest& request) {
    auto mp3 = engine.synthesize(request);
    // Each step runs only if the one before it succeeded, and the first failure text is returned
    // unchanged.
    if (!mp3) return mp3.error;
    auto audio = decode_audio(*mp3.value);
    if (!audio) return audio.error;
    return devices.play(*audio.value);
}

}  // namespace tavrin::speech
