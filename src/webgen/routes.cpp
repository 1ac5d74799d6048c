#include "webgen/routes.h"

#include "webgen/prompts.h"

namespace tavrin::webgen {

server::Response deepseek_info(const server::Request& /*request*/) {
    try {
        return server::json_response({{"success", true}, {"template", std::string(INTERACTIVE_WEB_PROMPT_TEMPLATE())}});
    } catch (const std::exception& error) {
        return server::json_response({{"success", false}, {"message", error.what()}}, 500);
    }
}

void register_routes(server::Router& router, const server::RouteContext& /*context*/) {
    router.get("/api/deepseek-info", deepseek_info);
}

}  // namespace tavrin::webgen
