/*
 * Turns config.ini into the settings the process runs on and writes changes back to that file.
 * Loading takes the first usable candidate and remembers its document; derive_settings builds a
 * Settings from it, and replace_settings puts that in force, a step load_config leaves to its
 * caller. One shared mutex guards the settings and the remembered document, and readers get
 * copies. Both save functions re-read the file, set their own keys, write it atomically and only
 * then update the process, so a failed write leaves the settings in force untouched.
 */
#include "app/config.h"

#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "app/console.h"
#include "app/file_util.h"
#include "app/json_input.h"
#include "base/utf8.h"

namespace tavrin {
namespace {

std::shared_mutex settings_mutex;
// The built-in defaults are in force until replace_settings is first called. Without a
// configuration the port text is empty, so derive_settings prints nothing while static objects are
// being initialized.
Settings settings_value = derive_settings(std::nullopt);
std::optional<IniDocument> loaded_configuration;

// Keeps a copy for loaded_config and hands the document on. A failed search passes through here
// too, so it clears a document remembered by an earlier load.
std::optional<IniDocument> remember_loaded(std::optional<IniDocument> configuration) {
    std::unique_lock lock(settings_mutex);
    loaded_configuration = configuration;
    return configuration;
}

struct Entry {
    std::string_view json_name;
    std::string_view section;
    // The pointer to member lets one table serve both for reading a service out of a Settings
    // object and for changing it there.
    ServiceSettings Settings::*member;
};

constexpr std::array<Entry, 4> ENTRIES{{
    {"text_model", "TEXT", &Settings::text},
    {"image_model", "IMAGE", &Settings::image},
    {"video_model", "VIDEO", &Settings::video},
    {"VL_model", "VISION", &Settings::vision},
}};

constexpr std::array<std::string_view, 3> FIELDS{"base_url", "api_key", "model"};

// Any name other than the first two selects the model, so callers must pass a name from FIELDS.
std::string& field_of(ServiceSettings& service, std::string_view field) {
    if (field == "base_url") return service.base_url;
    if (field == "api_key") return service.api_key;
    return service.model;
}

std::string python_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + items[i] + "'";
    }
    return out + "]";
}

// A field counts when it is a non-empty text; absent, empty, null, false and zero do not.
// Any other value is an error.
struct FieldValue {
    // With both members empty the field is skipped; with `error` filled the whole save is refused.
    // `text` never holds an empty string.
    std::optional<std::string> text;
    std::string error;
};

FieldValue read_field(const nlohmann::json& entry, std::string_view field) {
    const auto found = entry.find(std::string(field));
    if (found == entry.end()) return {};
    const auto& value = *found;
    if (value.is_string()) {
        auto text = value.get<std::string>();
        if (text.empty()) return {};
        return {std::move(text), {}};
    }
    if (value.is_null()) return {};
    if (value.is_boolean() && !value.get<bool>()) return {};
    // The comparison works across number types, so 0.0 is skipped like 0.
    if (value.is_number() && value == 0) return {};
    if ((value.is_array() || value.is_object()) && value.empty()) return {};
    // What reaches this point is true, a non-zero number, or an array or object with content.
    return {std::nullopt, "字段 " + std::string(field) + " 必须是文本"};
}

// Reads the settings file that a save rewrites into `document`; a missing file leaves it empty.
// The failure's text when the file exists but cannot be read or parsed.
std::optional<std::string> read_settings_file(const std::filesystem::path& file, IniDocument& document) {
    std::error_code exists_error;
    if (!std::filesystem::exists(file, exists_error)) return std::nullopt;
    const auto text = read_file_text(file);
    if (!text) return "无法读取配置文件: " + path_to_utf8(file);
    auto parsed = parse_ini(*text, path_to_utf8(file));
    if (!parsed.document) return parsed.error;
    // The caller's document is replaced only after a complete parse, so on failure it stays as it
    // was.
    document = std::move(*parsed.document);
    return std::nullopt;
}

}  // namespace

Settings current_settings() {
    std::shared_lock lock(settings_mutex);
    return settings_value;
}

// Swaps the whole object under the exclusive lock, so a reader sees the old settings or the new
// ones, never a mixture.
void replace_settings(const Settings& settings) {
    std::unique_lock lock(settings_mutex);
    settings_value = settings;
}

// The order is the precedence: load_config stops at the first usable file. A packaged program
// looks beside the executable first and in its bundled resources last, so a file placed next to
// the program overrides the bundled one.
std::vector<std::filesystem::path> config_read_candidates(const AppPaths& paths) {
    if (paths.kind == RunKind::packaged) {
        return {paths.executable_dir / "config.ini", paths.executable_dir / "web" / "data" / "config.ini",
                paths.resource_dir / "web" / "data" / "config.ini"};
    }
    return {paths.base_dir / "web" / "data" / "config.ini", paths.base_dir / "config.ini"};
}

// A candidate that is missing, unreadable, malformed or without sections is passed over, so a
// broken file early in the list does not hide a good one further down. Files are not merged: the
// first usable one supplies everything.
std::optional<IniDocument> load_config(const AppPaths& paths) {
    const auto candidates = config_read_candidates(paths);
    std::vector<std::string> names;
    for (const auto& candidate : candidates) names.push_back(path_to_utf8(candidate));
    console_line("配置文件搜索路径: " + python_list(names));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::error_code error;
        // The overload with an error code keeps a failed lookup from throwing; such a candidate is
        // skipped like a missing one, and so is a folder that bears the name.
        if (!std::filesystem::is_regular_file(candidates[i], error)) continue;
        const auto text = read_file_text(candidates[i]);
        if (!text) {
            console_line("配置文件读取失败: " + names[i] + ", 错误: 无法读取文件");
            continue;
        }
        auto parsed = parse_ini(*text, names[i]);
        if (!parsed.document) {
            console_line("配置文件读取失败: " + names[i] + ", 错误: " + parsed.error);
            continue;
        }
        if (parsed.document->sections().empty()) {
            console_line("配置文件为空: " + names[i]);
            continue;
        }
        std::vector<std::string> sections;
        for (const auto& section : parsed.document->sections()) sections.push_back(section.name);
        console_line("配置文件加载成功: " + names[i]);
        console_line("配置文件包含的section: " + python_list(sections));
        return remember_loaded(std::move(parsed.document));
    }
    console_line("未找到有效配置文件，使用默认配置");
    return remember_loaded(std::nullopt);
}

AboutLinks about_links(const std::optional<IniDocument>& configuration) {
    return {get_config_value(configuration, "ABOUT", "download_url", ""),
            get_config_value(configuration, "ABOUT", "mirror_url", "")};
}

std::optional<IniDocument> loaded_config() {
    std::shared_lock lock(settings_mutex);
    return loaded_configuration;
}

// The default covers both a missing option and one whose value cannot be read. Any text that `get`
// yields is returned as it is, even an empty one.
std::string get_config_value(const std::optional<IniDocument>& configuration, std::string_view section,
                             std::string_view key, std::string_view default_value) {
    if (!configuration || !configuration->has_option(section, key)) return std::string(default_value);
    auto value = configuration->get(section, key);
    return value ? *value : std::string(default_value);
}

Settings derive_settings(const std::optional<IniDocument>& configuration) {
    Settings settings;
    const auto read = [&configuration](std::string_view section, std::string_view base_url,
                                       std::string_view api_key, std::string_view model) {
        return ServiceSettings{get_config_value(configuration, section, "base_url", base_url),
                               get_config_value(configuration, section, "api_key", api_key),
                               get_config_value(configuration, section, "model", model)};
    };
    settings.text = read("TEXT", DEFAULT_TEXT_BASE_URL, "", DEFAULT_TEXT_MODEL);
    settings.image = read("IMAGE", DEFAULT_MEDIA_BASE_URL, "", DEFAULT_IMAGE_MODEL);
    settings.video = read("VIDEO", DEFAULT_MEDIA_BASE_URL, "", DEFAULT_VIDEO_MODEL);
    // Vision falls back field by field to the text service's address and key, so the text settings
    // must be resolved first. With an api_key in [TEXT] and no [VISION] section, vision uses the
    // text key; image and video have no such fallback and start with an empty key.
    settings.vision = read("VISION", settings.text.base_url, settings.text.api_key, DEFAULT_VISION_MODEL);
    settings.base_url = settings.text.base_url;
    settings.api_key = settings.text.api_key;
    // A value that ini_switch does not recognise counts as false, so a typing error keeps the AI
    // tools page closed to students.
    settings.students_use_ai =
        ini_switch(get_config_value(configuration, "CLASSROOM", "students_use_ai", "false")).value_or(false);
    // A size that is not a whole number within its range keeps the default.
    const auto read_megabytes = [&configuration](std::string_view key, unsigned largest, unsigned& value) {
        const auto text = get_config_value(configuration, "CLASSROOM", key, "");
        unsigned parsed = 0;
        // from_chars accepts neither a sign nor leading white space here, and the check of `end`
        // below rejects trailing text. "80MB" parses as 80 but stops at the M, so the upload limit
        // stays at 50; an empty or overflowing number sets `error` and also keeps the default.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (error == std::errc() && end == text.data() + text.size() && parsed >= 1 && parsed <= largest)
            value = parsed;
    };
    read_megabytes("max_upload_mb", 1024, settings.max_upload_mb);
    read_megabytes("max_task_upload_mb", 102400, settings.max_task_upload_mb);
    // Unlike the sizes above, an invalid port is reported on the console, because the teacher's
    // address then differs from what the file says. An absent or empty value keeps the default
    // silently.
    const auto port_text = get_config_value(configuration, "SERVER", "teacher_port", "");
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The number is parsed into a wider type than the port, so 70000 is seen and refused here
        // instead of wrapping to 4464 in the cast.
        if (error == std::errc() && end == port_text.data() + port_text.size() && value > 0 && value <= 65535) {
            settings.teacher_port = static_cast<unsigned short>(value);
        } else {
            console_line("[WARNING] config.ini 中 [SERVER] teacher_port 无效（" + port_text + "），使用 " +
                         std::to_string(DEFAULT_TEACHER_PORT));
        }
    }
    std::string name;
    // The added comma closes the last name, so no extra step is needed after the loop.
    // "School.example; lab" gives "school.example" and "lab"; the space after the semicolon finds
    // `name` empty and adds nothing.
    for (const char c : get_config_value(configuration, "SERVER", "host_names", "") + ",") {
        if (c == ',' || c == ' ' || c == '\t' || c == ';') {
            if (!name.empty()) settings.host_names.push_back(std::exchange(name, {}));
        } else {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return settings;
}

// Spaces and tabs are dropped wherever they stand, so " On " reads as "on". Empty text gives
// nothing, which leaves the choice of a default to the caller.
std::optional<bool> ini_switch(std::string_view text) {
    std::string lowered;
    for (const char c : text) {
        if (c != ' ' && c != '\t') lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lowered == "1" || lowered == "yes" || lowered == "true" || lowered == "on") return true;
    if (lowered == "0" || lowered == "no" || lowered == "false" || lowered == "off") return false;
    return std::nullopt;
}

std::optional<std::string> save_students_use_ai(bool allowed, const AppPaths& paths) {
    const auto file = find_config_ini_path(paths);
    IniDocument document;
    // The existing file is read first so that its other sections go back into the rewritten one.
    // If it cannot be read, the save stops here and the file is not overwritten.
    if (auto failure = read_settings_file(file, document)) return failure;
    document.add_section("CLASSROOM").set("students_use_ai", allowed ? "true" : "false");
    // The file also holds the API keys, so it is created readable by its owner only.
    if (auto written = write_file_atomically(file, document.write(), FileAccess::owner_only);
        !written.empty()) {
        return written;
    }
    Settings after = current_settings();
    after.students_use_ai = allowed;
    replace_settings(after);
    return std::nullopt;
}

// A key "abcdefgh" becomes "****efgh": the first four of its eight characters are measured in
// bytes and skipped. A key of one to four characters becomes plain "****", since showing its end
// would show all of it.
std::string mask_api_key(std::string_view key) {
    if (key.empty()) return "";
    // Count characters, not bytes, so that a key is never cut inside a UTF-8 sequence.
    const auto characters = count_characters(key);
    if (characters <= 4) return "****";
    return "****" + std::string(key.substr(first_characters(key, characters - 4).size()));
}

// Works in two passes: the first replaces the configured keys wherever they occur, the second
// masks anything shaped like a key, which also catches keys that are not in the settings.
std::string mask_secrets(std::string_view text) {
    std::string out(text);
    const auto settings = current_settings();
    for (const auto* key : {&settings.text.api_key, &settings.image.api_key, &settings.video.api_key,
                            &settings.vision.api_key}) {
        // Very short keys would mask ordinary words; they are not real keys anyway.
        if (key->size() < 8) continue;
        for (auto found = out.find(*key); found != std::string::npos; found = out.find(*key, found)) {
            out.replace(found, key->size(), "****");
            // Steps over the four asterisks just inserted, so the search always moves forward,
            // even for a key that itself contains asterisks.
            found += 4;
        }
    }
    const auto is_key_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    };
    std::string masked;
    masked.reserve(out.size());
    for (std::size_t i = 0; i < out.size();) {
        // The prefix counts only where a word begins, so "task-12345678" is left alone: its "sk-"
        // follows the key character "a".
        const bool starts_word = i == 0 || !is_key_char(out[i - 1]);
        if (starts_word && out.compare(i, 3, "sk-") == 0) {
            std::size_t end = i + 3;
            while (end < out.size() && is_key_char(out[end])) ++end;
            // Subtracting the prefix leaves the number of key characters after it. "sk-learn" has
            // five and stays readable; "sk-learning" has eight and is masked.
            if (end - i - 3 >= 8) {
                masked += "sk-****";
                i = end;
                continue;
            }
        }
        masked += out[i++];
    }
    return masked;
}

nlohmann::json build_ai_config(const Settings& settings) {
    nlohmann::json config = nlohmann::json::object();
    for (const auto& entry : ENTRIES) {
        const auto& service = settings.*(entry.member);
        nlohmann::json models = nlohmann::json::array();
        // The list holds just the configured model, and an empty model name gives an empty array,
        // not an array with an empty string.
        if (!service.model.empty()) models.push_back(service.model);
        config[std::string(entry.json_name)] = {{"base_url", service.base_url},
                                                {"api_key", mask_api_key(service.api_key)},
                                                {"model", service.model},
                                                {"available_models", models}};
    }
    return config;
}

// An existing file wins, in the order listed. When neither exists the first path is returned, and
// the save then creates the file there.
std::filesystem::path find_config_ini_path(const AppPaths& paths) {
    const auto& folder = paths.kind == RunKind::packaged ? paths.executable_dir : paths.base_dir;
    const std::array<std::filesystem::path, 2> candidates{folder / "config.ini",
                                                          folder / "web" / "data" / "config.ini"};
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    return candidates[0];
}

// Why a save that points a service at a new address without its key is refused.
constexpr std::string_view NEW_ADDRESS_NEEDS_KEY_TEXT = "更换服务地址时请重新输入 API 密钥";

// Collects and checks all changes before it touches the file, so one invalid field refuses the
// whole request and nothing is saved in part. Problems with the data or the file give status 500,
// the refused address change gives 400, and a request without effective changes succeeds without
// writing.
ConfigSaveOutcome save_ai_config(std::string_view body, const AppPaths& paths) {
    const auto failure = [](std::string message) {
        return ConfigSaveOutcome{500, false, std::move(message)};
    };
    nlohmann::json posted = nlohmann::json::object();
    if (!body.empty()) {
        auto parsed = parse_json_input(body);
        // A body that cannot be parsed leaves the empty object in place, so it ends as a request
        // without changes.
        if (!parsed.is_discarded()) posted = std::move(parsed);
    }
    if (posted.is_null()) posted = nlohmann::json::object();
    if (!posted.is_object()) return failure("请求数据必须是 JSON 对象");
    if (posted.empty()) posted = nlohmann::json::object();
    const auto config_field = posted.find("config");
    // The services may be posted directly or wrapped in a "config" object. The reference points
    // into `posted`, which must stay unchanged while `config` is in use.
    const nlohmann::json& config =
        (config_field != posted.end() && config_field->is_object()) ? *config_field : posted;

    const Settings before = current_settings();
    // (section, field, value) for every field that counts.
    struct Change {
        const Entry* entry;
        std::string_view field;
        std::string value;
    };
    std::vector<Change> changes;
    for (const auto& entry : ENTRIES) {
        const auto found = config.find(std::string(entry.json_name));
        // Services that are absent or not objects are skipped, so a request may carry just the
        // ones it wants to change.
        if (found == config.end() || !found->is_object()) continue;
        for (const auto field : FIELDS) {
            auto value = read_field(*found, field);
            if (!value.error.empty()) return failure(value.error);
            if (!value.text) continue;
            // A value equal to what is in force changes nothing, so a settings object sent back
            // as it was read (keys masked) is no change.
            const auto& current = before.*(entry.member);
            // The masked form is compared too, because that is what build_ai_config gave the page.
            // For a stored key "abcdefgh", a posted "****efgh" is no change and never overwrites
            // the real key with asterisks.
            if (field == "api_key" &&
                (*value.text == mask_api_key(current.api_key) || *value.text == current.api_key)) {
                continue;
            }
            if (field == "base_url" && *value.text == current.base_url) continue;
            if (field == "model" && *value.text == current.model) continue;
            if (auto invalid = check_ini_value(*value.text)) return failure(*invalid);
            // The stored pointer refers to the static ENTRIES table, so it stays valid, and
            // comparing addresses is enough to tell which service a change belongs to. The loops
            // must therefore take entries by reference.
            changes.push_back({&entry, field, std::move(*value.text)});
        }
        // The key in force goes wherever base_url points: a new address needs the key typed
        // again, so that a page which can only see the masked key cannot send the real one to
        // an address of its choosing.
        const auto changed = [&](std::string_view field) {
            return std::any_of(changes.begin(), changes.end(), [&](const Change& change) {
                return change.entry == &entry && change.field == field;
            });
        };
        if (changed("base_url") && !changed("api_key") && !(before.*(entry.member)).api_key.empty()) {
            return ConfigSaveOutcome{400, false, std::string(NEW_ADDRESS_NEEDS_KEY_TEXT)};
        }
    }
    if (changes.empty()) return {200, true, "无变更"};

    // The file is read again here, not taken from the document remembered at start-up, so edits
    // made to it by hand since then are kept.
    const auto file = find_config_ini_path(paths);
    IniDocument document;
    if (auto unreadable = read_settings_file(file, document)) return failure(*unreadable);
    for (const auto& entry : ENTRIES) {
        const bool touched = std::any_of(changes.begin(), changes.end(),
                                         [&entry](const Change& change) { return change.entry == &entry; });
        if (touched) document.add_section(entry.section);
    }
    for (const auto& change : changes) {
        document.add_section(change.entry->section).set(change.field, change.value);
    }
    // As in save_students_use_ai, the file holds keys and is therefore written for its owner only.
    if (auto written = write_file_atomically(file, document.write(), FileAccess::owner_only);
        !written.empty()) {
        return failure(written);
    }

    // Starts from the settings in force now, not from `before`, so a setting replaced since then,
    // such as students_use_ai, is not set back.
    Settings after = current_settings();
    for (const auto& change : changes) field_of(after.*(change.entry->member), change.field) = change.value;
    // These two are copies of the text service's values and must follow every change to it.
    after.base_url = after.text.base_url;
    after.api_key = after.text.api_key;
    replace_settings(after);
    return {200, true, "配置已保存"};
}

}  // namespace tavrin
