#include "assembly/route_table.h"

#include <array>

#include "aimedia/routes.h"
#include "results/routes.h"
#include "server/access.h"
#include "server/config_routes.h"
#include "server/courseware_routes.h"
#include "server/join_links.h"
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

using server::Served;

// The teacher's routes: served on the teacher's origin alone, to the teacher.
constexpr server::RoutePolicy teacher(BodyType body = BodyType::any, Pace pace = Pace::quick) {
    return {.access = Access::teacher, .body = body, .pace = pace, .served = Served::teacher};
}
// The AI tools: the teacher's on the teacher's origin, and on the classroom's origin too while
// the teacher lets students use them (with a student's rights: they spend, never configure).
constexpr server::RoutePolicy ai_tool(BodyType body, Pace pace = Pace::slow) {
    return {.access = Access::ai_tool, .body = body, .pace = pace, .served = Served::both};
}
// What students use, on the classroom's origin.
constexpr server::RoutePolicy student(BodyType body = BodyType::any, Pace pace = Pace::quick) {
    return {.access = Access::everyone, .body = body, .pace = pace, .served = Served::classroom};
}
// Reads that students use and the teacher's pages need as well.
constexpr server::RoutePolicy shared_read() {
    return {.access = Access::everyone, .served = Served::both};
}
// A page a browser opens on the classroom's origin; on the teacher's it redirects there.
constexpr server::RoutePolicy classroom_page(Pace pace = Pace::immediate) {
    return {.access = Access::everyone, .pace = pace, .served = Served::classroom, .page = true};
}

// Who may use each route, and on which origin. Students read, browse, submit and list
// submissions (generated pages rely on those); everything that changes or deletes content,
// fetches other addresses or spends the teacher's AI keys is the teacher's, on the teacher's
// origin. Every POST route also passes the cross-site checks with the body types named here.
// Routes that wait for an AI provider, fetch pages or read audio run on the slow pool.
constexpr std::array POLICIES{
    PolicyRow{Method::get, "/api/ai/config", teacher()},
    PolicyRow{Method::post, "/api/ai/config", teacher(BodyType::json)},
    PolicyRow{Method::post, "/api/templates/upload", teacher(BodyType::form)},
    PolicyRow{Method::post, "/api/submit", student(BodyType::json_or_form)},
    PolicyRow{Method::post, "/api/submissions/delete", teacher(BodyType::json)},
    PolicyRow{Method::post, "/api/web/generate", teacher(BodyType::json_or_form, Pace::slow)},
    PolicyRow{Method::post, "/api/web2local/convert", teacher(BodyType::json, Pace::slow)},
    PolicyRow{Method::get, "/api/tts/styles", ai_tool(BodyType::any, Pace::quick)},
    PolicyRow{Method::post, "/api/tts/generate", ai_tool(BodyType::json)},
    PolicyRow{Method::post, "/api/voice/clone/extract", teacher(BodyType::form, Pace::slow)},
    PolicyRow{Method::post, "/api/voice/clone/save-style", teacher(BodyType::json)},
    PolicyRow{Method::post, "/api/chat/completions", ai_tool(BodyType::json_or_form)},
    PolicyRow{Method::post, "/api/images/edit", ai_tool(BodyType::form)},
    PolicyRow{Method::post, "/api/video/text-to-video", ai_tool(BodyType::json)},
    PolicyRow{Method::post, "/api/video/image-to-video", ai_tool(BodyType::json)},
    PolicyRow{Method::get, "/api/video/status/<task_id>", ai_tool(BodyType::any)},
    PolicyRow{Method::post, "/api/3d/image-to-3d", ai_tool(BodyType::any)},
    PolicyRow{Method::post, "/api/3d/text-to-3d", ai_tool(BodyType::any)},
    // Pairing happens on the teacher's origin, so that its cookie is set there, over TLS.
    PolicyRow{Method::get, "/pair", {.access = Access::pairing, .served = Served::teacher, .page = true}},
    PolicyRow{Method::post, "/pair", {.access = Access::pairing, .body = BodyType::form, .served = Served::teacher}},
    PolicyRow{Method::post, "/api/pairing/revoke", teacher()},
    // Published files and folder pages only read the disk: answered on the I/O threads. The
    // home page and the front end's files are served on both origins; their handlers tell
    // which files each origin serves.
    PolicyRow{Method::get, "/", {.access = Access::everyone, .pace = Pace::immediate, .served = Served::both, .page = true}},
    PolicyRow{Method::get, "/<path>", {.access = Access::everyone, .pace = Pace::immediate, .served = Served::both, .page = true}},
    PolicyRow{Method::get, "/我的课件", classroom_page()},
    PolicyRow{Method::get, "/我的课件/<path>", classroom_page()},
    PolicyRow{Method::get, "/generated/<filename>", classroom_page(Pace::quick)},
    PolicyRow{Method::get, "/speech/<filename>", classroom_page(Pace::quick)},
    // The board reads a quiz page's questions through it on the teacher's origin.
    PolicyRow{Method::get, "/api/templates/read", shared_read()},
    PolicyRow{Method::get, "/api/templates/download", student()},
    PolicyRow{Method::get, "/api/tree", shared_read()},
    PolicyRow{Method::get, "/api/templates/tree", shared_read()},
    PolicyRow{Method::get, "/api/templates/list", shared_read()},
    PolicyRow{Method::get, "/api/submissions", shared_read()},
    PolicyRow{Method::get, "/api/tasks", shared_read()},
    PolicyRow{Method::get, "/api/role", shared_read()},
    PolicyRow{Method::get, "/api/deepseek-info", shared_read()},
    // Class results: exports, the live stream and the roster are the teacher's.
    PolicyRow{Method::get, "/api/submissions/export", teacher()},
    PolicyRow{Method::get, "/api/submissions/export-files", teacher(BodyType::any, Pace::slow)},
    PolicyRow{Method::get, "/api/submissions/events", teacher()},
    PolicyRow{Method::get, "/api/roster", teacher()},
    PolicyRow{Method::post, "/api/roster", teacher(BodyType::json)},
    PolicyRow{Method::post, "/api/roster/import", teacher(BodyType::form)},
    // Assessment: task settings, quiz keys and the class devices are the teacher's.
    PolicyRow{Method::get, "/api/tasks/settings", teacher()},
    PolicyRow{Method::post, "/api/tasks/settings", teacher(BodyType::json)},
    PolicyRow{Method::post, "/api/quiz/key", teacher(BodyType::json)},
    PolicyRow{Method::get, "/api/gradebook", teacher()},
    PolicyRow{Method::post, "/api/submissions/mark", teacher(BodyType::json)},
    // The AI reading of free-text answers spends the teacher's AI key and waits for the provider.
    PolicyRow{Method::post, "/api/reading/start", teacher(BodyType::json, Pace::slow)},
    PolicyRow{Method::get, "/api/reading/progress", teacher()},
    PolicyRow{Method::post, "/api/reading/cancel", teacher(BodyType::json)},
    PolicyRow{Method::post, "/api/reading/accept", teacher(BodyType::json)},
    PolicyRow{Method::get, "/api/student-devices", teacher()},
    PolicyRow{Method::post, "/api/student-devices/release", teacher(BodyType::json)},
    // A student device joins as a student of the roster it picks from; only the teacher gives
    // a task page its short address, and only the teacher clears the sample records.
    PolicyRow{Method::get, "/api/student/roster", student()},
    PolicyRow{Method::post, "/api/student/join", student(BodyType::json)},
    PolicyRow{Method::get, "/j/<filename>", classroom_page(Pace::quick)},
    PolicyRow{Method::post, "/api/join-links", teacher(BodyType::json)},
    PolicyRow{Method::post, "/api/submissions/samples/delete", teacher(BodyType::json)},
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
    server::register_join_routes(router, context);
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
