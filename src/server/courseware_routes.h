// Courseware file serving, the browsing APIs and the submissions data platform: the routes
// that publish the courseware folder 我的课件 and the front-end folder.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/root_folder.h"
#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::server {

// The folders a published file is judged against, resolved (links followed) once when the
// routes are built rather than at every request, and the folders request paths are looked up in.
struct PublishedFolders {
    std::filesystem::path courseware;  // 我的课件
    std::filesystem::path web;         // the front-end folder
    std::filesystem::path data;        // the server's own data folder, never served
    std::shared_ptr<const RootFolder> courseware_files;
    std::shared_ptr<const RootFolder> web_files;
    static PublishedFolders of(const RouteContext& context,
                               ResolutionMethod method = ResolutionMethod::kernel);
};

// The teacher's pages of the front end: settings, the AI tools, the external AI page, the
// results board and the quiz editor. They are served on the teacher's origin only; the
// classroom's origin redirects there (the AI tools page is also the students' while the
// teacher allows it).
inline constexpr std::array<std::string_view, 5> TEACHER_PAGES{"ai_config.html", "tavrinai.html", "deepseek.html",
                                                               "results.html", "quiz_editor.html"};
inline constexpr std::string_view AI_TOOLS_PAGE = "tavrinai.html";

// "/": BASE_DIR/index.html, or the directory page of the courseware root; on the teacher's
// origin, the list of the teacher's tools.
Response serve_index(const Request& request, const RouteContext& context);
// "/我的课件" (a redirect to "/") and "/我的课件/<path>" (a directory page or a file).
Response serve_templates(const Request& request, const RouteContext& context,
                         const PublishedFolders& folders);
// The catch-all "/<path>" over the front-end folder; folders have no pages there. The
// teacher's origin sends only the program's own files: the teacher's pages and what they load,
// never an upload.
Response serve_file(const Request& request, const RouteContext& context, const PublishedFolders& folders);

// `method` chooses how the file routes look paths up (tests run both).
void register_courseware_routes(Router& router, const RouteContext& context,
                                ResolutionMethod method = ResolutionMethod::kernel);

}  // namespace tavrin::server
