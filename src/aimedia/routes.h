// The web routes of this subsystem.
#pragma once

#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::aimedia {

void register_routes(server::Router& router, const server::RouteContext& context);

}  // namespace tavrin::aimedia
