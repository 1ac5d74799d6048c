// A small web site for the localizer's tests: real HTTP on 127.0.0.1 with a port chosen by
// the system, serving scripted files, statuses, redirects and stalls, and recording every
// request path and its headers.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/router.h"
#include "server/web_server.h"

namespace tavrin::web2local::testing {

class FixtureSite {
  public:
    struct Entry {
        int status = 200;
        std::string body;
        std::string content_type;
        std::string location;  // a redirect target
        bool stall = false;    // never answers until the site closes
    };
    struct Received {
        std::string path;
        server::Headers headers;
    };

    FixtureSite() {
        auto router = std::make_shared<server::Router>();
        router->get("/", [this](const server::Request& request) { return answer(request); });
        router->get("/<path>", [this](const server::Request& request) { return answer(request); });
        server::WebServerOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.start_https = false;
        ::testing::internal::CaptureStdout();
        server_.start(router, options);
        ::testing::internal::GetCapturedStdout();
    }
    ~FixtureSite() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
        server_.stop();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.http_port()); }
    std::string host() const { return "127.0.0.1:" + std::to_string(server_.http_port()); }
    std::string url(const std::string& path) const { return origin() + path; }

    void serve(const std::string& path, std::string body, std::string content_type = "text/plain") {
        Entry entry;
        entry.body = std::move(body);
        entry.content_type = std::move(content_type);
        set(path, std::move(entry));
    }
    void status(const std::string& path, int status, std::string body = "") {
        Entry entry;
        entry.status = status;
        entry.body = std::move(body);
        set(path, std::move(entry));
    }
    void redirect(const std::string& path, const std::string& location) {
        Entry entry;
        entry.status = 302;
        entry.location = location;
        set(path, std::move(entry));
    }
    void stall(const std::string& path) {
        Entry entry;
        entry.stall = true;
        set(path, std::move(entry));
    }

    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int count(const std::string& path) const {
        int total = 0;
        for (const auto& request : received()) total += request.path == path ? 1 : 0;
        return total;
    }

  private:
    void set(const std::string& path, Entry entry) {
        std::lock_guard lock(mutex_);
        entries_[path] = std::move(entry);
    }

    server::Response answer(const server::Request& request) {
        std::unique_lock lock(mutex_);
        std::string path = request.target;
        received_.push_back({path, request.headers});
        auto found = entries_.find(path);
        if (found == entries_.end()) return server::text_response("not found", 404);
        const Entry entry = found->second;
        if (entry.stall) {
            wake_.wait(lock, [this] { return released_; });
            return server::text_response("late", 200);
        }
        server::Response response;
        response.status = entry.status;
        response.body = entry.body;
        if (!entry.content_type.empty()) response.set_header("Content-Type", entry.content_type);
        if (!entry.location.empty()) response.set_header("Location", entry.location);
        return response;
    }

    server::WebServer server_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    std::map<std::string, Entry> entries_;
    std::vector<Received> received_;
};

}  // namespace tavrin::web2local::testing
