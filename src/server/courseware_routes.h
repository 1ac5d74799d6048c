// Courseware file serving, the browsing APIs and the submissions data platform: the routes
// that publish the courseware folder 我的课件 and the front-end folder.
#pragma once

#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::server {

// "/": BASE_DIR/index.html, or the directory page of the courseware root.
Response serve_index(const Request& request, const RouteContext& context);
// "/我的课件" (a redirect to "/") and "/我的课件/<path>" (a directory page or a file).
Response serve_templates(const Request& request, const RouteContext& context);
// The catch-all "/<path>" over the front-end folder; folders have no pages there.
Response serve_file(const Request& request, const RouteContext& context);

void register_courseware_routes(Router& router, const RouteContext& context);

}  // namespace tavrin::server
