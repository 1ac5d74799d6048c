// The pairing pages and the routes that tell a page who is asking: "/pair" (GET shows the
// form, POST checks the code and hands out the cookie), GET "/api/role" and
// POST "/api/pairing/revoke".
#pragma once

#include <string>
#include <string_view>

#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::server {

void register_pairing_routes(Router& router, const RouteContext& context);

// The address a device opens to pair with `code`, below a server address such as
// "http://192.168.1.5:8000".
std::string pairing_url(std::string_view server_url, std::string_view code);

}  // namespace tavrin::server
