// The web routes of this subsystem.
#pragma once

#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::webgen {

// GET "/api/deepseek-info": the interactive page template, placeholders unfilled.
server::Response deepseek_info(const server::Request& request);

void register_routes(server::Router& router, const server::RouteContext& context);

}  // namespace tavrin::webgen
