// What route handlers are bound to when the route table is built at a server start.
#pragma once

#include <filesystem>
#include <memory>

#include "app/paths.h"

namespace tavrin::ai {
class DevivAPIClient;
}

namespace tavrin::records {
class StudentDevices;
}

namespace tavrin::server {

class AccessControl;
class JoinLinks;
class SubmissionEvents;

struct RouteContext {
    AppPaths paths;
    std::filesystem::path web_dir;        // front-end folder served by the catch-all route
    std::filesystem::path templates_dir;  // the courseware root 我的课件
    // Where the image-edit and voice-clone routes keep their uploads when not in web_dir: a
    // system-wide install's front end cannot be written, so they go to BASE_DIR/web/uploads.
    std::filesystem::path uploads_dir;
    // The workbench's AI client (page generation uses it); it reads the settings in force.
    std::shared_ptr<ai::DevivAPIClient> ai_client;
    // Roles, pairing and the cross-site checks; none in tests that build routes without them.
    std::shared_ptr<AccessControl> access;
    // Where the submit and delete routes announce changed records to the results board's
    // event streams; one per start, so that stopping the server ends the streams. The
    // courseware routes make their own when none is given.
    std::shared_ptr<SubmissionEvents> submission_events;
    // Which student each class device is (kept in the server's data folder). The courseware
    // routes keep one in memory when none is given; the teacher's device list then shows none.
    std::shared_ptr<records::StudentDevices> student_devices;
    // The short addresses of task pages (kept in the server's data folder); kept in memory
    // only when none is given.
    std::shared_ptr<JoinLinks> join_links;
};

// The folder "uploads" of the front end, where the image-edit and voice-clone routes store what
// they receive.
inline std::filesystem::path web_uploads_dir(const RouteContext& context) {
    return context.uploads_dir.empty() ? context.web_dir / "uploads" : context.uploads_dir;
}

}  // namespace tavrin::server
