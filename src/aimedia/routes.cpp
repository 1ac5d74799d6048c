#include "aimedia/routes.h"

namespace tavrin::aimedia {

void register_routes(server::Router& /*router*/, const server::RouteContext& /*context*/) {}

}  // namespace tavrin::aimedia
