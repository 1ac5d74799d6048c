// The web routes of this subsystem: the style list, speech generation, the speech files and the
// two voice-clone routes.
#pragma once

#include <memory>

#include "server/route_context.h"
#include "server/router.h"
#include "speech/speech_engine.h"
#include "speech/speech_output.h"

namespace tavrin::speech {

// What the speech routes use besides the folders of the route context.
struct SpeechRouteServices {
    std::shared_ptr<SpeechEngine> engine;  // null: no speech synthesis on this machine
    std::shared_ptr<Clock> clock;
};

// Registers the routes with the process's speech engine and the system clock.
void register_routes(server::Router& router, const server::RouteContext& context);

void register_routes(server::Router& router, const server::RouteContext& context,
                     SpeechRouteServices services);

}  // namespace tavrin::speech
