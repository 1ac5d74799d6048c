// Short addresses of task pages for the class: a phone camera reads a QR code of
// "http://192.168.1.5:8000/j/4821" at once from the back of a room, where the page's own
// percent-encoded address of 130 characters makes a dense code that few phones read. Each
// page keeps its number for good (the list survives a restart); the route answers a redirect
// to the page, and 404 for a number that was never given.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"
#include "server/route_context.h"
#include "server/router.h"

namespace tavrin::server {

// The prefix of a short address; the number follows it.
inline constexpr std::string_view JOIN_PATH_PREFIX = "/j/";

// Whether a text is a short address's number: exactly four ASCII digits, the first not 0.
bool is_join_code(std::string_view text);

class JoinLinks {
  public:
    // The numbers are kept in `file` (a JSON object {"4821": "teach/随堂测验/随堂测验.html"} in
    // the server's data folder); an empty path keeps them in memory only.
    explicit JoinLinks(std::filesystem::path file = {});

    // The number of a page (its path below the courseware root, "/" separated): the one it
    // was given before, else a fresh random one, saved before it is returned. Throws
    // std::runtime_error when the list cannot be saved or every number is taken.
    std::string code_for(const std::string& page);

    // The page of a number, or nothing.
    std::optional<std::string> page_of(std::string_view code) const;

  private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> pages_;  // number -> page
};

// GET "/j/<code>": a redirect (302) to the page, or 404.
Response serve_join_link(const Request& request, const JoinLinks& links);
// POST "/api/join-links" (JSON {"page": path below the courseware root}): the page's short
// address, {"success": true, "code": "4821", "path": "/j/4821"}. The teacher's.
Response api_join_link(const Request& request, const std::filesystem::path& root, JoinLinks& links);

void register_join_routes(Router& router, const RouteContext& context);

}  // namespace tavrin::server
