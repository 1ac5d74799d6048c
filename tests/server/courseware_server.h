// A courseware web server on 127.0.0.1 with a temporary BASE_DIR, for the tests of the
// courseware routes and the data platform.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "app/paths.h"
#include "server/courseware_routes.h"
#include "server/web_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::testing {

class CoursewareServer {
  public:
    // `method` chooses how the file routes look paths up.
    // `arrange` may change the folders of the context before the routes are made.
    explicit CoursewareServer(ResolutionMethod method = ResolutionMethod::kernel,
                              const std::function<void(server::RouteContext&)>& arrange = {}) {
        context_.paths.base_dir = base_.path();
        context_.paths.resource_dir = base_.path();
        context_.web_dir = base_.path() / "web";
        context_.templates_dir = base_.path() / tavrin::path_from_utf8(tavrin::COURSEWARE_DIR_NAME);
        if (arrange) arrange(context_);
        std::filesystem::create_directories(context_.web_dir);
        auto router = std::make_shared<server::Router>();
        server::register_courseware_routes(*router, context_, method);
        server::WebServerOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.start_https = false;
        server_.start(router, options);
    }
    ~CoursewareServer() { server_.stop(); }

    const TempDir& base() const { return base_; }
    const std::filesystem::path& courseware() const { return context_.templates_dir; }
    const server::RouteContext& context() const { return context_; }
    // Writes a file below the courseware root.
    std::filesystem::path write(const std::string& relative, const std::string& content) const {
        return base_.write(std::string(tavrin::COURSEWARE_DIR_NAME) + "/" + relative, content);
    }
    // The address of a path (UTF-8, encoded here) with an optional raw query.
    std::string url(const std::string& path, const std::string& query = "") const {
        return "http://127.0.0.1:" + std::to_string(server_.http_port()) + url_encode(path) +
               (query.empty() ? "" : "?" + query);
    }
    unsigned short port() const { return server_.http_port(); }

    // Sends a request target exactly as given (clients would remove dot segments) and returns
    // the status code and body.
    std::pair<int, std::string> raw_get(const std::string& target) const {
        return raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }

    // Sends the bytes of a request as they are and reads the reply until the server closes.
    std::pair<int, std::string> raw(const std::string& request) const {
        const int socket_handle = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket_handle);
            return {0, ""};
        }
        (void)!::write(socket_handle, request.data(), request.size());
        std::string reply;
        char buffer[4096];
        while (true) {
            const auto count = ::read(socket_handle, buffer, sizeof buffer);
            if (count <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(socket_handle);
        if (reply.size() < 12) return {0, reply};
        const auto body_start = reply.find("\r\n\r\n");
        return {std::stoi(reply.substr(9, 3)),
                body_start == std::string::npos ? "" : reply.substr(body_start + 4)};
    }

  private:
    TempDir base_;
    server::RouteContext context_;
    server::WebServer server_;
};

}  // namespace tavrin::testing
