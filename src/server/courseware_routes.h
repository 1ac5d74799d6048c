// Courseware file serving, the browsing APIs and the submissions data platform: the routes
// that publish the courseware folder 我的课件 and the front-end folder.
#pragma once

#include <filesystem>

#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::server {

// The folders a published file is judged against, resolved (links followed) once when the
// routes are built rather than at every request.
struct PublishedFolders {
    std::filesystem::path courseware;  // 我的课件
    std::filesystem::path web;         // the front-end folder
    std::filesystem::path data;        // the server's own data folder, never served
    static PublishedFolders of(const RouteContext& context);
};

// "/": BASE_DIR/index.html, or the directory page of the courseware root.
Response serve_index(const Request& request, const RouteContext& context);
// "/我的课件" (a redirect to "/") and "/我的课件/<path>" (a directory page or a file).
Response serve_templates(const Request& request, const RouteContext& context,
                         const PublishedFolders& folders);
// The catch-all "/<path>" over the front-end folder; folders have no pages there.
Response serve_file(const Request& request, const RouteContext& context, const PublishedFolders& folders);

void register_courseware_routes(Router& router, const RouteContext& context);

}  // namespace tavrin::server
