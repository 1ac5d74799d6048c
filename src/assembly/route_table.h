// The complete route table of the web server, built afresh at every start.
#pragma once

#include "server/route_context.h"
#include "server/router.h"

namespace tavrin {

server::Router build_route_table(const server::RouteContext& context);

}  // namespace tavrin
