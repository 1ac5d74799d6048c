#include "server/courseware_routes.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "app/config.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "records/student_devices.h"
#include "server/access.h"
#include "server/courseware_browsing.h"
#include "server/directory_page.h"
#include "server/file_sending.h"
#include "server/submission_events.h"
#include "server/submissions.h"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;

std::string path_parameter(const Request& request) {
    const auto found = request.path_params.find("path");
    return found == request.path_params.end() ? std::string() : found->second;
}

// Backslashes count as separators, as they do for the Windows clients that send them.
std::optional<FoundEntry> find_published(const RootFolder& folder, std::string relative) {
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return folder.find(relative);
}

// Whether the resolved file lies in an "uploads" folder below the root: students' uploads and
// the sources of picture edits, which anyone could have written.
bool in_uploads_folder(const fs::path& resolved_root, const fs::path& target) {
    // Most files are nowhere near one: the text decides before the parts are taken apart.
    if (target.native().find(fs::path("uploads").native()) == fs::path::string_type::npos) return false;
    for (const auto& part : target.lexically_relative(resolved_root)) {
        if (part == "uploads") return true;
    }
    return false;
}

// Whether `target` lies in `folder`; both are resolved and normal, so a path below the folder
// also begins with its text, which rules most paths out without taking them apart.
bool lies_in(const fs::path& folder, const fs::path& target) {
    return target.native().starts_with(folder.native()) && is_within(folder, target);
}

// The front end's class list (students' numbers and names) is the teacher's: pages ask the
// roster route for names, as the teacher. Only the text decides for every other file.
bool is_private_front_end_file(const fs::path& web_root, const fs::path& target) {
    static const auto name = fs::path("accounts.json").native();
    if (!target.native().ends_with(name)) return false;
    return target.lexically_normal().lexically_relative(web_root) == fs::path("data") / "accounts.json";
}

// Sends a published file unless it holds secrets; what anyone could have uploaded is offered
// for saving rather than opened as a page of this server. `root` is resolved.
Response send_published_file(const Request& request, const PublishedFolders& folders, const fs::path& root,
                             const FoundEntry& target, const std::function<Response()>& not_found) {
    const auto name = path_to_utf8(target.path.filename());
    if (is_secret_file_name(name) || lies_in(folders.data, target.path) ||
        is_private_courseware_file(folders.courseware, target.path)) {
        return not_found();
    }
    const bool untrusted =
        in_uploads_folder(root, target.path) && !is_inert_media_type(content_type_for(name));
    return send_file(request, target, untrusted ? Disposition::attachment : Disposition::inline_display);
}

fs::path resolved(const fs::path& folder) {
    std::error_code error;
    auto path = fs::weakly_canonical(folder, error);
    return error ? folder.lexically_normal() : path;
}

bool is_teacher_page(std::string_view relative) {
    return std::find(TEACHER_PAGES.begin(), TEACHER_PAGES.end(), relative) != TEACHER_PAGES.end();
}

// The teacher's origin has no courseware home: it lists the teacher's tools.
Response teacher_home() {
    static constexpr std::string_view PAGE =
        "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>教师工具</title>\n"
        "<style>body{font-family:system-ui,'Noto Sans CJK SC',sans-serif;background:#f4f6fb;margin:0;"
        "padding:24px;color:#1f2933}main{max-width:480px;margin:40px auto;background:#fff;border-radius:12px;"
        "padding:24px;box-shadow:0 2px 12px rgba(0,0,0,.08)}a{display:block;padding:12px 0;font-size:1.1em;"
        "color:#2563eb;text-decoration:none;border-bottom:1px solid #eef}</style>\n</head>\n<body>\n<main>\n"
        "<h1>教师工具</h1>\n"
        "<a href=\"/tavrinai.html\">🤖 AI 工具与对话</a>\n"
        "<a href=\"/results.html\">📊 学情看板</a>\n"
        "<a href=\"/quiz_editor.html\">✏️ 测验编辑器</a>\n"
        "<a href=\"/ai_config.html\">⚙️ AI 服务设置</a>\n"
        "<a href=\"/deepseek.html\">🌐 外部 AI</a>\n"
        "</main>\n</body>\n</html>\n";
    return html_response(std::string(PAGE), 200);
}

// Whether a file of the front-end folder may be sent on the teacher's origin: what the
// program ships for its pages (scripts, styles, pictures, fonts), never an upload and never a
// page other than the teacher's, which could run there with the teacher's rights.
bool ships_with_the_program(const std::string& relative, const PublishedFolders& folders) {
    auto name = relative;
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto target = folders.web_files->find(name);
    if (!target) return true;  // answered as missing
    if (in_uploads_folder(folders.web, target->path)) return false;
    const auto extension = ascii_lower(path_to_utf8(target->path.extension()));
    return extension != ".html" && extension != ".htm" && extension != ".svg" && extension != ".xhtml" &&
           extension != ".xml" && extension != ".shtml";
}

}  // namespace

PublishedFolders PublishedFolders::of(const RouteContext& context, ResolutionMethod method) {
    return {resolved(context.templates_dir), resolved(context.web_dir),
            resolved(context.paths.base_dir / "data"), open_root_folder(context.templates_dir, method),
            open_root_folder(context.web_dir, method)};
}

Response serve_index(const Request& request, const RouteContext& context) {
    if (request.teacher_origin) return teacher_home();
    const auto index = context.paths.base_dir / "index.html";
    std::error_code error;
    if (fs::is_regular_file(index, error)) return send_file(request, index);
    return _list_directory("/我的课件");
}

Response serve_templates(const Request& request, const RouteContext& /*context*/,
                         const PublishedFolders& folders) {
    if (request.path == "/我的课件") return redirect_response("/");
    const auto relative = path_parameter(request);
    const auto not_found = [&] { return text_response("文件不存在: /我的课件/" + relative, 404); };
    const auto target = find_published(*folders.courseware_files, relative);
    if (!target) return not_found();
    if (target->kind == EntryKind::directory) {
        if (is_private_courseware_file(folders.courseware, target->path)) return not_found();
        return _list_directory("/我的课件/" + relative);
    }
    if (target->kind == EntryKind::regular_file)
        return send_published_file(request, folders, folders.courseware, *target, not_found);
    return not_found();
}

Response serve_file(const Request& request, const RouteContext& context, const PublishedFolders& folders) {
    const auto relative = path_parameter(request);
    const auto not_found = [&] { return text_response("文件不存在: " + relative, 404); };
    if (request.teacher_origin) {
        if (!is_teacher_page(relative) && !ships_with_the_program(relative, folders)) return not_found();
    } else if (is_teacher_page(relative) && context.access &&
               !(relative == AI_TOOLS_PAGE && current_settings().students_use_ai)) {
        return redirect_response(context.access->teacher_origin_url(request) + request.target);
    }
    const auto target = find_published(*folders.web_files, relative);
    if (!target) return not_found();
    if (target->kind == EntryKind::directory) return text_response("404 目录浏览仅限「我的课件」", 404);
    if (target->kind == EntryKind::regular_file) {
        if (is_private_front_end_file(folders.web, target->path)) return not_found();
        return send_published_file(request, folders, folders.web, *target, not_found);
    }
    return not_found();
}

void register_courseware_routes(Router& router, const RouteContext& context, ResolutionMethod method) {
    const auto root = context.templates_dir;
    const SubmissionStore store{
        context.templates_dir, &std::chrono::system_clock::now,
        context.submission_events ? context.submission_events : std::make_shared<SubmissionEvents>(), context.access,
        context.student_devices ? context.student_devices : std::make_shared<records::StudentDevices>(),
        std::make_shared<TaskUploads>()};
    const auto folders = PublishedFolders::of(context, method);

    router.get("/", [context](const Request& request) { return serve_index(request, context); });
    router.get("/我的课件", [context, folders](const Request& request) {
        return serve_templates(request, context, folders);
    });
    router.get("/我的课件/<path>", [context, folders](const Request& request) {
        return serve_templates(request, context, folders);
    });
    router.get("/<path>",
               [context, folders](const Request& request) { return serve_file(request, context, folders); });

    router.get(
        "/api/templates/tree", [root](const Request& request) { return api_templates_tree(request, root); },
        Envelope::error_only);
    router.get("/api/tree", [root](const Request& request) { return api_tree(request, root); });
    router.get(
        "/api/templates/list", [root](const Request& request) { return api_templates_list(request, root); },
        Envelope::success_message);
    router.get(
        "/api/templates/read", [root](const Request& request) { return api_templates_read(request, root); },
        Envelope::success_message);
    router.get(
        "/api/templates/download",
        [root](const Request& request) { return api_templates_download(request, root); },
        Envelope::success_message);
    router.post(
        "/api/templates/upload",
        [root](const Request& request) { return api_templates_upload(request, root); },
        Envelope::success_message);

    router.post(
        "/api/submit", [store](const Request& request) { return api_submit(request, store); },
        Envelope::success_message);
    router.get("/api/submit/limits", api_submit_limits, Envelope::success_message);
    router.get(
        "/api/submissions", [store](const Request& request) { return api_get_submissions(request, store); },
        Envelope::success_message);
    router.post(
        "/api/submissions/delete",
        [store](const Request& request) { return api_delete_submissions(request, store); },
        Envelope::success_message);
    router.get(
        "/api/student/me", [store](const Request& request) { return api_student_me(request, store); },
        Envelope::success_message);
    router.get(
        "/api/student/roster", [store](const Request& request) { return api_student_roster(request, store); },
        Envelope::success_message);
    router.post(
        "/api/student/join", [store](const Request& request) { return api_student_join(request, store); },
        Envelope::success_message);
    router.post(
        "/api/submissions/samples/delete",
        [store](const Request& request) { return api_delete_samples(request, store); },
        Envelope::success_message);
    router.get(
        "/api/submissions/events",
        [store](const Request& request) { return api_submission_events(request, store); },
        Envelope::success_message);
}

}  // namespace tavrin::server
