// The AI service settings: reading config.ini at start-up, the process-wide settings, the
// masked settings object of the web API and saving changes back to the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ini.h"
#include "app/paths.h"

namespace tavrin {

inline constexpr std::string_view DEFAULT_TEXT_BASE_URL = "https://api.deepseek.com/v1";
inline constexpr std::string_view DEFAULT_MEDIA_BASE_URL = "https://api.deviv.com/v1";
inline constexpr std::string_view DEFAULT_TEXT_MODEL = "deepseek-v4-flash";
inline constexpr std::string_view DEFAULT_IMAGE_MODEL = "deviv-image-2.1-flash";
inline constexpr std::string_view DEFAULT_VIDEO_MODEL = "deviv-video-v2.0";
inline constexpr std::string_view DEFAULT_VISION_MODEL = "deviv-1.5-flash";

inline constexpr unsigned short DEFAULT_TEACHER_PORT = 8090;

// One service's base URL, API key and model name.
struct ServiceSettings {
    std::string base_url;
    std::string api_key;
    std::string model;
    bool operator==(const ServiceSettings&) const = default;
};

// The twelve settings plus BASE_URL and API_KEY (copies of the text values).
struct Settings {
    ServiceSettings text;    // TEXT_BASE_URL, TEXT_API_KEY, TEXT_MODEL
    ServiceSettings image;   // IMAGE_…
    ServiceSettings video;   // VIDEO_…
    ServiceSettings vision;  // VISION_…
    std::string base_url;    // BASE_URL
    std::string api_key;     // API_KEY
    // [CLASSROOM] students_use_ai: whether students may use the AI tools page.
    bool students_use_ai = false;
    // [CLASSROOM] max_upload_mb: the largest file a student may hand in, in MB (1 to 1024).
    unsigned max_upload_mb = 50;
    // [CLASSROOM] max_task_upload_mb: the most one student device may hand in to one task, in
    // MB (1 to 102400), counting what it handed in before.
    unsigned max_task_upload_mb = 200;
    // [SERVER] teacher_port: the port of the teacher's origin (plain HTTP from this machine,
    // HTTPS from paired devices), apart from the classroom's 8000 and 8080.
    unsigned short teacher_port = DEFAULT_TEACHER_PORT;
    // [SERVER] host_names: names this server answers to besides its own host name and
    // addresses (a school's DNS name), separated by commas or spaces, in lower case.
    std::vector<std::string> host_names;
    bool operator==(const Settings&) const = default;
};

// The process-wide settings. Readers get a consistent copy; a save replaces them under a lock.
Settings current_settings();
void replace_settings(const Settings& settings);

// The candidate files read at start-up, in order.
std::vector<std::filesystem::path> config_read_candidates(const AppPaths& paths);

// load_config: reads the first valid candidate and prints the console lines of the search.
std::optional<IniDocument> load_config(const AppPaths& paths);

// What the last load_config returned (nothing before it ran or when no valid file was found),
// for subsystems that keep a section of their own in config.ini.
std::optional<IniDocument> loaded_config();

// The value in the file when the configuration, the section and the key exist and the value
// can be read; otherwise the default.
std::string get_config_value(const std::optional<IniDocument>& configuration, std::string_view section,
                             std::string_view key, std::string_view default_value);

// The download links of the publishing tab, from [ABOUT] download_url and mirror_url; an empty
// value means the link is not shown.
struct AboutLinks {
    std::string download_url;
    std::string mirror_url;
};
AboutLinks about_links(const std::optional<IniDocument>& configuration);

// Derives all settings from a configuration (or none) with the built-in defaults.
Settings derive_settings(const std::optional<IniDocument>& configuration);

// The masked rendering of an API key: empty, or "****" and the last four characters.
std::string mask_api_key(std::string_view key);

// The text with every configured API key, and everything shaped like one ("sk-" and at least
// eight more key characters), masked: for provider error texts that are passed on to clients.
std::string mask_secrets(std::string_view text);

// _build_ai_config: the settings object of the web API.
nlohmann::json build_ai_config(const Settings& settings);

// _find_config_ini_path: the file a save writes to.
std::filesystem::path find_config_ini_path(const AppPaths& paths);

struct ConfigSaveOutcome {
    int status = 200;
    bool success = true;
    std::string message;  // "无变更", "配置已保存" or the failure's text
};

// Applies a posted settings object: writes the file atomically, then updates the process.
ConfigSaveOutcome save_ai_config(std::string_view body, const AppPaths& paths);

// Writes [CLASSROOM] students_use_ai into the settings file and applies it. Returns the
// failure's text, or nothing on success.
std::optional<std::string> save_students_use_ai(bool allowed, const AppPaths& paths);

// A setting's text read as a switch the way config.ini files write them ("true", "yes", "on",
// "1" and their opposites, in any case). Nothing when it is neither.
std::optional<bool> ini_switch(std::string_view text);

}  // namespace tavrin
