/*
 * Turns the speech section of the configuration into settings, builds the engine they ask for and
 * keeps one engine for the whole process. A neural section that lacks something essential falls
 * back to the local engine with a warning, so a bad configuration does not by itself stop speech.
 * default_speech_engine runs both steps on its first call and keeps the outcome, even a null one.
 */
#include "speech/speech_engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "app/config.h"
#include "app/console.h"
#include "base/utf8.h"

namespace tavrin::speech {
namespace {

std::string setting(const std::optional<IniDocument>& configuration, std::string_view key) {
    return get_config_value(configuration, SPEECH_SECTION, key, "");
}

// A region names a host part, so only letters and digits are taken from the file.
bool plausible_region(std::string_view region) {
    // "eastasia" passes, "east-asia" fails on the hyphen. The lambda takes unsigned char because
    // isalnum is undefined for negative values.
    return !region.empty() && region.size() <= 64 &&
           std::all_of(region.begin(), region.end(), [](unsigned char c) { return std::isalnum(c); });
}

bool plausible_endpoint(std::string_view endpoint) {
    return endpoint.starts_with("https://") || endpoint.starts_with("http://");
}

}  // namespace

SpeechEngineSettings speech_engine_settings(const std::optional<IniDocument>& configuration,
                                            std::vector<std::string>* warnings) {
    const auto warn = [warnings](std::string text) {
        if (warnings) warnings->push_back(std::move(text));
    };
    // Stays at its defaults throughout, so each fallback below returns plain local settings
    // without half-read neural values.
    SpeechEngineSettings settings;
    const auto engine = ascii_lower(setting(configuration, "engine"));
    if (engine.empty() || engine == "local") return settings;
    if (engine != "neural") {
        warn("未知的语音引擎 \"" + engine + "\"，使用本地语音引擎");
        return settings;
    }
    SpeechEngineSettings neural;
    neural.kind = SpeechEngineKind::neural;
    neural.api_key = setting(configuration, "api_key");
    neural.region = ascii_lower(setting(configuration, "region"));
    neural.endpoint = setting(configuration, "endpoint");
    const auto timeout = setting(configuration, "timeout");
    long seconds = 0;
    if (!timeout.empty()) {
        // from_chars stops at the first character that is not part of the number, so the end check
        // rejects "60s". "0" and "601" parse but fail the range, and the default of 60 stays with
        // the neural engine still chosen.
        const auto [end, error] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), seconds);
        if (error == std::errc() && end == timeout.data() + timeout.size() && seconds > 0 && seconds <= 600) {
            neural.timeout_seconds = seconds;
        } else {
            warn("语音服务的 timeout 无效，使用 60 秒");
        }
    }
    if (neural.api_key.empty()) {
        warn("语音服务缺少 api_key，使用本地语音引擎");
        return settings;
    }
    if (!neural.endpoint.empty() && !plausible_endpoint(neural.endpoint)) {
        warn("语音服务的 endpoint 不是 http(s) 地址，使用本地语音引擎");
        return settings;
    }
    // The region matters only without an endpoint; when both are set, a malformed region is not
    // reported.
    if (neural.endpoint.empty() && !plausible_region(neural.region)) {
        warn("语音服务缺少有效的 region 或 endpoint，使用本地语音引擎");
        return settings;
    }
    return neural;
}

Outcome<std::shared_ptr<SpeechEngine>> make_speech_engine(const SpeechEngineSettings& settings) {
    if (settings.kind == SpeechEngineKind::neural) {
        return Outcome<std::shared_ptr<SpeechEngine>>::success(make_neural_speech_engine(settings));
    }
    return make_local_speech_engine();
}

std::shared_ptr<SpeechEngine> default_speech_engine() {
    // A function-local static is initialised once even when threads race here; the others wait for
    // the result. A failure is stored as null, so there is no retry before the process restarts.
    static const std::shared_ptr<SpeechEngine> engine = [] {
        std::vector<std::string> warnings;
        const auto settings = speech_engine_settings(loaded_config(), &warnings);
        for (const auto& warning : warnings) console_line("[WARNING] " + warning);
        auto made = make_speech_engine(settings);
        if (!made) {
            console_line("[WARNING] 语音合成不可用: " + made.error);
            return std::shared_ptr<SpeechEngine>();
        }
        console_line(settings.kind == SpeechEngineKind::neural ? "[INFO] 语音合成: 在线神经语音服务"
                                                               : "[INFO] 语音合成: 本地 eSpeak NG");
        return *made.value;
    }();
    return engine;
}

// The first call may build the engine and print its console lines.
bool TTS_AVAILABLE() { return default_speech_engine() != nullptr; }

std::string tts_component_name() { return "eSpeak NG"; }

std::string tts_install_command() { return "sudo apt-get install espeak-ng-data libespeak-ng1 libmp3lame0"; }

}  // namespace tavrin::speech
