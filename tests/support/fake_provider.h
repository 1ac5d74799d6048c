// A fake OpenAI-compatible AI provider that speaks real HTTP on 127.0.0.1. It records every
// request it gets and answers either from a script (status, body, delay, any bytes, huge
// bodies) or, for paths without a script, like a small working provider:
//
//   POST /v1/chat/completions   a complete classroom page for page-generation prompts, else a
//                               Markdown answer with formulas and code for prompts that
//                               mention "公式", else a short text answer
//   POST /v1/images/generations and /v1/images/edits
//                               a small PNG, alternately as a URL it serves and as b64_json
//   POST /v1/videos             a new task id
//   GET  /v1/videos/<id>        "in_progress" until the task has been polled a few times, then
//                               "completed" with a "video_url" it serves
//   GET  /files/fake.png, /files/fake.mp4
//
// Used in-process by the tests and as the executable tavrin-fake-provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/http.h"

namespace tavrin::testing {

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Time to wait before answering (a provider that takes long or never answers in time).
    std::chrono::milliseconds delay{0};
    // When not zero, the body is this many zero bytes streamed from a sparse file, so that a
    // reply of hundreds of MiB costs no memory.
    std::uint64_t zero_body_bytes = 0;
};

// A reply with a JSON body.
FakeReply json_reply(const nlohmann::json& body, int status = 200);
// A chat completion whose first choice carries `content`.
FakeReply chat_reply(const std::string& content);

struct RecordedFile {
    std::string field_name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;  // percent-decoded
    std::string target;
    server::Headers headers;
    std::string body;
    std::vector<server::FormField> form;
    std::vector<RecordedFile> files;

    std::string header(std::string_view name) const;
    std::optional<std::string> form_value(std::string_view name) const;
    // The body parsed with its member order kept (null when it is not JSON).
    nlohmann::ordered_json json() const;
};

// The fake's answer to prompts that ask for a formula: Markdown with formulas and a code block.
std::string fake_markdown_answer();
// The fake's page answer for page-generation prompts.
std::string fake_classroom_page();
// The bytes of the small PNG that the fake hands out.
const std::string& fake_png_bytes();

class FakeProvider {
  public:
    // Starts listening on 127.0.0.1 and `port` (0: a free port).
    explicit FakeProvider(unsigned short port = 0, std::string bind_address = "127.0.0.1");
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    unsigned short port() const;
    std::string origin() const;    // "http://127.0.0.1:PORT"
    std::string base_url() const;  // origin + "/v1"

    // Replies for requests to `path` (for example "/v1/chat/completions"), used in order; the
    // last one repeats.
    void script(const std::string& path, std::vector<FakeReply> replies);
    void script(const std::string& path, FakeReply reply);
    // Forgets scripts and recorded requests.
    void reset();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;

    // How many polls a demo video task takes before it reports "completed".
    void set_polls_until_complete(int polls);

    // Whether requests print a console line each (the executable turns this on).
    void set_verbose(bool verbose);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tavrin::testing
