// Streamed chat answers: the event parser on its own (every way of slicing the bytes), and
// DevivAPIClient::chat_stream against the fake provider over real HTTP, including a provider
// that breaks off, sends broken lines, never says it is done, or ignores "stream".
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "ai/chat_stream.h"
#include "ai/deviv_api_client.h"
#include "provider_fixture.h"

namespace tavrin::testing {
namespace {

using ai::ChatOutcome;
using ai::ChatStreamParser;
using ai::DevivAPIClient;
using namespace std::chrono_literals;

// Results copied out of a parser after finish(), so the tests can check them once the parser
// itself is gone.
struct ParsedStream {
    std::vector<std::string> pieces;
    bool done = false;
    std::size_t malformed = 0;
    std::optional<std::string> error;
    std::optional<ChatOutcome> whole;
};

// Feeds `body` in slices of `slice` bytes (0: all at once).
ParsedStream parse(std::string_view body, std::size_t slice,
                   std::string_view content_type = "text/event-stream") {
    ParsedStream parsed;
    // The parser hands over a view, so the bytes are copied into an own string; returning true
    // asks it to go on.
    ChatStreamParser parser([&](std::string_view piece) {
        parsed.pieces.emplace_back(piece);
        return true;
    });
    parser.set_content_type(content_type);
    // A step of 0 would never advance the loop. With size + 1 the first pass covers the whole
    // body: for "{}" the step is 3, and substr cuts it back to the 2 bytes there are.
    if (slice == 0) slice = body.size() + 1;
    // The result of feed() is ignored on purpose of the cases below: bytes after [DONE] must still
    // reach the parser to show that they are dropped.
    for (std::size_t at = 0; at < body.size(); at += slice) parser.feed(body.substr(at, slice));
    // Must come before the results are read. A body may end without the blank line that closes its
    // last event, and then the end of input is the only sign that the event is complete.
    parser.finish();
    parsed.done = parser.done();
    parsed.malformed = parser.malformed();
    parsed.error = parser.provider_error();
    parsed.whole = parser.whole_reply();
    return parsed;
}

// Builds one data line without a line ending, so each case can add LF, CRLF or CR itself. dump()
// quotes and escapes the text: delta("a") ends in "content":"a"}}]}.
std::string delta(std::string_view text) {
    return R"(data: {"choices":[{"index":0,"delta":{"content":)" + nlohmann::json(std::string(text)).dump() +
           "}}]}";
}

TEST(ChatStreamParserTest, ReadsEveryLineEndingAndSlicing) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> pieces;
        bool done;
        std::size_t malformed;
    };
    // Chunks with only a role or a finish_reason give no piece, yet do not count as malformed.
    // Data lines of one event are joined before the JSON is read, so the split in the middle of an
    // object is legal. The four malformed lines are the broken object, the line without a field,
    // the object without choices and the array; the pieces on both sides of them must survive.
    const std::vector<Case> cases{
        {"LF",
         delta("你好") + "\n\n" + delta("，世界") + "\n\ndata: [DONE]\n\n",
         {"你好", "，世界"},
         true,
         0},
        {"CRLF", delta("a") + "\r\n\r\n" + delta("b") + "\r\n\r\ndata: [DONE]\r\n\r\n", {"a", "b"}, true, 0},
        {"CR", delta("a") + "\r\r" + delta("b") + "\r\rdata: [DONE]\r\r", {"a", "b"}, true, 0},
        {"comments, other fields and a role-only chunk",
         ": keep-alive\n\nevent: message\nid: 7\nretry: 100\n" + delta("x") +
             "\n\ndata: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
             "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
         {"x"},
         true,
         0},
        {"one event over several data lines",
         "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"多行\"}}]}\n\ndata: [DONE]\n\n",
         {"多行"},
         true,
         0},
        {"malformed lines are skipped",
         delta("1") + "\n\ndata: {broken\n\nno field here\n\ndata: {\"unexpected\":1}\n\ndata: [1]\n\n" +
             delta("2") + "\n\ndata: [DONE]\n\n",
         {"1", "2"},
         true,
         4},
        {"bytes after [DONE] are ignored",
         delta("a") + "\n\ndata: [DONE]\n\n" + delta("late") + "\n\n",
         {"a"},
         true,
         0},
        {"no [DONE]", delta("a") + "\n\n" + delta("b") + "\n\n", {"a", "b"}, false, 0},
        {"a last event without its blank line", delta("a") + "\n\n" + delta("b"), {"a", "b"}, false, 0},
    };
    for (const auto& c : cases) {
        // Slices of one byte cut through every multi-byte character and between CR and LF; 2 and 7
        // move the cuts elsewhere. The expected pieces stay the same, so their borders must follow
        // the events and not the slices.
        for (const std::size_t slice : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(slice));
            const auto parsed = parse(c.body, slice);
            EXPECT_EQ(parsed.pieces, c.pieces);
            EXPECT_EQ(parsed.done, c.done);
            EXPECT_EQ(parsed.malformed, c.malformed);
            EXPECT_FALSE(parsed.error);
        }
    }
}

TEST(ChatStreamParserTest, PicksUpAnErrorObjectInsideTheStream) {
    const auto parsed =
        parse(delta("半") + "\n\ndata: {\"error\":{\"message\":\"额度不足\",\"code\":429}}\n\n", 3);
    // The piece read before the error is kept, and only the message text becomes the error.
    // Without [DONE] the stream does not count as done.
    EXPECT_EQ(parsed.pieces, std::vector<std::string>{"半"});
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(*parsed.error, "额度不足");
    EXPECT_FALSE(parsed.done);
}

TEST(ChatStreamParserTest, ReadsOneJsonReplyAsOnePiece) {
    const std::string reply = R"({"choices":[{"message":{"role":"assistant","content":"整段回答"}}]})";
    for (const auto* type : {"application/json", ""}) {  // declared, or recognised by its "{"
        SCOPED_TRACE(type);
        // The space and newline in front mean that recognising the reply by its "{" has to skip
        // white space first.
        const auto parsed = parse(" \n" + reply, 5, type);
        EXPECT_EQ(parsed.pieces, std::vector<std::string>{"整段回答"});
        ASSERT_TRUE(parsed.whole);
        EXPECT_FALSE(parsed.whole->failed);
        EXPECT_EQ(parsed.whole->text, "整段回答");
    }
    // Valid JSON without an answer: the failure text appears in the whole reply only, and the
    // piece handler is never called with it.
    const auto empty = parse("{}", 0, "application/json");
    ASSERT_TRUE(empty.whole);
    EXPECT_EQ(empty.whole->text, "API响应解析失败");
    EXPECT_TRUE(empty.pieces.empty());
}

TEST(ChatStreamParserTest, StopsWhenThePieceHandlerSaysSo) {
    std::vector<std::string> pieces;
    ChatStreamParser parser([&](std::string_view piece) {
        pieces.emplace_back(piece);
        return false;
    });
    parser.set_content_type("text/event-stream");
    // Both events arrive in a single feed() call, so the refusal after "a" has to take effect
    // inside the buffer; "b" is already there but must not be delivered.
    EXPECT_FALSE(parser.feed(delta("a") + "\n\n" + delta("b") + "\n\n"));
    EXPECT_TRUE(parser.stopped());
    EXPECT_EQ(pieces, std::vector<std::string>{"a"});
}

// Collects the pieces of a streamed call made on another thread.
class StreamedCall {
  public:
    // The call starts in the constructor body, when the members its thread uses already exist. The
    // client is held by reference and must outlive this object; the prompt and the cancel check
    // are copied.
    StreamedCall(const DevivAPIClient& client, std::string prompt, std::size_t stop_after = 0,
                 ai::CancelCheck cancelled = {}) {
        call_ = std::async(std::launch::async, [this, &client, prompt, stop_after, cancelled] {
            return client.chat_stream(
                prompt, {}, std::nullopt,
                [this, stop_after](std::string_view piece) {
                    std::lock_guard lock(mutex_);
                    pieces_.emplace_back(piece);
                    // A promise can be set only once, a second set_value() would throw, so only
                    // the first piece signals.
                    if (pieces_.size() == 1) first_piece_.set_value();
                    // The count includes the piece just added: with stop_after 1 the first piece
                    // already gives 1 < 1, which is false, and ends the stream. 0 never stops it.
                    return stop_after == 0 || pieces_.size() < stop_after;
                },
                cancelled);
        });
        first_ = first_piece_.get_future();
    }

    // Can be asked repeatedly, as waiting does not use up the future. If the call ends without a
    // piece, the promise stays unset and this waits the full timeout before it returns false.
    bool first_piece_within(std::chrono::milliseconds timeout) {
        return first_.wait_for(timeout) == std::future_status::ready;
    }
    // Blocks until the call returns and passes on an exception thrown in it. Call it once only,
    // since get() empties the future.
    ChatOutcome outcome() { return call_.get(); }
    // Returns a copy made under the lock, because the other thread may still be adding pieces.
    std::vector<std::string> pieces() const {
        std::lock_guard lock(mutex_);
        return pieces_;
    }
    std::string joined() const {
        std::string text;
        for (const auto& piece : pieces()) text += piece;
        return text;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> pieces_;
    std::promise<void> first_piece_;
    std::future<void> first_;
    // Keep this member last. Members are destroyed in reverse order, and the destructor of a
    // future from std::async waits for its thread, so the mutex, the pieces and the promise
    // outlive the handler that uses them.
    std::future<ChatOutcome> call_;
};

// The fixture owns the client, which therefore outlives the StreamedCall objects local to a test
// and the threads that refer to it.
class ChatStreamTest : public ProviderTest {
  protected:
    const DevivAPIClient client_ = DevivAPIClient::following_settings(ai::ClientTimeouts{.chat = 20});
};

TEST_F(ChatStreamTest, PiecesArriveInOrderBeforeTheProviderFinishes) {
    const std::vector<std::string> planned{"第一段，", "第二段，", "第三段。"};
    provider_.set_stream_plan({planned, 10ms, true, StreamFault::none});
    StreamedCall call(client_, "讲一讲");
    ASSERT_TRUE(call.first_piece_within(10s));
    // The provider holds its last piece: what arrived so far came while it was still answering.
    EXPECT_EQ(provider_.stream_stats().completed, 0);
    EXPECT_EQ(call.pieces().front(), "第一段，");
    // Has to precede outcome(), which would otherwise wait for a reply whose last piece is still
    // held, and follow the checks above, which mean nothing once the provider may finish.
    provider_.release_held();
    const auto outcome = call.outcome();
    EXPECT_FALSE(outcome.failed);
    EXPECT_FALSE(outcome.cut_off);
    EXPECT_EQ(call.pieces(), planned);
    EXPECT_EQ(outcome.text, "第一段，第二段，第三段。");

    const auto body = provider_.requests_to("/v1/chat/completions").at(0).json();
    // ordered_json keeps the keys as written, so comparing the dumps checks their order as well as
    // the values.
    EXPECT_EQ(body.dump(),
              nlohmann::ordered_json::parse(R"({"model":"text-model","messages":[{"role":"user",)"
                                            R"("content":"讲一讲"}],"max_tokens":65536,"stream":true})")
                  .dump());
}

TEST_F(ChatStreamTest, ABrokenStreamKeepsThePiecesReceived) {
    struct Case {
        const char* marker;
        bool cut_off;
        const char* failure_start;
    };
    // The first three count as cut off and failed, while skipped malformed lines leave a normal
    // answer. An empty failure_start matches any text, so the last case does not check the failure
    // text.
    const std::vector<Case> cases{
        {"[[reset]]", true, "请求失败: "},
        {"[[no-done]]", true, "请求失败: "},
        {"[[error]]", true, "API错误: 模拟服务在回答中途出错"},
        {"[[malformed]]", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        StreamedCall call(client_, std::string("问题 [[slow:5]] ") + c.marker);
        const auto outcome = call.outcome();
        EXPECT_EQ(outcome.cut_off, c.cut_off);
        EXPECT_EQ(outcome.failed, c.cut_off);
        EXPECT_FALSE(outcome.stopped);
        EXPECT_TRUE(outcome.failure.starts_with(c.failure_start)) << outcome.failure;
        EXPECT_FALSE(call.pieces().empty());
        // Even after a failure the text holds just the pieces received; the reason is kept apart
        // in failure.
        EXPECT_EQ(outcome.text, call.joined());
        if (!c.cut_off) {
            EXPECT_TRUE(outcome.text.starts_with("这是模拟AI服务的回答")) << outcome.text;
        }
    }
}

TEST_F(ChatStreamTest, AProviderIgnoringStreamAnswersAsOnePiece) {
    // The scripted reply is a complete chat answer, although the client asked for a stream.
    provider_.script("/v1/chat/completions", chat_reply("一次给出的完整回答"));
    StreamedCall call(client_, "你好");
    const auto outcome = call.outcome();
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.text, "一次给出的完整回答");
    EXPECT_EQ(call.pieces(), std::vector<std::string>{"一次给出的完整回答"});
}

TEST_F(ChatStreamTest, ACrlfStreamFromAnotherProviderIsRead) {
    FakeReply reply;
    // The charset parameter means the type cannot be recognised by comparing the whole header
    // value.
    reply.content_type = "text/event-stream; charset=utf-8";
    reply.body = ": hello\r\n\r\n" + delta("甲") + "\r\n\r\n" + delta("乙") + "\r\n\r\ndata: [DONE]\r\n\r\n";
    provider_.script("/v1/chat/completions", reply);
    StreamedCall call(client_, "你好");
    const auto outcome = call.outcome();
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.text, "甲乙");
}

TEST_F(ChatStreamTest, FailuresKeepTheClientsTexts) {
    // A refusal before any piece is failed but not cut off, and its text holds the status and the
    // start of the reply body. That text does not go through the piece handler.
    provider_.script("/v1/chat/completions", json_reply({{"error", {{"message", "bad key"}}}}, 401));
    StreamedCall rejected(client_, "你好");
    const auto outcome = rejected.outcome();
    EXPECT_TRUE(outcome.failed);
    EXPECT_FALSE(outcome.cut_off);
    EXPECT_TRUE(outcome.text.starts_with("API错误: 401 - {")) << outcome.text;
    EXPECT_EQ(outcome.problem, ai::ProviderProblem::rejected_key);
    EXPECT_TRUE(rejected.pieces().empty());

    // Normally nothing listens on port 1 of the local host, so the connection fails without the
    // provider. With no piece to keep, the failure text also serves as the answer text, unlike in
    // a broken stream.
    const DevivAPIClient nowhere("k", std::string("http://127.0.0.1:1/v1"));
    const auto refused = nowhere.chat_stream("你好", {}, std::nullopt, [](std::string_view) { return true; });
    EXPECT_TRUE(refused.text.starts_with("请求失败: ")) << refused.text;
    EXPECT_EQ(refused.failure, refused.text);
    EXPECT_TRUE(ai::is_chat_failure_text(refused.text));
}

TEST_F(ChatStreamTest, StoppingEndsTheProviderRequest) {
    // By the piece handler, after the first piece.
    StreamedCall by_handler(client_, "你好 [[slow:100]]", 1);
    const auto stopped = by_handler.outcome();
    // A stop asked for by the caller leaves the answer cut off but is not a failure.
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(stopped.cut_off);
    EXPECT_FALSE(stopped.failed);
    EXPECT_EQ(stopped.text, by_handler.pieces().front());
    EXPECT_TRUE(provider_.wait_for_cancelled(1, 5s));

    // By the cancel check, while the provider holds its last piece and sends nothing.
    std::atomic<bool> cancel{false};
    StreamedCall held(client_, "你好 [[hold]] [[slow:1]]", 0, [&] { return cancel.load(); });
    // Cancelling only after a piece has arrived makes sure that the stream is under way.
    ASSERT_TRUE(held.first_piece_within(10s));
    const auto pressed = std::chrono::steady_clock::now();
    cancel = true;
    const auto outcome = held.outcome();
    // No piece comes in while the provider holds back, so the cancel check must also be consulted
    // during silence, not just when data arrives.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 2s);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.text, held.joined());
    // The provider's count runs on through the test: the request stopped by the handler was the
    // first, this one is the second.
    EXPECT_TRUE(provider_.wait_for_cancelled(2, 5s));
    EXPECT_EQ(provider_.stream_stats().completed, 0);
}

}  // namespace
}  // namespace tavrin::testing
