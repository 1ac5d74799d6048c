// Plain request and response values that route handlers take and give. The HTTP library is
// used only by the listeners; handlers can be called and tested without sockets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin {
class OpenFile;
}

namespace tavrin::server {

// Header names compare case-insensitively.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

// A text field of a multipart form.
struct FormField {
    std::string name;
    std::string value;
};

// A file part of a multipart form. The listener has streamed its bytes into a temporary file
// that lives as long as the request; a handler that keeps the file moves or copies it.
struct UploadedFile {
    std::string field_name;
    std::string filename;  // as the client sent it (may be empty, may hold folders)
    std::string content_type;
    std::filesystem::path temp_path;
    std::uintmax_t size = 0;
};

struct Request {
    std::string method;  // "GET", "HEAD", "POST", ...
    std::string target;  // as received: path and query, percent-encoded
    std::string path;    // percent-decoded UTF-8, starting with "/"
    std::string query_string;
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::map<std::string, std::string> path_params;          // "path", "filename", "task_id"
    Headers headers;
    std::string body;  // the raw body, empty for a multipart form
    // A multipart/form-data body: text fields and file parts, in order.
    bool is_multipart = false;
    std::vector<FormField> form;
    std::vector<UploadedFile> files;
    std::string remote_address;     // the peer's IP address
    std::string local_address;      // the address of this machine that the peer connected to
    unsigned short local_port = 0;  // the port the peer connected to (0 when not known)
    bool is_https = false;
    // Whether the request came to the teacher's port (the teacher's origin) rather than to the
    // classroom's.
    bool teacher_origin = false;

    // The first query value of `name`, or nothing.
    std::optional<std::string> query_value(std::string_view name) const;
    // The first form field value of `name`, or nothing.
    std::optional<std::string> form_value(std::string_view name) const;
    // All files of a field, in order.
    std::vector<const UploadedFile*> files_named(std::string_view field_name) const;
    std::optional<std::string> header(std::string_view name) const;
    // The media type of the body without parameters, in lower case ("application/json").
    std::string content_type() const;
};

// Part of a file sent as a response body, streamed from disk by the listener.
struct FileBody {
    std::filesystem::path path;  // may be empty when `open_file` is set
    std::uintmax_t offset = 0;
    std::uintmax_t length = 0;
    // The file as its lookup opened it, read instead of opening `path` again when set.
    std::shared_ptr<const OpenFile> open_file;
};

// A reply body written piece by piece while its work goes on (Server-Sent Events, an answer
// arriving from a provider). Every member may be called from any thread.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    // Hands a piece to the client at once (no buffering of the whole body). False when the
    // client has gone away, the server is stopping, or the client has left too much unread and
    // was dropped: the writer then stops and releases the stream.
    virtual bool write(std::string_view piece) = 0;
    // True once writing would fail; a producer polls it to cancel work nobody will read.
    virtual bool closed() const = 0;
    // Ends the reply after the pieces written so far. Releasing the last reference does the same.
    virtual void finish() = 0;
};

// Starts a streamed body: called once with the open stream, on the thread that ran the
// handler, after the status and headers have been sent. It may write and return, or keep the
// stream (a shared_ptr) to write later from another thread.
using StreamProducer = std::function<void(std::shared_ptr<ResponseStream>)>;

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
    std::string body;
    std::optional<FileBody> file;  // when set, sent instead of `body`
    // Held as long as the reply: the listener opens `file` before it lets the reply go. A
    // temporary file (an export) is removed when its owner is released; the open file stays
    // readable until the last byte is sent.
    std::shared_ptr<const void> file_owner;
    StreamProducer stream;         // when set, sent instead of `body` and `file`

    void set_header(std::string_view name, std::string value);
    std::optional<std::string> header(std::string_view name) const;
};

// A JSON reply: compact, keys in code-point order, every non-ASCII character as a \u escape
// (surrogate pairs beyond the BMP), invalid UTF-8 replaced, and a final line break.
Response json_response(const nlohmann::json& value, int status = 200);
std::string json_reply_text(const nlohmann::json& value);

// What the server's own pages may load: nothing from elsewhere, no plug-ins, no framing by
// other sites. TEXT_PAGE_CSP is for pages without scripts.
inline constexpr std::string_view TEXT_PAGE_CSP =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'self'";
inline constexpr std::string_view SCRIPT_PAGE_CSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'self'";

// Text with "&", "<", ">", '"' and "'" written as character references.
std::string escape_html(std::string_view text);

// A page of the server's own, sent as "text/html; charset=utf-8" with its content policy.
Response html_response(std::string html, int status,
                       std::string_view content_security_policy = TEXT_PAGE_CSP);

// A short UTF-8 text shown as a page: the text is escaped, so whatever it quotes (a path a
// client asked for, an error) shows as written and never becomes markup.
Response text_response(std::string text, int status);

Response redirect_response(std::string location, int status = 302);

// A "text/event-stream" reply whose events `producer` writes (no caching, no proxy buffering).
Response event_stream_response(StreamProducer producer);
// One Server-Sent Event carrying `data` as its data line(s): "data: …\n\n".
std::string sse_event(std::string_view data);

// Runs a streamed reply without a listener and returns its pieces joined, waiting until the
// producer finishes or releases the stream (for callers and tests that dispatch directly).
// A reply without a stream gives its body.
std::string collect_body(const Response& response);

}  // namespace tavrin::server
