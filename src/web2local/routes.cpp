#include "web2local/routes.h"

namespace tavrin::web2local {

void register_routes(server::Router& /*router*/, const server::RouteContext& /*context*/) {}

}  // namespace tavrin::web2local
