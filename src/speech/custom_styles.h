// Custom voice styles: one folder per style below 我的课件/speech/styles holding features.json
// (and, when saved from the window, sample.wav and style_info.json); reading them back for the
// window's style list and the styles API; loading a style file in its three shapes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/local_time.h"
#include "speech/outcome.h"
#include "speech/voice_styles.h"

namespace tavrin::speech {

// A name taken from outside reduced to its last path component ("/" and "\" both separate);
// nothing when that is empty, ".", ".." or holds a NUL.
std::optional<std::string> safe_base_name(std::string_view name);

// A style name as typed: surrounding white space removed, then reduced to its safe base name,
// so that no name can reach outside the styles folder.
std::optional<std::string> safe_style_name(std::string_view name);

// A style folder's parsed features.json.
struct StoredStyle {
    std::string name;  // the folder's name
    FeatureObject features;
};

// Every sub-folder of `styles_folder` that holds features.json, in the order the directory
// lists them. A file that cannot be read or parsed (or holds no JSON object) prints
// "加载自定义风格 {name} 失败: {e}" and is left out. A missing folder gives nothing.
std::vector<StoredStyle> read_stored_styles(const std::filesystem::path& styles_folder);

// load_custom_voice_styles: the custom style records of the window, by folder name.
CustomVoiceStyles load_custom_voice_styles(const std::filesystem::path& styles_folder);

// The route's save: creates the style folder and writes features.json with `features` as
// given. Returns the style folder.
Outcome<std::filesystem::path> write_style_features(const std::filesystem::path& styles_folder,
                                                    std::string_view safe_name,
                                                    const FeatureObject& features);

struct SavedVoiceStyle {
    std::filesystem::path folder;
    bool sample_copied = false;
};

// The window's save: features.json, sample.wav (a copy of `sample_audio` with its modification
// time, when that file exists) and style_info.json. An existing style of the same name is
// overwritten file by file. `name` must already be a safe style name.
Outcome<SavedVoiceStyle> save_voice_style(const std::filesystem::path& styles_folder, std::string_view name,
                                          const FeatureObject& features,
                                          const std::optional<std::filesystem::path>& sample_audio,
                                          std::chrono::system_clock::time_point created_at);

// JSON as the style files hold it: indented by two spaces, non-ASCII kept as it is.
std::string style_json_text(const FeatureObject& value);

// _load_external_style_file without its dialogs and boxes.
struct StyleFile {
    enum class Status {
        loaded,            // features and name set
        no_features,       // "无法解析风格文件格式"
        invalid_json,      // "JSON文件格式错误"
        invalid_features,  // a feature is not a plausible number: `error` names it
        failed,            // "加载失败: {error}"
    } status = Status::failed;
    FeatureObject features;
    std::string name;
    std::string error;
};

// A JSON object gives the first member whose value is an object (name: its key), or itself
// when it has "pitch_mean" (name: the file's base name without extension); a JSON array gives
// the first element with "name" and "features". Features must be a non-empty object.
StyleFile load_style_file(const std::filesystem::path& path);

// Why features cannot drive speech, naming the field ("pitch_mean 应为 50 到 600 之间的数字，
// 文件中是 \"high\""), or empty when they can: pitch_mean and speech_rate, of which one must be
// present, are numbers in the range of a human voice (50 to 600 Hz, 30 to 600 characters a
// minute); the other measures, when present, are numbers of 0 or more.
std::string style_features_problem(const FeatureObject& features);

// The same on the file's bytes; `file_stem` is the file's base name without its extension.
StyleFile parse_style_text(std::string_view text, std::string_view file_stem);

}  // namespace tavrin::speech
