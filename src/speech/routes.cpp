/*
 * Answers the HTTP requests for listing voice styles, speaking a text, fetching speech files,
 * measuring an uploaded voice and saving a style. One object holds the folders and services and is
 * shared by the registered handlers, which are const and run inside a wrapper that turns
 * exceptions into a JSON failure. Speech is saved as a file first and then sent from disk. Cloning
 * takes two requests: the first measures the audio and returns features, the second stores the
 * features it is given under a name.
 */
#include "speech/routes.h"

#include <memory>
#include <system_error>

#include "app/console.h"
#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "app/root_folder.h"
#include "base/utf8.h"
#include "server/access.h"
#include "speech/custom_styles.h"
#include "speech/voice_feature_extractor.h"
#include "speech/voice_styles.h"

namespace tavrin::speech {
namespace {

using nlohmann::json;
using server::Request;
using server::Response;

Response failure(int status, const std::string& text) {
    return server::json_response({{"success", false}, {"error", text}}, status);
}

// A JSON object body, or nothing when the body is missing, unparsable, not an object or empty.
std::optional<FeatureObject> object_body(const Request& request) {
    // An unparsable body comes back as a discarded value, tested here before anything is looked up
    // in it. An empty object is refused as well, so callers can rely on at least one member.
    if (request.body.empty()) return std::nullopt;
    auto parsed = parse_ordered_json_input(request.body);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.empty()) return std::nullopt;
    return parsed;
}

// A text member, the default when absent; nothing when present with another type.
std::optional<std::string> text_member(const FeatureObject& body, const char* key,
                                       std::string_view fallback) {
    // JSON null counts as absent: {"rate": null} gives the fallback, while {"rate": 5} gives
    // nothing, which the caller answers with 400.
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) return std::string(fallback);
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string_view media_type_of(const std::filesystem::path& path) {
    auto extension = path.extension().string();
    // Lower-casing makes ".MP3" match ".mp3". The cast to unsigned char is needed because tolower
    // is undefined for negative values, which bytes of a non-ASCII name can have.
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".mp3") return "audio/mpeg";
    if (extension == ".wav") return "audio/wav";
    if (extension == ".ogg") return "audio/ogg";
    if (extension == ".flac") return "audio/flac";
    if (extension == ".m4a") return "audio/mp4";
    if (extension == ".json") return "application/json";
    if (extension == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// Names the file for sending rather than loading it into memory. file_size throws if the file has
// vanished in the meantime, and guarded turns that into a 500.
Response file_response(const std::filesystem::path& path, std::string_view media_type,
                       bool inline_disposition) {
    Response response;
    response.status = 200;
    response.set_header("Content-Type", std::string(media_type));
    if (inline_disposition) {
        response.set_header("Content-Disposition", "inline; filename=\"" + path.filename().string() + "\"");
    }
    response.file = server::FileBody{path, 0, std::filesystem::file_size(path), nullptr};
    return response;
}

class SpeechRoutes {
  public:
    SpeechRoutes(const server::RouteContext& context, SpeechRouteServices services)
        : speech_folder_(context.templates_dir / "speech"),
          speech_files_(open_root_folder(speech_folder_)),
          styles_folder_(speech_folder_ / "styles"),
          uploads_folder_(server::web_uploads_dir(context)),
          access_(context.access),
          services_(std::move(services)) {
        // A missing clock is replaced here, so handlers use it without a test. A missing engine
        // stays null, and api_tts_generate checks for it.
        if (!services_.clock) services_.clock = system_clock();
    }

    // GET /api/tts/styles
    Response api_tts_styles(const Request&) const {
        // Built-in styles come first, then the stored ones in the order read_stored_styles gives
        // them.
        json styles = json::array();
        for (const auto& style : VOICE_STYLES) {
            styles.push_back({{"name", style.name},
                              {"label", style.name},
                              {"voice", style.voice},
                              {"rate", style.rate},
                              {"pitch", style.pitch},
                              {"is_custom", false}});
        }
        for (const auto& stored : read_stored_styles(styles_folder_)) {
            // The try sits inside the loop, so a stored style with unusable features is logged and
            // left out while the others are still listed. The entry is complete before push_back
            // takes it, so no half-filled one remains.
            try {
                const auto [rate, pitch] = features_to_rate_pitch(stored.features);
                const auto voice = stored.features.find("voice");
                // A stored voice that is missing or not a string is replaced by the default voice.
                styles.push_back({{"name", stored.name},
                                  {"label", "⭐ " + stored.name + " (自定义)"},
                                  {"voice", voice != stored.features.end() && voice->is_string()
                                                ? voice->get<std::string>()
                                                : std::string(DEFAULT_VOICE)},
                                  {"rate", rate},
                                  {"pitch", pitch},
                                  {"is_custom", true}});
            } catch (const std::exception& error) {
                console_line("加载自定义风格 " + stored.name + " 失败: " + error.what());
            }
        }
        return server::json_response({{"success", true}, {"styles", styles}});
    }

    // POST /api/tts/generate
    Response api_tts_generate(const Request& request) const {
        // Taken before the synthesis, so the file's name carries the time of the request and not
        // the time the engine finished.
        const auto timestamp = name_timestamp(services_.clock->now());
        if (!services_.engine) return failure(500, "TTS服务未安装");
        const auto body = object_body(request);
        if (!body) return failure(400, "无效的请求数据");
        SpeechRequest speech;
        // An absent text becomes "", which passes the type check and is then reported as empty
        // content. A member of the wrong type is reported as invalid data.
        const auto text = text_member(*body, "text", "");
        const auto voice = text_member(*body, "voice", DEFAULT_VOICE);
        const auto rate = text_member(*body, "rate", DEFAULT_RATE);
        const auto pitch = text_member(*body, "pitch", DEFAULT_PITCH);
        if (!text || !voice || !rate || !pitch) return failure(400, "无效的请求数据");
        if (speakable_is_empty(*text)) return failure(400, "文本内容不能为空");
        const auto limit = text_limit(request);
        // Compares count_characters and not size(), which counts UTF-8 bytes: most Chinese
        // characters take three.
        if (count_characters(*text) > limit)
            return failure(400, "朗读文本过长（最多 " + std::to_string(limit) + " 字）");
        // Aggregate order: text, voice, rate, pitch. All four are strings, so a swap would compile
        // unnoticed.
        speech = {*text, *voice, *rate, *pitch};
        auto saved = save_speech_file(*services_.engine, speech, speech_folder_, "tts", timestamp);
        if (!saved) return failure(500, saved.error);
        return file_response(*saved.value, "audio/mpeg", true);
    }

    // GET /speech/<filename>
    Response serve_speech(const Request& request) const {
        const auto found = request.path_params.find("filename");
        const std::string name = found == request.path_params.end() ? "" : found->second;
        const auto not_found = [&name] { return server::text_response("文件不存在: speech/" + name, 404); };
        // A name that safe_base_name rejects or would alter is refused, rather than being served
        // under its cleaned form.
        if (!safe_base_name(name) || *safe_base_name(name) != name) return not_found();
        const auto file = speech_files_->find(name);
        // The kind test keeps out directories, such as the "styles" folder that lies in the same
        // place. All refusals give the same 404 text.
        if (!file || file->kind != EntryKind::regular_file) return not_found();
        return file_response(file->path, media_type_of(file->path), false);
    }

    // POST /api/voice/clone/extract
    Response api_voice_clone_extract(const Request& request) const {
        // Becomes part of the stored file's name, next to the name the client sent.
        const auto timestamp = name_timestamp(services_.clock->now());
        const auto files = request.files_named("audio");
        // Only the first file sent under "audio" is used.
        if (files.empty()) return failure(400, "未上传音频文件");
        const auto name = safe_base_name(files.front()->filename);
        if (!name) return failure(400, "音频文件无效");

        const auto target = uploads_folder_ / path_from_utf8("clone_" + timestamp + "_" + *name);
        std::error_code error;
        std::filesystem::create_directories(uploads_folder_, error);
        if (error) return failure(500, "无法创建上传目录: " + error.message());
        // The upload is copied to a random name in the target folder and then renamed. copy_file
        // works across file systems, where rename would fail; the rename stays within one folder,
        // so the final name never shows a half-written file.
        const auto temporary = uploads_folder_ / (".upload." + random_hex8() + ".tmp");
        std::filesystem::copy_file(files.front()->temp_path, temporary, error);
        // Runs only after a good copy, so error holds whichever step failed first.
        if (!error) std::filesystem::rename(temporary, target, error);
        if (error) {
            // A separate code for the removal keeps the original error for the message below.
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return failure(500, "无法保存上传的音频: " + error.message());
        }

        VoiceFeatureExtractor extractor;
        auto measured = extractor.extract(target);
        if (!measured) {
            // The detailed cause goes to the console, and the client gets a general text. The
            // saved upload stays in its folder.
            console_line("特征提取错误: " + measured.error);
            return failure(500, "特征提取失败，请确保音频文件有效");
        }
        json features = json(measured.value->to_json());
        // Rate and pitch are computed from the measured features and added to the answer with the
        // default voice. No style is stored here; that takes a call to save-style.
        const auto [rate, pitch] = features_to_rate_pitch(measured.value->to_json());
        features["voice"] = DEFAULT_VOICE;
        features["rate"] = rate;
        features["pitch"] = pitch;
        return server::json_response({{"success", true}, {"features", features}});
    }

    // POST /api/voice/clone/save-style
    Response api_voice_clone_save_style(const Request& request) const {
        const auto body = object_body(request);
        if (!body) return failure(400, "无效的请求数据");
        const auto raw_name = body->find("name");
        // A missing name, one that is not a string and one that safe_style_name rejects all end as
        // an empty optional and share one answer.
        const auto name = raw_name != body->end() && raw_name->is_string()
                              ? safe_style_name(raw_name->get<std::string>())
                              : std::nullopt;
        if (!name) return failure(400, "风格名称不能为空");
        const auto features = body->find("features");
        // The end test must come first, since dereferencing end is invalid.
        if (features == body->end() || is_empty_value(*features)) return failure(400, "声音特征不能为空");
        auto folder = write_style_features(styles_folder_, *name, *features);
        if (!folder) return failure(500, folder.error);
        return server::json_response({{"success", true},
                                      {"message", "声音风格「" + *name + "」已保存"},
                                      {"path", path_to_utf8(*folder.value)}});
    }

  private:
    // The speech engine reads one text at a time: a student's text is kept to what a class
    // reads aloud, so that one phone cannot hold the engine for minutes; the teacher's to what
    // a lesson needs.
    bool is_student(const Request& request) const {
        return access_ && access_->role_of(request) == server::Role::student;
    }

    // The limit is inclusive: a student's text of 2000 characters passes and one of 2001 is
    // refused.
    std::size_t text_limit(const Request& request) const {
        static constexpr std::size_t STUDENT_TEXT_LIMIT = 2000;
        static constexpr std::size_t TEACHER_TEXT_LIMIT = 20000;
        return is_student(request) ? STUDENT_TEXT_LIMIT : TEACHER_TEXT_LIMIT;
    }

    // find_first_not_of also gives npos for an empty string, so absent and blank texts are caught
    // alike.
    static bool speakable_is_empty(const std::string& text) {
        return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    }

    // Absent in the sense of the request: null, false, zero, or an empty text, array or object.
    static bool is_empty_value(const FeatureObject& value) {
        // The scalar cases need their own tests because the JSON library's empty() is false for
        // booleans, numbers and strings, even for "". Thus false, 0, 0.0 and "" are caught one by
        // one, and the last line is left for arrays and objects.
        if (value.is_null()) return true;
        if (value.is_boolean()) return !value.get<bool>();
        if (value.is_number()) return value == 0;
        if (value.is_string()) return value.get<std::string>().empty();
        return value.empty();
    }

    // Has to stay ahead of speech_files_ and styles_folder_: members are initialised in
    // declaration order, and both are built from this path.
    std::filesystem::path speech_folder_;
    std::shared_ptr<const RootFolder> speech_files_;  // lookups of "/speech/<filename>"
    std::filesystem::path styles_folder_;
    std::filesystem::path uploads_folder_;
    std::shared_ptr<server::AccessControl> access_;  // none: every request is the teacher's
    SpeechRouteServices services_;
};

// Every failure that escapes a handler still answers in the speech envelope.
template <class Method>
server::Handler guarded(std::shared_ptr<const SpeechRoutes> routes, Method method) {
    // The handler holds its own shared_ptr, so the routes object lives as long as a registered
    // handler does. Only exceptions derived from std::exception are caught.
    return [routes, method](const Request& request) -> Response {
        try {
            return ((*routes).*method)(request);
        } catch (const std::exception& error) {
            return failure(500, error.what());
        }
    };
}

}  // namespace

void register_routes(server::Router& router, const server::RouteContext& context,
                     SpeechRouteServices services) {
    // One const object serves all five routes, so handlers running at the same time share its
    // members without changing them.
    auto routes = std::make_shared<const SpeechRoutes>(context, std::move(services));
    using server::Envelope;
    router.get("/api/tts/styles", guarded(routes, &SpeechRoutes::api_tts_styles), Envelope::success_error);
    router.post("/api/tts/generate", guarded(routes, &SpeechRoutes::api_tts_generate),
                Envelope::success_error);
    // Answers in plain text, matching the 404 that serve_speech returns; the other routes use the
    // success and error envelope.
    router.get("/speech/<filename>", guarded(routes, &SpeechRoutes::serve_speech), Envelope::plain_text);
    router.post("/api/voice/clone/extract", guarded(routes, &SpeechRoutes::api_voice_clone_extract),
                Envelope::success_error);
    router.post("/api/voice/clone/save-style", guarded(routes, &SpeechRoutes::api_voice_clone_save_style),
                Envelope::success_error);
}

// Supplies the default engine and the system clock; the longer overload lets a caller pass its
// own.
void register_routes(server::Router& router, const server::RouteContext& context) {
    register_routes(router, context, {default_speech_engine(), system_clock()});
}

}  // namespace tavrin::speech
