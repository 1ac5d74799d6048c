/*
 * Stores voice styles as folders of JSON and reads them back, and parses style files that come
 * from elsewhere. Names go through the safe_ functions first, because the writing functions append
 * them to the styles folder as given. Saving writes features.json, then the optional sample, then
 * style_info.json, which records whether a sample was copied. Listing skips a broken style with a
 * console line, whereas loading a single file returns a status and an error text. Only that
 * loading path checks the ranges of the features; stored styles need only be JSON objects.
 */
#include "speech/custom_styles.h"

#include <ctime>
#include <system_error>

#include "app/console.h"
#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "base/utf8.h"

namespace tavrin::speech {
namespace {

constexpr std::string_view FEATURES_FILE = "features.json";

// ASCII white space and the ideographic space that Chinese input methods type.
std::string_view trim(std::string_view text) {
    const auto is_space_at = [&text](std::size_t at, std::size_t& length) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            length = 1;
            return true;
        }
        // The ideographic space takes three bytes in UTF-8. substr shortens itself near the end of
        // the text, so a shorter remainder simply compares unequal.
        length = 3;
        return text.substr(at, 3) == "\u3000";
    };
    std::size_t length = 0;
    while (!text.empty() && is_space_at(0, length)) text.remove_prefix(length);
    while (!text.empty()) {
        if (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
            text.back() == '\f' || text.back() == '\v') {
            text.remove_suffix(1);
        } else if (text.ends_with("\u3000")) {
            text.remove_suffix(3);
        } else {
            break;
        }
    }
    return text;
}

// Checks the encoding before parsing, so that bad bytes get their own message. Any valid JSON
// value succeeds here, even null or a number; the caller tests for an object.
Outcome<FeatureObject> read_json_file(const std::filesystem::path& path) {
    const auto text = read_file_text(path);
    if (!text) return Outcome<FeatureObject>::failure("无法读取文件 " + path_to_utf8(path));
    if (!is_valid_utf8(*text)) return Outcome<FeatureObject>::failure("文件不是有效的 UTF-8");
    auto parsed = parse_ordered_json_input(*text);
    if (parsed.is_discarded()) return Outcome<FeatureObject>::failure("JSON 格式错误");
    return Outcome<FeatureObject>::success(std::move(parsed));
}

bool is_truthy_object(const FeatureObject& value) { return value.is_object() && !value.empty(); }

}  // namespace

// Cuts after the last separator of either kind, so "a/b\c" gives "c", while "styles/" leaves an
// empty name and gives nothing.
std::optional<std::string> safe_base_name(std::string_view name) {
    const auto separator = name.find_last_of("/\\");
    if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    return std::string(name);
}

std::optional<std::string> safe_style_name(std::string_view name) {
    const auto trimmed = trim(name);
    if (trimmed.empty()) return std::nullopt;
    auto base = safe_base_name(trimmed);
    if (!base) return std::nullopt;
    // Cutting at a separator can expose new white space, so the result is trimmed and tested
    // again: "a/ x" gives "x", and "a/ .." passes the first test as " .." but is refused here.
    const auto inner = trim(*base);
    if (inner.empty() || inner == "." || inner == "..") return std::nullopt;
    return std::string(inner);
}

std::vector<StoredStyle> read_stored_styles(const std::filesystem::path& styles_folder) {
    std::vector<StoredStyle> styles;
    std::error_code error;
    if (!std::filesystem::is_directory(styles_folder, error)) return styles;
    for (std::filesystem::directory_iterator it(styles_folder, error), end; !error && it != end;
         it.increment(error)) {
        // Kept apart from the iteration's error, so that one entry that cannot be examined is
        // skipped while a failure of the directory walk itself ends the loop.
        std::error_code entry_error;
        if (!it->is_directory(entry_error)) continue;
        const auto features_file = it->path() / FEATURES_FILE;
        if (!std::filesystem::is_regular_file(features_file, entry_error)) continue;
        const std::string name = path_to_utf8(it->path().filename());
        auto parsed = read_json_file(features_file);
        // Turns valid JSON of the wrong type into a failure, so that it shares the message and the
        // skip below.
        if (parsed && !parsed.value->is_object())
            parsed = Outcome<FeatureObject>::failure("特征不是 JSON 对象");
        if (!parsed) {
            console_line("加载自定义风格 " + name + " 失败: " + parsed.error);
            continue;
        }
        styles.push_back({name, std::move(*parsed.value)});
    }
    return styles;
}

CustomVoiceStyles load_custom_voice_styles(const std::filesystem::path& styles_folder) {
    CustomVoiceStyles styles;
    for (auto& stored : read_stored_styles(styles_folder)) {
        // The vector being looped over is a temporary that lives until the loop ends, so its names
        // and features can be moved out instead of copied.
        styles.emplace_back(std::move(stored.name), custom_style_record(std::move(stored.features)));
    }
    return styles;
}

std::string style_json_text(const FeatureObject& value) {
    // The replace handler substitutes invalid UTF-8 in strings; the default handler would throw
    // from dump.
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Outcome<std::filesystem::path> write_style_features(const std::filesystem::path& styles_folder,
                                                    std::string_view safe_name,
                                                    const FeatureObject& features) {
    using Result = Outcome<std::filesystem::path>;
    // The name is joined as it stands, so it must already be reduced to one path component. A
    // folder that exists is no error, which lets a save overwrite a style.
    const auto folder = styles_folder / path_from_utf8(safe_name);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Result::failure("无法创建目录 " + path_to_utf8(folder) + ": " + error.message());
    if (auto written = write_file_atomically(folder / FEATURES_FILE, style_json_text(features));
        !written.empty()) {
        return Result::failure(written);
    }
    return Result::success(folder);
}

Outcome<SavedVoiceStyle> save_voice_style(const std::filesystem::path& styles_folder, std::string_view name,
                                          const FeatureObject& features,
                                          const std::optional<std::filesystem::path>& sample_audio,
                                          std::chrono::system_clock::time_point created_at) {
    using Result = Outcome<SavedVoiceStyle>;
    auto folder = write_style_features(styles_folder, name, features);
    if (!folder) return Result::failure(folder.error);
    SavedVoiceStyle saved{*folder.value, false};

    std::error_code error;
    // A missing sample is no failure: the style is saved without one and sample_audio becomes null
    // in style_info.json.
    if (sample_audio && std::filesystem::is_regular_file(*sample_audio, error)) {
        const auto target = saved.folder / "sample.wav";
        // The copy gets its modification time under a temporary name and is then renamed, so
        // sample.wav is replaced in one step. Each step runs only while error is clear, and the
        // first failure is the one reported.
        const auto temporary = saved.folder / (".sample.wav." + random_hex8() + ".tmp");
        std::filesystem::copy_file(*sample_audio, temporary,
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (!error) {
            const auto modified = std::filesystem::last_write_time(*sample_audio, error);
            if (!error) std::filesystem::last_write_time(temporary, modified, error);
        }
        if (!error) std::filesystem::rename(temporary, target, error);
        if (error) {
            // A separate code for the clean-up, because removing the file would overwrite the
            // error that the message needs. features.json has been written by this point and
            // stays.
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return Result::failure("无法复制音频样本: " + error.message());
        }
        saved.sample_copied = true;
    }

    FeatureObject info = FeatureObject::object();
    info["name"] = std::string(name);
    info["features"] = features;
    info["created_at"] = iso_local_timestamp(created_at);
    info["sample_audio"] = saved.sample_copied ? FeatureObject("sample.wav") : FeatureObject(nullptr);
    if (auto written = write_file_atomically(saved.folder / "style_info.json", style_json_text(info));
        !written.empty()) {
        return Result::failure(written);
    }
    return Result::success(saved);
}

StyleFile load_style_file(const std::filesystem::path& path) {
    const auto text = read_file_text(path);
    if (!text) {
        // The status keeps its default, failed, which sets an unreadable file apart from one that
        // was read but rejected.
        StyleFile result;
        result.error = "无法读取文件 " + path_to_utf8(path);
        return result;
    }
    return parse_style_text(*text, path_to_utf8(path.stem()));
}

std::string style_features_problem(const FeatureObject& features) {
    if (!features.is_object()) return "声音特征应为一个对象";
    struct Range {
        const char* field;
        double low;
        double high;
        const char* meaning;
    };
    // A loaded style only shifts the rate and pitch of a voice; values outside a human voice's
    // range would give the speech engine settings it refuses or distorts.
    static constexpr Range RANGES[] = {
        {"pitch_mean", 50, 600, "平均音高（Hz）"}, {"speech_rate", 30, 600, "语速（字/分）"},
        {"pitch_std", 0, 1e6, "音高变化"},         {"pause_frequency", 0, 1e6, "停顿频率"},
        {"energy_mean", 0, 1e6, "平均音量"},       {"energy_std", 0, 1e6, "音量变化"},
    };
    // Strips the zeros that std::to_string adds: "600.000000" shrinks to "600." and then "600",
    // where the break keeps the zeros of the whole number. 0.5 stays "0.5".
    const auto number_text = [](double value) {
        auto text = std::to_string(value);
        while (text.find('.') != std::string::npos && (text.back() == '0' || text.back() == '.')) {
            const bool dot = text.back() == '.';
            text.pop_back();
            if (dot) break;
        }
        return text;
    };
    for (const auto& range : RANGES) {
        const auto found = features.find(range.field);
        if (found == features.end()) continue;
        const bool number = found->is_number() && !found->is_boolean();
        const double value = number ? found->get<double>() : 0;
        // Both bounds are allowed, so a pitch_mean of 50 or 600 passes. The number test is needed
        // too: a string gets the value 0, which would otherwise fit the ranges that start at 0.
        if (number && value >= range.low && value <= range.high) continue;
        std::string expected =
            range.high >= 1e6 ? "0 或更大的数字"
                              : number_text(range.low) + " 到 " + number_text(range.high) + " 之间的数字";
        auto shown = found->dump(-1, ' ', false, FeatureObject::error_handler_t::replace);
        if (shown.size() > 60) shown = std::string(first_bytes(shown, 60)) + "…";
        return std::string(range.field) + "（" + range.meaning + "）应为 " + expected + "，文件中是 " + shown;
    }
    // Runs after the range checks, so a bad pitch_mean is reported as such and not as missing.
    if (!features.contains("pitch_mean") && !features.contains("speech_rate"))
        return "缺少 pitch_mean（平均音高）和 speech_rate（语速），至少需要其中一项";
    return {};
}

StyleFile parse_style_text(std::string_view text, std::string_view file_stem) {
    StyleFile result;
    // Invalid UTF-8 is turned into a discarded value, so that it takes the same invalid_json exit
    // as a syntax error.
    auto parsed = is_valid_utf8(text) ? parse_ordered_json_input(text)
                                      : FeatureObject(FeatureObject::value_t::discarded);
    if (parsed.is_discarded()) {
        result.status = StyleFile::Status::invalid_json;
        result.error = "JSON文件格式错误";
        return result;
    }
    FeatureObject features;
    std::string name;
    if (parsed.is_object()) {
        // The first member that is an object wins, even when the top level also has pitch_mean:
        // {"calm": {"pitch_mean": 200}} gives the name "calm" and the inner object.
        for (const auto& [key, value] : parsed.items()) {
            if (value.is_object()) {
                features = value;
                name = key;
                break;
            }
        }
        // Null means that no member was an object. {"a": {}} sets features to an empty object, so
        // this fallback is passed over and the result is no_features.
        if (features.is_null() && parsed.contains("pitch_mean")) {
            features = parsed;
            name = std::string(file_stem);
        }
    } else if (parsed.is_array()) {
        for (const auto& element : parsed) {
            // Both contains tests must come first, because operator[] on a const element requires
            // the key to exist. The type of features is left to the test after the branches.
            if (element.is_object() && element.contains("name") && element.contains("features")) {
                features = element["features"];
                name = element["name"].is_string()
                           ? element["name"].get<std::string>()
                           : element["name"].dump(-1, ' ', false, FeatureObject::error_handler_t::replace);
                break;
            }
        }
    }
    if (!is_truthy_object(features)) {
        result.status = StyleFile::Status::no_features;
        result.error = "无法解析风格文件格式";
        return result;
    }
    if (auto problem = style_features_problem(features); !problem.empty()) {
        result.status = StyleFile::Status::invalid_features;
        result.error = std::move(problem);
        return result;
    }
    result.status = StyleFile::Status::loaded;
    result.features = std::move(features);
    // The name is the key, text or file stem as found; pass it through safe_style_name before
    // giving it to save_voice_style.
    result.name = std::move(name);
    return result;
}

}  // namespace tavrin::speech
