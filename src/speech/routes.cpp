#include "speech/routes.h"

namespace tavrin::speech {

void register_routes(server::Router& /*router*/, const server::RouteContext& /*context*/) {}

}  // namespace tavrin::speech
