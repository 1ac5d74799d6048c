// A fake OpenAI-compatible AI provider that speaks real HTTP on 127.0.0.1. It records every
// request it gets and answers either from a script (status, body, delay, any bytes, huge
// bodies) or, for paths without a script, like a small working provider:
//
//   POST /v1/chat/completions   a complete classroom page for page-generation prompts, the
//                               deterministic reading of a class's answers for reading
//                               prompts (fake_reading.h), else a short text answer
//   POST /v1/images/generations and /v1/images/edits
//                               a small PNG, alternately as a URL it serves and as b64_json
//   POST /v1/videos             a new task id
//   GET  /v1/videos/<id>        "in_progress" until the task has been polled a few times, then
//                               "completed" with a "video_url" it serves
//   GET  /files/fake.png, /files/fake.mp4
//
// Streamed chat. A chat request whose body holds "stream": true (and has no script) is answered
// as a provider streams: "200 text/event-stream", chunked, one event
// `data: {"choices":[{"delta":{"content":"…"}}]}` per piece, several pieces with a short delay
// (50 ms) between them, then `data: [DONE]`. The answer is the unstreamed demo text; with the
// marker "[[markdown]]" a Markdown sample (heading, list, formulas, a code block) follows it.
// What the stream does can be set from C++ (set_stream_plan) or, for browser tests and
// benchmarks, by markers anywhere in the text of the last message:
//
//   [[hold]]       hold the last piece until a release (release_held(), or POST /__release;
//                  "POST /__release?count=N" releases N); a release given before the stream
//                  reaches its last piece is kept for it
//   [[reset]]      reset the connection (TCP RST) after half of the pieces
//   [[malformed]]  put broken lines (not JSON, unknown fields, a chunk of the wrong shape)
//                  between the pieces; the pieces still all arrive
//   [[no-done]]    end the body cleanly without "data: [DONE]"
//   [[error]]      after half of the pieces send {"error": {"message": "模拟服务在回答中途出错"}}
//                  and end without [DONE]
//   [[slow:MS]]    wait MS milliseconds (at most 60000) between pieces
//   [[markdown]]   append the Markdown sample to the answer
//
// Markers for every provider request (chat, picture and video creation), in the text of the
// last chat message or in the "prompt" of a picture or video request:
//
//   [[fail]]           answer 500 with an OpenAI-style error body; [[fail:STATUS]] answers
//                      with that status instead (401 a refused key, 429 too many requests)
//   [[slow:MS]]        for an unstreamed request: wait MS milliseconds (at most 60000) before
//                      answering at all
//   [[video-polls:N]]  a video task is finished at its N-th status query (instead of the
//                      provider's number); until then it reports "in_progress" with
//                      "progress" 100 * polls / N
//   [[video-failed]]   the video task ends "failed" at that query, with an "error" object
//                      whose "message" gives the reason
//
// A streamed request whose client goes away before [DONE] (noticed within ~10 ms, also while
// the stream waits or holds) counts as cancelled: cancelled_streams(), or GET /__stats, which
// answers {"cancelled": n, "completed": n, "held": n, "started": n}.
//
// A scripted reply is sent as scripted even to a request that asks for a stream (a provider
// that ignores "stream"; a scripted "text/event-stream" body is sent whole).
//
// Used in-process by the tests and as the executable tavrin-fake-provider. It runs its own
// small blocking HTTP/1.1 listener (a thread per connection), independent of the server under
// test.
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

// What to do with a streamed chat answer, beside the markers of the request.
enum class StreamFault { none, reset, malformed, no_done, error_event };

struct StreamPlan {
    std::vector<std::string> pieces;      // the answer's pieces; empty: the demo answer in pieces
    std::chrono::milliseconds delay{50};  // before each piece
    bool hold_last = false;
    StreamFault fault = StreamFault::none;
};

// How streamed requests have gone so far.
struct StreamStats {
    int started = 0;
    int completed = 0;  // [DONE] (or the planned end) written
    int cancelled = 0;  // the client went away first
    int held = 0;       // waiting for a release now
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

// The fake's page answer for page-generation prompts.
std::string fake_classroom_page();
// The bytes of the small PNG that the fake hands out.
const std::string& fake_png_bytes();

class FakeProvider {
  public:
    // Starts listening on 127.0.0.1 and `port` (0: a free port). Every connection has its own
    // thread, so requests held by a scripted delay never hold up others.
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

    // How the following streamed chat requests are answered (until reset()).
    void set_stream_plan(StreamPlan plan);
    // Lets `count` held last pieces go, now or when a stream reaches its hold.
    void release_held(int count = 1);
    StreamStats stream_stats() const;
    int cancelled_streams() const { return stream_stats().cancelled; }
    // Waits until `count` streams have been cancelled by their clients, at most `timeout`.
    bool wait_for_cancelled(int count, std::chrono::milliseconds timeout) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tavrin::testing
