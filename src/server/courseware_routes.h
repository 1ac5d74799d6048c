// Courseware file serving, the browsing APIs and the submissions data platform.
#pragma once

#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::server {

void register_courseware_routes(Router& router, const RouteContext& context);

}  // namespace tavrin::server
