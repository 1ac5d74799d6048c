// What route handlers are bound to when the route table is built at a server start.
#pragma once

#include <filesystem>
#include <memory>

#include "app/paths.h"

namespace tavrin::ai {
class DevivAPIClient;
}

namespace tavrin::server {

struct RouteContext {
    AppPaths paths;
    std::filesystem::path web_dir;        // front-end folder served by the catch-all route
    std::filesystem::path templates_dir;  // the courseware root 我的课件
    // The workbench's AI client (page generation uses it); it reads the settings in force.
    std::shared_ptr<ai::DevivAPIClient> ai_client;
};

}  // namespace tavrin::server
