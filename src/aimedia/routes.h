// The web routes of the AI media services: chat for browser pages, picture editing and the
// stored edit results, video tasks, and the 3D routes that only say the feature is missing.
// Each route reads the service settings when the request arrives and calls the provider itself.
#pragma once

#include "app/root_folder.h"
#include "server/access.h"
#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::aimedia {

// Time-outs of the provider calls made by the routes, in seconds. Tests shorten them.
struct MediaRouteOptions {
    long chat_timeout_seconds = 120;
    long image_edit_timeout_seconds = 120;
    long video_create_timeout_seconds = 60;
    long video_status_timeout_seconds = 30;
};

// POST "/api/chat/completions": {"reply": text} or {"error": text}. A student's question is
// kept to a length the teacher's is not.
server::Response api_chat_completions(const server::Request& request, const MediaRouteOptions& options = {},
                                      server::Role role = server::Role::teacher);

// POST "/api/images/edit": {"success": true, "url": text} or {"success": false, "error": text}.
server::Response api_images_edit(const server::Request& request, const server::RouteContext& context,
                                 const MediaRouteOptions& options = {});

// GET "/generated/<filename>": a file of the folder "image" of the courseware root.
server::Response serve_generated(const server::Request& request, const server::RouteContext& context);
// The same with that folder already opened for lookups (the route keeps one).
server::Response serve_generated(const server::Request& request, const RootFolder& images);

// POST "/api/video/text-to-video" and "/api/video/image-to-video": a new task's id.
server::Response api_text_to_video(const server::Request& request, const MediaRouteOptions& options = {});
server::Response api_image_to_video(const server::Request& request, const MediaRouteOptions& options = {});

// GET "/api/video/status/<task_id>": the task's state and video address.
server::Response api_video_status(const server::Request& request, const MediaRouteOptions& options = {});

// POST "/api/3d/image-to-3d" and "/api/3d/text-to-3d": always 503.
server::Response api_image_to_3d(const server::Request& request);
server::Response api_text_to_3d(const server::Request& request);

void register_routes(server::Router& router, const server::RouteContext& context);
void register_routes(server::Router& router, const server::RouteContext& context,
                     const MediaRouteOptions& options);

}  // namespace tavrin::aimedia
