// One HTTP exchange with an outside service through libcurl: one easy handle per call, a
// time-out always set, no signals (calls run on worker threads), no redirects for POSTs and a
// cap on the reply body so that a broken provider cannot exhaust memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::ai {

// Reply bodies read into memory stop past this size and the call fails.
inline constexpr std::uint64_t MAX_REPLY_BODY_BYTES = 64ull * 1024 * 1024;

enum class HttpMethod { get, post };

// Whether a 3xx reply is followed. API calls never follow one; plain downloads do (to http
// and https addresses only, at most five times).
enum class Redirects { refuse, follow };

// A part of a multipart/form-data body: a text field, or a file read from disk.
struct MultipartPart {
    std::string name;
    std::string value;                // the text of a field
    std::filesystem::path file_path;  // a file part when not empty
    std::string filename;             // the file name sent with a file part
    std::string content_type;         // of a file part
};

struct HttpTransfer {
    HttpMethod method = HttpMethod::get;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    // The body of a POST. A view: the caller keeps the bytes alive for the call, so a large
    // request body is never copied.
    std::string_view body;
    std::vector<MultipartPart> multipart;  // replaces `body` when not empty
    long timeout_seconds = 60;
    Redirects redirects = Redirects::refuse;
    std::uint64_t max_body_bytes = MAX_REPLY_BODY_BYTES;
    // When set, the reply body is written to this file instead of memory (downloads).
    std::optional<std::filesystem::path> body_file;
};

enum class TransferFailure {
    none,
    timeout,     // the time-out ran out
    connection,  // name resolution, refused or reset connection
    too_large,   // the reply body passed the cap
    cancelled,   // the caller stopped a streamed transfer
    other,
};

struct HttpResult {
    TransferFailure failure = TransferFailure::none;
    std::string error;  // the description of a failure
    long status = 0;
    std::string body;  // empty when written to body_file

    bool ok() const { return failure == TransferFailure::none; }
};

// Runs the transfer on the calling thread. Never throws for transport failures.
HttpResult perform_transfer(const HttpTransfer& transfer);

// What a streamed transfer knows of the reply when its body bytes arrive.
struct StreamedReply {
    long status = 0;
    std::string content_type;  // the media type in lower case, without parameters
};

// Takes the next bytes of a streamed reply as they arrive; false stops the transfer at once.
using BodyReceiver = std::function<bool(const StreamedReply& reply, std::string_view bytes)>;
// Asked between waits for the provider's bytes; true stops the transfer.
using CancelCheck = std::function<bool()>;

// How long a streamed transfer waits for bytes before it asks the cancel check again.
inline constexpr int STREAM_CANCEL_POLL_MILLISECONDS = 20;

// Runs the transfer on the calling thread and hands the body of a status-200 reply to
// `receive` piece by piece as it arrives (it is then not kept in the result); the body of any
// other status is read into the result as perform_transfer does. Time-outs, the body cap and
// the failure descriptions are those of perform_transfer. When `receive` returns false or
// `cancelled` answers true the connection is closed at once and the result's failure is
// `cancelled`. `body_file` is ignored. Never throws for transport failures.
HttpResult perform_streamed_transfer(const HttpTransfer& transfer, const BodyReceiver& receive,
                                     const CancelCheck& cancelled = {});

// The first `count` characters of bytes decoded as UTF-8, with undecodable bytes dropped.
std::string utf8_prefix(std::string_view bytes, std::size_t count);

}  // namespace tavrin::ai
