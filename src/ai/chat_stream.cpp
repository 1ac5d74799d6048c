/*
 * Turns a chat provider's reply into a ChatOutcome, both for one whole JSON body and for a stream
 * of events. In a streamed call, perform_chat_stream passes each received slice to
 * ChatStreamParser::feed, which cuts it into lines; take_line gathers data lines, dispatch_event
 * reads a finished event, and hand_on passes its text to the caller. The parser keeps its state
 * between slices, so set_content_type has to come before the first feed and finish after the last.
 * The final outcome is then chosen from the transfer result and the parser's flags, in an order
 * that matters.
 */
#include "ai/chat_stream.h"

#include <utility>

#include "ai/deviv_api_client.h"
#include "ai/json_text.h"
#include "app/config.h"
#include "app/json_input.h"

namespace tavrin::ai {
namespace {

// A line longer than this is not a provider's event; it is dropped as malformed so that a
// broken stream cannot grow the line buffer without bound.
constexpr std::size_t MAX_EVENT_LINE_BYTES = 8 * 1024 * 1024;

ChatOutcome answer_outcome(std::string text) {
    ChatOutcome outcome;
    outcome.text = std::move(text);
    return outcome;
}

// The text of an error a provider reports: {"error": {"message": …}}, {"error": "…"} or the
// error value as JSON.
std::string error_message(const nlohmann::json& error) {
    if (error.is_string()) return error.get<std::string>();
    if (error.is_object()) {
        const auto message = error.find("message");
        if (message != error.end() && message->is_string()) return message->get<std::string>();
    }
    // An object without a text message, such as {"code":429}, is shown as its own JSON. The
    // replace handler substitutes invalid UTF-8, where the default handler would throw.
    return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ChatOutcome failed_chat_outcome(std::string text, ProviderProblem problem) {
    ChatOutcome outcome;
    // The text is copied here before the next line moves it away; swapping the two would leave the
    // failure text empty.
    outcome.failure = text;
    outcome.text = std::move(text);
    outcome.failed = true;
    outcome.problem = problem;
    return outcome;
}

// Walks down to choices[0].message.content. A missing member or a null content counts as a
// successful empty answer, while a member of the wrong type or an empty choices array is a
// failure. For example {"choices":[{}]} gives "" without failing, but {"choices":[]} fails.
ChatOutcome chat_reply_outcome(std::string_view body) {
    const auto reply = safe_json_response(body);
    if (is_empty_value(reply)) return failed_chat_outcome("API响应解析失败");
    if (!reply.is_object()) return failed_chat_outcome("请求失败: 响应不是JSON对象");
    const auto choices = reply.find("choices");
    if (choices == reply.end()) return answer_outcome("");
    if (!choices->is_array()) return failed_chat_outcome("请求失败: 响应中的choices不是数组");
    if (choices->empty()) return failed_chat_outcome("请求失败: 响应中的choices为空");
    const auto& choice = choices->front();
    if (!choice.is_object()) return failed_chat_outcome("请求失败: 响应中的choice不是对象");
    const auto message = choice.find("message");
    if (message == choice.end()) return answer_outcome("");
    if (!message->is_object()) return failed_chat_outcome("请求失败: 响应中的message不是对象");
    const auto text = message->find("content");
    if (text == message->end() || text->is_null()) return answer_outcome("");
    if (!text->is_string()) return failed_chat_outcome("请求失败: 响应中的content不是文本");
    return answer_outcome(text->get<std::string>());
}

ChatStreamParser::ChatStreamParser(PieceHandler on_piece) : on_piece_(std::move(on_piece)) {}

void ChatStreamParser::set_content_type(std::string_view media_type) {
    // Once the first visible byte has fixed the reading mode, a late media type must not switch it
    // halfway through a body. An unrecognised type leaves the mode undecided, and feed then looks
    // at the body itself.
    if (mode_ != Mode::undecided) return;
    if (media_type == "application/json" || media_type.ends_with("+json")) {
        mode_ = Mode::whole;
    } else if (media_type == "text/event-stream") {
        mode_ = Mode::events;
    }
}

bool ChatStreamParser::feed(std::string_view bytes) {
    if (stopped_) return false;
    if (done_) return true;
    if (mode_ == Mode::undecided) {
        const auto first = bytes.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) {
            whole_body_.append(bytes);  // only white space so far: keep it for either reading
            return true;
        }
        // The mode is set before the held white space is fed again, so the nested call goes
        // straight to the line loop. In whole mode the held bytes simply stay at the front of the
        // body.
        mode_ = bytes[first] == '{' ? Mode::whole : Mode::events;
        if (mode_ == Mode::events) {
            const std::string held = std::move(whole_body_);
            whole_body_.clear();
            if (!held.empty() && !feed(held)) return false;
        }
    }
    if (mode_ == Mode::whole) {
        whole_body_.append(bytes);
        return true;
    }
    // Lines end with CRLF, LF or CR; a CRLF may be split between two slices.
    std::size_t start = 0;
    // Ends in the middle of a slice once [DONE] is seen or the handler asks to stop, so the lines
    // behind that point are not read.
    for (std::size_t i = 0; i < bytes.size() && !stopped_ && !done_; ++i) {
        const char c = bytes[i];
        // With "data: x\r" in one slice and "\n" at the start of the next, the CR has already
        // ended the line. Reading the LF as another line end would produce a blank line and close
        // the event too early.
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') {
                start = i + 1;
                continue;
            }
        }
        if (c != '\n' && c != '\r') continue;
        // line_ holds what earlier slices left of this line. "da" followed by "ta: x\n" is joined
        // to "data: x" here.
        line_.append(bytes.substr(start, i - start));
        after_cr_ = c == '\r';
        start = i + 1;
        std::string line = std::move(line_);
        line_.clear();
        take_line(line);
    }
    // The rest of the slice has no line end yet and waits in line_ for the next call.
    if (!stopped_ && !done_ && start < bytes.size()) {
        line_.append(bytes.substr(start));
        if (line_.size() > MAX_EVENT_LINE_BYTES) {
            ++malformed_;
            line_.clear();
        }
    }
    return !stopped_;
}

void ChatStreamParser::finish() {
    if (stopped_) return;
    // An undecided mode at this point means that only white space arrived, or nothing at all. That
    // leaves whole_reply_ unset, so the caller can tell it from a JSON reply.
    if (mode_ != Mode::events) {
        if (whole_body_.find_first_not_of(" \t\r\n") == std::string::npos) return;
        whole_reply_ = chat_reply_outcome(whole_body_);
        if (!whole_reply_->failed && !whole_reply_->text.empty()) hand_on(whole_reply_->text);
        return;
    }
    if (done_) return;
    // The last line may lack its line end. It has to be taken before the check below, since it may
    // be the data line that makes up the event.
    if (!line_.empty()) {
        std::string line = std::move(line_);
        line_.clear();
        take_line(line);
    }
    if (!done_ && !stopped_ && has_data_) dispatch_event();
}

// Reads one line without its line end. A blank line closes the event. Otherwise the text before
// the first colon is the field, and one space after the colon is dropped, so "data: a" and
// "data:a" both give "a". Several data lines of one event are joined with LF.
void ChatStreamParser::take_line(std::string_view line) {
    if (line.empty()) {
        if (has_data_) dispatch_event();
        return;
    }
    if (line.front() == ':') return;  // a comment (providers send them to keep the line open)
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
        if (has_data_) data_ += '\n';
        data_.append(value);
        has_data_ = true;
        return;
    }
    if (field == "event" || field == "id" || field == "retry") return;
    ++malformed_;
}

void ChatStreamParser::dispatch_event() {
    // The event's state is cleared before anything is read, so that each early return below leaves
    // the parser ready for the next event.
    std::string data = std::move(data_);
    data_.clear();
    has_data_ = false;
    const auto trimmed_start = data.find_first_not_of(" \t\n");
    if (trimmed_start == std::string::npos) return;  // an empty event
    const auto trimmed_end = data.find_last_not_of(" \t\n");
    const std::string_view payload =
        std::string_view(data).substr(trimmed_start, trimmed_end - trimmed_start + 1);
    if (payload == "[DONE]") {
        done_ = true;
        return;
    }
    const auto chunk = parse_json_input(payload);
    if (chunk.is_discarded() || !chunk.is_object()) {
        ++malformed_;
        return;
    }
    const auto error = chunk.find("error");
    if (error != chunk.end() && !error->is_null()) {
        // Only the first error is kept. It does not end the stream, so later events are still
        // read.
        if (!provider_error_) provider_error_ = error_message(*error);
        return;
    }
    const auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array()) {
        ++malformed_;
        return;
    }
    // An empty choices array passes through without effect and is not counted as malformed.
    for (const auto& choice : *choices) {
        if (!choice.is_object()) {
            ++malformed_;
            continue;
        }
        // A choice that carries the whole message (a provider that answers a stream request
        // with one event) counts like a delta.
        auto delta = choice.find("delta");
        if (delta == choice.end()) delta = choice.find("message");
        if (delta == choice.end() || delta->is_null()) continue;
        if (!delta->is_object()) {
            ++malformed_;
            continue;
        }
        const auto content = delta->find("content");
        if (content == delta->end() || content->is_null()) continue;
        if (!content->is_string()) {
            ++malformed_;
            continue;
        }
        const auto& text = content->get_ref<const std::string&>();
        // Empty content, as in a delta that carries only a role, is not a piece. pieces() above
        // zero therefore means that answer text really arrived.
        if (!text.empty()) hand_on(text);
        if (stopped_) return;
    }
}

void ChatStreamParser::hand_on(std::string_view piece) {
    ++pieces_;
    if (on_piece_ && !on_piece_(piece)) stopped_ = true;
}

ChatOutcome perform_chat_stream(const HttpTransfer& transfer, const PieceHandler& on_piece,
                                const CancelCheck& cancelled) {
    std::string received;
    ChatStreamParser parser([&](std::string_view piece) {
        // Stored before the caller's handler runs, so the piece on which the handler asks to stop
        // is still part of the outcome's text.
        received.append(piece);
        return on_piece ? on_piece(piece) : true;
    });
    bool content_type_seen = false;
    const auto result = perform_streamed_transfer(
        transfer,
        [&](const StreamedReply& reply, std::string_view bytes) {
            if (!content_type_seen) {
                content_type_seen = true;
                parser.set_content_type(reply.content_type);
            }
            return parser.feed(bytes);
        },
        cancelled);

    const auto cut_off_outcome = [&](std::string failure, ProviderProblem problem) {
        ChatOutcome outcome;
        outcome.text = received;
        outcome.failed = true;
        outcome.cut_off = true;
        outcome.failure = std::move(failure);
        outcome.problem = problem;
        return outcome;
    };

    if (result.failure == TransferFailure::cancelled) {
        ChatOutcome outcome;
        outcome.text = received;
        outcome.cut_off = true;
        outcome.stopped = true;
        return outcome;
    }
    if (!result.ok()) {
        // A time-out keeps its own classification even after pieces arrived; other transport
        // failures at that stage become broken_off.
        const auto problem = classify_provider_result(result);
        // A connection that breaks after the answer began is no sign of a wrong address.
        if (parser.pieces() > 0)
            return cut_off_outcome("请求失败: " + result.error, problem == ProviderProblem::timed_out
                                                                    ? problem
                                                                    : ProviderProblem::broken_off);
        return failed_chat_outcome("请求失败: " + result.error, problem);
    }
    if (result.status != 200) {
        // Secrets are masked over the whole body before it is shortened. Cutting first could leave
        // a partial secret that the mask no longer recognises.
        return failed_chat_outcome(
            "API错误: " + std::to_string(result.status) + " - " + utf8_prefix(mask_secrets(result.body), 200),
            problem_for_status(result.status));
    }
    parser.finish();
    // Checked after finish, because finish can itself hand on a last piece and have it refused. It
    // also comes before whole_reply, which would otherwise report a refused JSON answer as
    // complete.
    if (parser.stopped()) {
        ChatOutcome outcome;
        outcome.text = received;
        outcome.cut_off = true;
        outcome.stopped = true;
        return outcome;
    }
    if (parser.whole_reply()) return *parser.whole_reply();
    // Looked at before done(), so an error event followed by [DONE] is still reported as a
    // failure.
    if (parser.provider_error()) {
        const std::string failure = "API错误: " + utf8_prefix(*parser.provider_error(), 200);
        if (parser.pieces() > 0) return cut_off_outcome(failure, ProviderProblem::other);
        return failed_chat_outcome(failure);
    }
    // [DONE] without any piece is a successful empty answer.
    if (parser.done()) return answer_outcome(received);
    if (parser.pieces() > 0) {
        return cut_off_outcome("请求失败: 回答未完成，连接已结束（未收到结束标记）", ProviderProblem::other);
    }
    if (parser.malformed() > 0) return failed_chat_outcome("API响应解析失败");
    return failed_chat_outcome("请求失败: 连接在回答开始前结束");
}

}  // namespace tavrin::ai
