// Reading a chat answer as the provider writes it. Asked with "stream": true, an
// OpenAI-compatible provider answers with Server-Sent Events:
//
//   data: {"choices":[{"delta":{"content":"第一"}}]}
//
//   data: {"choices":[{"delta":{"content":"段"}}]}
//
//   data: [DONE]
//
// ChatStreamParser turns the received bytes, in whatever slices they arrive, into the content
// pieces in order. A provider that ignores "stream" and sends one JSON reply is read like the
// unstreamed reply, its answer handed on as one piece. perform_chat_stream runs a streamed
// transfer through the parser and reports the outcome with the chat client's failure texts.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/http_transfer.h"
#include "ai/provider_failure.h"

namespace tavrin::ai {

// A chat call's answer, or its failure text with what the failure means.
struct ChatOutcome {
    // The answer; the failure text that chat() returns when the call failed before any piece
    // arrived; the pieces received so far when the answer was cut off.
    std::string text;
    bool failed = false;
    // The answer ended early (the stream broke off, never said it was done, reported an error,
    // or the caller stopped it): `text` holds what arrived before that.
    bool cut_off = false;
    bool stopped = false;  // the caller stopped the answer (on_piece gave false or cancel said so)
    // The failure text ("API错误: …", "请求失败: …", "API响应解析失败") of a failed call; for a
    // failure before any piece it equals `text`.
    std::string failure;
    ProviderProblem problem = ProviderProblem::none;
};

// A failed chat call whose text is `text` (the text a caller shows, also kept as the failure).
ChatOutcome failed_chat_outcome(std::string text, ProviderProblem problem = ProviderProblem::other);

// The unstreamed reply body of a status-200 chat call read as chat() reads it: the answer at
// choices[0].message.content, or a failure.
ChatOutcome chat_reply_outcome(std::string_view body);

// Takes one piece of the answer; false asks to stop.
using PieceHandler = std::function<bool(std::string_view piece)>;

class ChatStreamParser {
  public:
    explicit ChatStreamParser(PieceHandler on_piece);

    // The reply's media type ("text/event-stream", "application/json"); without one, a body
    // that begins with "{" is taken as one JSON reply.
    void set_content_type(std::string_view media_type);

    // The next received bytes. False once the piece handler asked to stop; later bytes are
    // then ignored, as are bytes after "data: [DONE]".
    bool feed(std::string_view bytes);
    // The body has ended: a last event without its closing blank line is still read, and a
    // JSON reply is read whole and handed on as one piece.
    void finish();

    bool done() const { return done_; }        // "data: [DONE]" was seen
    bool stopped() const { return stopped_; }  // the piece handler asked to stop
    std::size_t pieces() const { return pieces_; }
    // Lines and events that could not be read (not a known field, data that is not JSON or not
    // shaped like a chunk); they are skipped.
    std::size_t malformed() const { return malformed_; }
    // The message of an error object the provider sent inside the stream.
    const std::optional<std::string>& provider_error() const { return provider_error_; }
    // For a body read as one JSON reply: its outcome (set by finish()).
    const std::optional<ChatOutcome>& whole_reply() const { return whole_reply_; }

  private:
    enum class Mode { undecided, events, whole };

    void take_line(std::string_view line);
    void dispatch_event();
    void hand_on(std::string_view piece);

    PieceHandler on_piece_;
    Mode mode_ = Mode::undecided;
    std::string line_;       // the unfinished line
    bool after_cr_ = false;  // the last byte was CR: a following LF belongs to it
    std::string data_;       // the data lines of the event being read
    bool has_data_ = false;
    std::string whole_body_;  // a JSON reply
    bool done_ = false;
    bool stopped_ = false;
    std::size_t pieces_ = 0;
    std::size_t malformed_ = 0;
    std::optional<std::string> provider_error_;
    std::optional<ChatOutcome> whole_reply_;
};

// Runs `transfer` (a POST of a chat body holding "stream": true) as a streamed transfer and
// hands each piece to `on_piece` as it arrives. The outcome's text is the pieces joined, or a
// failure text as chat() gives it:
//   - status other than 200: "API错误: {status} - {first 200 characters of the body}";
//   - a transport failure before any piece: "请求失败: {description}";
//   - a failure after pieces (reset, time-out, an error inside the stream, no "[DONE]"): the
//     pieces, cut_off set, the failure in `failure`;
//   - a stream without any piece, [DONE] or readable event: "API响应解析失败";
//   - stopped by on_piece or `cancelled`: the pieces so far, cut_off and stopped set, not failed.
ChatOutcome perform_chat_stream(const HttpTransfer& transfer, const PieceHandler& on_piece,
                                const CancelCheck& cancelled = {});

}  // namespace tavrin::ai
