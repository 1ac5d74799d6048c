#include "assembly/route_table.h"

#include <array>

#include "aimedia/routes.h"
#include "results/routes.h"
#include "server/access.h"
#include "server/config_routes.h"
#include "server/courseware_routes.h"
#include "server/pairing_routes.h"
#include "speech/routes.h"
#include "web2local/routes.h"
#include "webgen/routes.h"

namespace tavrin {

namespace {

using server::Access;
using server::BodyType;
using server::Method;
using server::Pace;

struct PolicyRow {
    Method method;
    std::string_view pattern;
    server::RoutePolicy policy;
};

// Who may use each route beyond reading published files. Students read, browse, submit and
// list submissions (generated pages rely on those); everything that changes or deletes content,
// fetches other addresses or spends the teacher's AI keys is the teacher's. Every POST route
// also passes the cross-site checks with the body types named here. Routes that wait for an AI
// provider, fetch pages or read audio run on the slow pool.
constexpr std::array POLICIES{
    PolicyRow{Method::get, "/api/ai/config", {Access::teacher, BodyType::any}},
    PolicyRow{Method::post, "/api/ai/config", {Access::teacher, BodyType::json}},
    PolicyRow{Method::post, "/api/templates/upload", {Access::teacher, BodyType::form}},
    PolicyRow{Method::post, "/api/submit", {Access::everyone, BodyType::json_or_form}},
    PolicyRow{Method::post, "/api/submissions/delete", {Access::teacher, BodyType::json}},
    PolicyRow{Method::post, "/api/web/generate", {Access::teacher, BodyType::json_or_form, Pace::slow}},
    PolicyRow{Method::post, "/api/web2local/convert", {Access::teacher, BodyType::json, Pace::slow}},
    PolicyRow{Method::get, "/api/tts/styles", {Access::ai_tool, BodyType::any}},
    PolicyRow{Method::post, "/api/tts/generate", {Access::ai_tool, BodyType::json, Pace::slow}},
    PolicyRow{Method::post, "/api/voice/clone/extract", {Access::teacher, BodyType::form, Pace::slow}},
    PolicyRow{Method::post, "/api/voice/clone/save-style", {Access::teacher, BodyType::json}},
    PolicyRow{Method::post, "/api/chat/completions", {Access::ai_tool, BodyType::json_or_form, Pace::slow}},
    PolicyRow{Method::post, "/api/images/edit", {Access::ai_tool, BodyType::form, Pace::slow}},
    PolicyRow{Method::post, "/api/video/text-to-video", {Access::ai_tool, BodyType::json, Pace::slow}},
    PolicyRow{Method::post, "/api/video/image-to-video", {Access::ai_tool, BodyType::json, Pace::slow}},
    PolicyRow{Method::get, "/api/video/status/<task_id>", {Access::ai_tool, BodyType::any, Pace::slow}},
    PolicyRow{Method::post, "/api/3d/image-to-3d", {Access::ai_tool, BodyType::any, Pace::slow}},
    PolicyRow{Method::post, "/api/3d/text-to-3d", {Access::ai_tool, BodyType::any, Pace::slow}},
    PolicyRow{Method::post, "/pair", {Access::everyone, BodyType::form}},
    PolicyRow{Method::post, "/api/pairing/revoke", {Access::teacher, BodyType::any}},
    // Published files and folder pages only read the disk: answered on the I/O threads.
    PolicyRow{Method::get, "/", {Access::everyone, BodyType::any, Pace::immediate}},
    PolicyRow{Method::get, "/我的课件", {Access::everyone, BodyType::any, Pace::immediate}},
    PolicyRow{Method::get, "/我的课件/<path>", {Access::everyone, BodyType::any, Pace::immediate}},
    PolicyRow{Method::get, "/<path>", {Access::everyone, BodyType::any, Pace::immediate}},
    // Class results: exports, the live stream and the roster are the teacher's; the list of
    // tasks is open like the courseware tree.
    PolicyRow{Method::get, "/api/submissions/export", {Access::teacher, BodyType::any}},
    PolicyRow{Method::get, "/api/submissions/export-files", {Access::teacher, BodyType::any, Pace::slow}},
    PolicyRow{Method::get, "/api/submissions/events", {Access::teacher, BodyType::any}},
    PolicyRow{Method::get, "/api/roster", {Access::teacher, BodyType::any}},
    PolicyRow{Method::post, "/api/roster", {Access::teacher, BodyType::json}},
    PolicyRow{Method::post, "/api/roster/import", {Access::teacher, BodyType::form}},
    // Assessment: task settings, quiz keys and the class devices are the teacher's.
    PolicyRow{Method::get, "/api/tasks/settings", {Access::teacher, BodyType::any}},
    PolicyRow{Method::post, "/api/tasks/settings", {Access::teacher, BodyType::json}},
    PolicyRow{Method::post, "/api/quiz/key", {Access::teacher, BodyType::json}},
    PolicyRow{Method::get, "/api/gradebook", {Access::teacher, BodyType::any}},
    PolicyRow{Method::post, "/api/submissions/mark", {Access::teacher, BodyType::json}},
    PolicyRow{Method::get, "/api/student-devices", {Access::teacher, BodyType::any}},
    PolicyRow{Method::post, "/api/student-devices/release", {Access::teacher, BodyType::json}},
};

}  // namespace

server::Router build_route_table(const server::RouteContext& context) {
    server::Router router;
    server::register_courseware_routes(router, context);
    server::register_config_routes(router, context);
    webgen::register_routes(router, context);
    speech::register_routes(router, context);
    web2local::register_routes(router, context);
    aimedia::register_routes(router, context);
    server::register_pairing_routes(router, context);
    results::register_routes(router, context);
    if (context.access) {
        for (const auto& row : POLICIES) router.set_policy(row.method, row.pattern, row.policy);
        router.set_gate([access = context.access](const server::Request& request, server::Method method,
                                                  const server::RoutePolicy& policy) {
            return access->check(request, method, policy);
        });
    }
    return router;
}

}  // namespace tavrin
