// A small web site for the localizer's tests: real HTTP on 127.0.0.1 with a port chosen by
// the system, serving scripted files, statuses, redirects and stalls, and recording every
// request path and its headers.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/router.h"
#include "server/web_server.h"

namespace tavrin::web2local::testing {

// Runs a real web server whose two routes both end in answer(). That method logs the request,
// looks its target up among the scripted entries and falls back to the registered folders, then to
// a 404. Tests may add entries or read the log while requests are being handled, so one mutex
// guards the maps and the log. A stalled request sleeps on the condition variable, and the
// destructor has to release it before it stops the server.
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

    explicit FixtureSite(std::string bind_address = "127.0.0.1") : address_(std::move(bind_address)) {
        auto router = std::make_shared<server::Router>();
        // Both handlers capture this, so the fixture must stay at one place in memory while the
        // server runs; the mutex member already rules out copying and moving it.
        router->get("/", [this](const server::Request& request) { return answer(request); });
        router->get("/<path>", [this](const server::Request& request) { return answer(request); });
        server::WebServerOptions options;
        options.bind_address = address_;
        options.http_port = 0;
        options.start_https = false;
        ::testing::internal::CaptureStdout();
        // What start() prints is captured and dropped. GoogleTest allows one stdout capture at a
        // time, so a test that is already capturing cannot construct a fixture.
        server_.start(router, options);
        ::testing::internal::GetCapturedStdout();
    }
    ~FixtureSite() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so a handler that has just tested the flag and is about to
            // sleep cannot miss the wake-up. The block ends before stop(), because a woken handler
            // needs the mutex to return.
            released_ = true;
        }
        wake_.notify_all();
        server_.stop();
    }

    std::string origin() const { return "http://" + host(); }
    // The options asked for port 0, so the real number has to be read back from the running
    // server.
    std::string host() const { return address_ + ":" + std::to_string(server_.http_port()); }

    // Serves the files below `folder` (links followed) at the paths below `prefix`, as a
    // static web server does, with the content type by extension.
    void serve_folder(const std::string& prefix, const std::filesystem::path& folder) {
        std::lock_guard lock(mutex_);
        folders_[prefix] = folder;
    }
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
        // received() takes the mutex itself and returns a copy, so this method must not hold the
        // lock when it calls it.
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
        // Logged before the lookup, so stalled and unknown targets are counted too.
        received_.push_back({path, request.headers});
        auto found = entries_.find(path);
        if (found == entries_.end()) return from_folder(path);
        // A copy, because the wait below gives up the mutex and a test may replace the entry
        // meanwhile.
        const Entry entry = found->second;
        if (entry.stall) {
            // Waiting frees the mutex, so other requests are still answered. A request that
            // arrives after the release passes straight through.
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

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    server::Response from_folder(std::string path) {
        path = path.substr(0, path.find_first_of("?#"));
        std::string decoded;
        for (std::size_t index = 0; index < path.size(); ++index) {
            // "%20" becomes 2 * 16 + 0 = 32, a space. An escape cut short at the end, such as
            // "%2", stays as it is.
            if (path[index] == '%' && index + 2 < path.size() && hex(path[index + 1]) >= 0 && hex(path[index + 2]) >= 0) {
                decoded += static_cast<char>(hex(path[index + 1]) * 16 + hex(path[index + 2]));
                index += 2;
            } else {
                decoded += path[index];
            }
        }
        for (const auto& [prefix, folder] : folders_) {
            // The test for ".." runs on the decoded text, so "%2e%2e" is caught as well; a file
            // name that merely contains two dots in a row is also skipped.
            if (!decoded.starts_with(prefix) || decoded.find("..") != std::string::npos) continue;
            auto file = folder / decoded.substr(prefix.size());
            std::error_code error;
            if (std::filesystem::is_directory(file, error)) file /= "index.html";
            std::ifstream stream(file, std::ios::binary);
            // A file that does not open leaves the remaining prefixes to try. The map is sorted,
            // so a shorter prefix is tried before a longer one that extends it.
            if (!stream) continue;
            server::Response response;
            response.body.assign(std::istreambuf_iterator<char>(stream), {});
            static const std::map<std::string, std::string> types = {
                {".html", "text/html"}, {".htm", "text/html"}, {".css", "text/css"},
                {".js", "application/javascript"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
                {".gif", "image/gif"}, {".jpg", "image/jpeg"}, {".woff", "font/woff"},
                {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".json", "application/json"},
                {".ico", "image/x-icon"}};
            const auto type = types.find(file.extension().string());
            // Extensions are compared with their case, so ".PNG" is sent as
            // application/octet-stream.
            response.set_header("Content-Type", type != types.end() ? type->second : "application/octet-stream");
            return response;
        }
        return server::text_response("not found", 404);
    }

    std::string address_;
    std::map<std::string, std::filesystem::path> folders_;
    server::WebServer server_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    std::map<std::string, Entry> entries_;
    std::vector<Received> received_;
};

}  // namespace tavrin::web2local::testing
