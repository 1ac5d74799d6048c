/*
 * Fills one empty router by passing it, with the same shared context, to the registration function
 * of each subsystem in turn, and returns the finished table by value for the server to use.
 */
#include "app/assembly/route_table.h"

#include "aimedia/routes.h"
#include "server/config_routes.h"
#include "server/courseware_routes.h"
#include "speech/routes.h"
#include "web2local/routes.h"
#include "webgen/routes.h"

namespace tavrin {

server::Router build_route_table(const server::RouteContext& context) {
    server::Router router;
    server::register_courseware_routes(router, context);
    server::register_config_routes(router, context);
    webgen::register_routes(router, context);
    speech::register_routes(router, context);
    web2local::register_routes(router, context);
    aimedia::register_routes(router, context);
    return router;
}

}  // namespace tavrin
