// GET and POST "/api/ai/config": the AI service settings for the settings page.
#pragma once

#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::server {

Response api_get_ai_config(const Request& request);
Response api_save_ai_config(const Request& request, const RouteContext& context);

// Whether the request comes from this machine: a loopback peer, or a peer whose address is
// one of this machine's own addresses.
bool is_request_from_this_machine(const Request& request);

void register_config_routes(Router& router, const RouteContext& context);

}  // namespace tavrin::server
