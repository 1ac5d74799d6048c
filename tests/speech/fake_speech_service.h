// A stand-in for the cloud text-to-speech service: real HTTP on 127.0.0.1 with a port chosen by
// the system, recording the headers and SSML of every request and answering as scripted.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/router.h"
#include "server/web_server.h"

namespace tavrin::speech::testing {

// The scripted reply stays in force for every request until the next answer_ or never_answer call;
// before the first one it is status 200 with an empty body labelled as MP3. The mutex guards the
// script and the recorded requests, since tests use them while the server is handling requests.
class FakeSpeechService {
  public:
    enum class Mode { mp3, status, garbage, silent };

    struct Received {
        server::Headers headers;
        std::string body;
    };

    FakeSpeechService() {
        auto router = std::make_shared<server::Router>();
        // The handler captures this, so the server must be stopped before the object goes away.
        router->post("/cognitiveservices/v1",
                     [this](const server::Request& request) { return answer(request); });
        server::WebServerOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.start_https = false;
        server_.start(router, options);
    }
    ~FakeSpeechService() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so a handler cannot test the flag, miss the notification and
            // sleep on. It comes before stop() so that no silent request is still blocked then.
            released_ = true;
        }
        wake_.notify_all();
        server_.stop();
    }

    std::string endpoint() const {
        return "http://127.0.0.1:" + std::to_string(server_.http_port()) + "/cognitiveservices/v1";
    }

    void answer_mp3(std::string bytes) { set(Mode::mp3, 200, std::move(bytes)); }
    void answer_status(int status, std::string body = "") { set(Mode::status, status, std::move(body)); }
    // A success status with a body that is not audio, so the status alone cannot reveal the
    // failure.
    void answer_garbage() { set(Mode::garbage, 200, "<html>not audio</html>"); }
    void never_answer() { set(Mode::silent, 200, ""); }

    std::vector<Received> received() const {
        // Returns a copy, which the caller can walk through while further requests arrive.
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    void set(Mode mode, int status, std::string body) {
        std::lock_guard lock(mutex_);
        mode_ = mode;
        status_ = status;
        body_ = std::move(body);
    }

    server::Response answer(const server::Request& request) {
        std::unique_lock lock(mutex_);
        received_.push_back({request.headers, request.body});
        // The request is recorded before this wait, so a test can see it while it hangs. Waiting
        // releases the mutex, and a later change of script does not end the wait; only the
        // destructor does.
        if (mode_ == Mode::silent) wake_.wait(lock, [this] { return released_; });
        server::Response response;
        response.status = status_;
        response.body = body_;
        response.set_header("Content-Type", mode_ == Mode::mp3 ? "audio/mpeg" : "text/html");
        return response;
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    Mode mode_ = Mode::mp3;
    int status_ = 200;
    std::string body_;
    std::vector<Received> received_;
    // Declared last and so destroyed first, while the mutex and the records its handler uses still
    // exist.
    server::WebServer server_;
};

}  // namespace tavrin::speech::testing
