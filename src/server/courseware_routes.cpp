#include "server/courseware_routes.h"

namespace tavrin::server {

void register_courseware_routes(Router& /*router*/, const RouteContext& /*context*/) {}

}  // namespace tavrin::server
