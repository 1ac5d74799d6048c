// GET and POST "/api/ai/config": the AI service settings for the settings page.
#pragma once

#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::server {

Response api_get_ai_config(const Request& request);
Response api_save_ai_config(const Request& request, const RouteContext& context);

void register_config_routes(Router& router, const RouteContext& context);

}  // namespace tavrin::server
