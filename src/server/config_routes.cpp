/*
 * Answers the settings page's read and save of the AI configuration as JSON. Reading builds its
 * reply from the current settings; saving first requires that the request comes from this machine,
 * then hands the raw body to save_ai_config and passes on the status it chose.
 */
#include "server/config_routes.h"

#include "app/config.h"
#include "server/access.h"

namespace tavrin::server {

Response api_get_ai_config(const Request& /*request*/) {
    return json_response({{"success", true}, {"config", build_ai_config(current_settings())}});
}

Response api_save_ai_config(const Request& request, const RouteContext& context) {
    // context.access may be null; the free function then decides instead.
    const bool this_machine =
        context.access ? context.access->is_this_machine(request) : is_request_from_this_machine(request);
    if (!this_machine) {
        return json_response({{"success", false}, {"message", "只允许在本机修改配置"}}, 403);
    }
    try {
        const auto outcome = save_ai_config(request.body, context.paths);
        return json_response({{"success", outcome.success}, {"message", outcome.message}}, outcome.status);
    } catch (const std::exception& error) {
        return json_response({{"success", false}, {"message", error.what()}}, 500);
    }
}

void register_config_routes(Router& router, const RouteContext& context) {
    router.get("/api/ai/config", api_get_ai_config, Envelope::success_message);
    // The lambda keeps its own copy of the context, since it runs after this function has
    // returned.
    router.post("/api/ai/config",
                [context](const Request& request) { return api_save_ai_config(request, context); });
}

}  // namespace tavrin::server
