/*
 * Binds the URL paths of the media services to their handlers and answers the two 3D paths with a
 * fixed 503. The handlers take more than the request, so small lambdas carry the time-outs, the
 * access object or the picture folder to them. Each Envelope matches the error shape that the
 * handler itself returns.
 */
#include "aimedia/routes.h"

namespace tavrin::aimedia {

server::Response api_image_to_3d(const server::Request& /*request*/) {
    return server::json_response(
        {{"success", false}, {"error", "3D模型生成功能当前平台暂不支持，敬请期待后续更新。"}}, 503);
}

server::Response api_text_to_3d(const server::Request& request) { return api_image_to_3d(request); }

void register_routes(server::Router& router, const server::RouteContext& context) {
    register_routes(router, context, MediaRouteOptions{});
}

void register_routes(server::Router& router, const server::RouteContext& context,
                     const MediaRouteOptions& options) {
    using server::Envelope;
    using server::Request;
    // The options are captured by value, because the shorter overload passes a temporary that is
    // gone once registration returns.
    router.post(
        "/api/chat/completions",
        [options, access = context.access](const Request& request) {
            // Without an access object there are no roles to tell apart, so the caller counts as a
            // teacher.
            const auto role = access ? access->role_of(request) : server::Role::teacher;
            return api_chat_completions(request, options, role);
        },
        Envelope::error_only);
    router.post(
        "/api/images/edit",
        [context, options](const Request& request) { return api_images_edit(request, context, options); },
        Envelope::success_error);
    // The folder is opened once, at registration, and the handler keeps it for all later requests.
    router.get("/generated/<filename>",
               [images = open_root_folder(context.templates_dir / "image")](const Request& request) {
                   return serve_generated(request, *images);
               });
    router.post(
        "/api/video/text-to-video",
        [options](const Request& request) { return api_text_to_video(request, options); },
        Envelope::error_only);
    router.post(
        "/api/video/image-to-video",
        [options](const Request& request) { return api_image_to_video(request, options); },
        Envelope::error_only);
    router.get(
        "/api/video/status/<task_id>",
        [options](const Request& request) { return api_video_status(request, options); },
        Envelope::error_only);
    router.post("/api/3d/image-to-3d", api_image_to_3d, Envelope::success_error);
    router.post("/api/3d/text-to-3d", api_text_to_3d, Envelope::success_error);
}

}  // namespace tavrin::aimedia
