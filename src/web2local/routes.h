// The web routes of this subsystem: POST "/api/web2local/convert" converts a page into a
// folder below the courseware root and answers with the files and the conversion's log.
#pragma once

#include "server/route_context.h"
#include "server/router.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local {

void register_routes(server::Router& router, const server::RouteContext& context);

// The handler; `defaults` carries the network and browser settings (tests shorten them).
server::Response api_web2local_convert(const server::Request& request, const server::RouteContext& context,
                                       const WebPageOptions& defaults);

}  // namespace tavrin::web2local
