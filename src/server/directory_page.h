// The directory page answered for courseware folders: a fixed page whose script loads the
// whole courseware tree from "/api/tree"; only its title, path badge and breadcrumb depend on
// the folder's URL path.
#pragma once

#include <string>
#include <string_view>

#include "server/http.h"

namespace tavrin::server {

// The page for `url_path` (a decoded path such as "/我的课件/teach/课堂"), status 200, or
// "目录访问错误: {error}" with status 500 when it cannot be built.
Response _list_directory(std::string_view url_path);

// The page's HTML for `url_path`.
std::string directory_page_html(std::string_view url_path);

}  // namespace tavrin::server
