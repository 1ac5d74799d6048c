// The web routes of page generation.
#pragma once

#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::ai {
class DevivAPIClient;
}

namespace tavrin::webgen {

// GET "/api/deepseek-info": the interactive page template, placeholders unfilled.
server::Response deepseek_info(const server::Request& request);

// POST "/api/web/generate": JSON {"prompt", "type", "save_path", "attachment_paths"} or form
// fields "prompt", "type", "save_path" with files "files". Generates a page with `client`,
// saves it below the courseware root and answers {"success": true, "html", "filename", "path",
// "full_path", "url", "message"} or {"success": false, "error"}.
server::Response api_web_generate(const server::Request& request, const server::RouteContext& context,
                                  const ai::DevivAPIClient& client);

// Registers "/api/deepseek-info" and "/api/web/generate". Without the window's client in the
// context, one is built from the settings in force at the call.
void register_routes(server::Router& router, const server::RouteContext& context);

}  // namespace tavrin::webgen
