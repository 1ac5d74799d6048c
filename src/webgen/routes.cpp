/*
 * Answers the web requests for the interactive template and for generating a page. Generation
 * brings a JSON or form body into one GenerateInput, wraps the prompt, asks the model and saves
 * the answer; a failure at any of these steps ends the request with a failure reply. Uploaded
 * files are passed to the client as temporary copies that last until the handler returns.
 * register_routes ties the handlers to the context and to a shared client.
 */
#include "webgen/routes.h"

#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <variant>

#include "ai/deviv_api_client.h"
#include "ai/generated_files.h"
#include "app/config.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "webgen/page_generation.h"
#include "webgen/prompts.h"

namespace tavrin::webgen {
namespace {

server::Response failure_reply(const std::string& text, int status) {
    return server::json_response({{"success", false}, {"error", text}}, status);
}

// The temporary copies of uploaded attachments; removed when the request ends.
class TemporaryCopies {
  public:
    // Not copyable, because two objects holding the same list would both delete the files, the
    // first while the second still needs them.
    TemporaryCopies() = default;
    TemporaryCopies(const TemporaryCopies&) = delete;
    TemporaryCopies& operator=(const TemporaryCopies&) = delete;
    ~TemporaryCopies() {
        for (const auto& path : paths_) {
            std::error_code ignored;
            // The overload with an error code does not throw when a file cannot be removed, so the
            // remaining copies still get their turn.
            std::filesystem::remove(path, ignored);
        }
    }

    // A copy of `source` in the system's temporary folder whose name ends with `extension`;
    // nothing when it cannot be made.
    std::optional<std::filesystem::path> copy(const std::filesystem::path& source,
                                              const std::string& extension) {
        std::error_code error;
        const auto folder = std::filesystem::temp_directory_path(error);
        if (error) return std::nullopt;
        std::string name = path_to_utf8(folder / "tavrin-attachment-XXXXXX") + extension;
        // mkstemps replaces the six X in `name` itself and creates the file, so the name is
        // already reserved. It must be told the length of the suffix to find the X before it: 4
        // for ".png", 0 without an extension.
        const int descriptor = ::mkstemps(name.data(), static_cast<int>(extension.size()));
        if (descriptor < 0) return std::nullopt;
        ::close(descriptor);
        const auto target = path_from_utf8(name);
        // Noted before copying, so the file that mkstemps created is removed even when the copy
        // fails.
        paths_.push_back(target);
        // overwrite_existing is required: the target already exists as an empty file, and a plain
        // copy_file would report an error.
        std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error);
        if (error) return std::nullopt;
        return target;
    }

  private:
    std::vector<std::filesystem::path> paths_;
};

// The extension of an uploaded name (".png"), or "" when it has none. Only plain characters are
// kept, so the name of the temporary copy stays harmless.
std::string upload_extension(std::string_view name) {
    // Both separators count, since a client may send a whole path in either style:
    // "C:\work\photo.PNG" leaves "photo.PNG" and gives ".PNG".
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.find_last_of('.');
    // A dot in first place belongs to the name: ".profile" has no extension. With several dots the
    // last one decides, so "a.tar.gz" gives ".gz".
    if (dot == std::string_view::npos || dot == 0) return "";
    std::string extension(name.substr(dot));
    for (std::size_t i = 1; i < extension.size(); ++i) {
        // isalnum is undefined for negative values, which a plain char can have for bytes of UTF-8
        // text.
        const auto c = static_cast<unsigned char>(extension[i]);
        if (!std::isalnum(c)) return "";
    }
    // The limit of 16 includes the dot. A longer extension is dropped altogether, not shortened.
    return extension.size() > 16 ? "" : extension;
}

struct GenerateInput {
    std::string prompt;
    std::string type;
    std::string save_path;
    std::vector<ai::Attachment> attachments;
};

// The optional text member `key` of the JSON form; a value of another type is refused.
std::string json_text(const nlohmann::json& body, const char* key, std::string_view fallback) {
    // A missing member and an explicit null both give the fallback, while an empty string is kept
    // as sent. The exception for other types is turned into a 400 reply by the caller.
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) return std::string(fallback);
    if (!found->is_string()) throw std::invalid_argument(std::string(key) + "必须是文本");
    return found->get<std::string>();
}

}  // namespace

server::Response deepseek_info(const server::Request& /*request*/) {
    try {
        return server::json_response(
            {{"success", true}, {"template", std::string(INTERACTIVE_WEB_PROMPT_TEMPLATE())}});
    } catch (const std::exception& error) {
        return server::json_response({{"success", false}, {"message", error.what()}}, 500);
    }
}

server::Response api_web_generate(const server::Request& request, const server::RouteContext& context,
                                  const ai::DevivAPIClient& client) {
    // Declared outside the try block, so the copies outlive the model call and are removed on
    // every way out, including the early returns and the catch below.
    TemporaryCopies temporary_copies;
    try {
        GenerateInput input;
        if (request.content_type() == "application/json") {
            // An empty body is read as "{}": the caller is then told that the prompt is missing,
            // not that the data is invalid.
            const auto body = parse_json_input(request.body.empty() ? "{}" : request.body);
            if (body.is_discarded() || !body.is_object()) return failure_reply("无效的请求数据", 400);
            try {
                input.prompt = json_text(body, "prompt", "");
                // The default type depends on the body's form: JSON without "type" gets the
                // interactive template, a form without it gets the regular prefix.
                input.type = json_text(body, "type", "交互网页");
                input.save_path = json_text(body, "save_path", "");
            } catch (const std::invalid_argument& error) {
                return failure_reply(error.what(), 400);
            }
            const auto paths = body.find("attachment_paths");
            if (paths != body.end() && !paths->is_null()) {
                if (!paths->is_array()) return failure_reply("attachment_paths必须是数组", 400);
                for (const auto& entry : *paths) {
                    if (!entry.is_string() || entry.get_ref<const std::string&>().empty()) continue;
                    // Attachment paths are taken relative to the courseware root. An entry that
                    // contained_path does not resolve is skipped without a message, and the
                    // request goes on with the remaining attachments.
                    const auto resolved = contained_path(context.templates_dir, entry.get<std::string>());
                    if (!resolved) continue;
                    input.attachments.push_back(ai::attachment_for(*resolved));
                }
            }
        } else {
            std::vector<std::pair<std::string, std::string>> fields;
            if (request.content_type() == "application/x-www-form-urlencoded") {
                fields = server::parse_query(request.body);
            } else {
                for (const auto& field : request.form) fields.emplace_back(field.name, field.value);
            }
            const auto field = [&fields](std::string_view name, std::string_view fallback) {
                // When a field is repeated, the first one counts.
                for (const auto& [key, value] : fields) {
                    if (key == name) return value;
                }
                return std::string(fallback);
            };
            input.prompt = field("prompt", "");
            input.type = field("type", "常规网页");
            input.save_path = field("save_path", "");
            for (const auto* file : request.files_named("files")) {
                // Browsers send a part with an empty file name when no file was chosen.
                if (file->filename.empty()) continue;
                const auto extension = upload_extension(file->filename);
                const auto copy = temporary_copies.copy(file->temp_path, extension);
                if (!copy) continue;
                // The client reads the temporary copy but is given the name the user uploaded. The
                // type is judged from a made-up name with the same extension, such as "x.png" for
                // "photo.png".
                input.attachments.push_back(
                    {*copy, file->filename, ai::attachment_type_for(path_from_utf8("x" + extension))});
            }
        }

        if (input.prompt.empty()) return failure_reply("请输入网页需求描述", 400);
        const auto composed = compose_route_prompt(input.type, input.prompt);
        const auto reply = client.chat_outcome(composed.prompt, input.attachments);
        // `failed` is tested rather than the text, because a provider can also answer without
        // error and without content; the empty answer is handled separately below.
        if (reply.failed) {
            return failure_reply(
                ai::explained_provider_failure(reply.problem, client.timeouts().chat, reply.text), 500);
        }
        const std::string& answer = reply.text;
        if (answer.empty()) return failure_reply("生成失败，请重试", 500);

        auto saved = save_generated_page(context.templates_dir, input.save_path, "localpage", composed.label,
                                         answer, name_timestamp(std::chrono::system_clock::now()));
        if (const auto* failure = std::get_if<std::string>(&saved)) {
            // A folder outside the root is the caller's mistake and gives 400; other failures to
            // save are the server's and give 500.
            return failure_reply(*failure, *failure == "路径越界" ? 400 : 500);
        }
        const auto& page = std::get<SavedPage>(saved);
        // An absolute save path would put a path of this PC's disk into "path" and "url", so the
        // folder relative to the root replaces it. A relative "math/a" is returned as the caller
        // wrote it.
        const std::string folder =
            path_from_utf8(page.folder_text).is_absolute() ? page.relative_folder : page.folder_text;
        return server::json_response(
            {{"success", true},
             {"message", "网页生成完成"},
             {"html", page.text},
             {"filename", page.file_name},
             {"path", path_to_utf8(path_from_utf8(folder) / path_from_utf8(page.file_name))},
             {"full_path", path_to_utf8(page.file)},
             {"url", "/" + folder + "/" + page.file_name}});
    } catch (const std::exception& error) {
        return failure_reply(error.what(), 500);
    }
}

void register_routes(server::Router& router, const server::RouteContext& context) {
    router.get("/api/deepseek-info", deepseek_info);
    // tavrin-server may run without the window's client: it then gets one here that, like the
    // window's, reads the settings in force at every request.
    auto client = context.ai_client;
    if (!client) client = std::make_shared<ai::DevivAPIClient>(ai::DevivAPIClient::following_settings());
    router.post(
        "/api/web/generate",
        [context, client](const server::Request& request) {
            // The handler holds its own copies of the context and of the shared pointer, so the
            // client lives as long as the route does, also when it was created here.
            return api_web_generate(request, context, *client);
        },
        server::Envelope::success_error);
}

}  // namespace tavrin::webgen
