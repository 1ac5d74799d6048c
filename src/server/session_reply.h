// The session's answer to a request: handing it to its handler on the right pool (slow jobs
// one per device), writing a reply held in memory, and ending the request and the connection.
// Part of the session's definition, included by session.cpp alone.
#pragma once

#include <array>

#include "app/console.h"
#include "server/reply_head.h"
#include "server/session.h"

namespace tavrin::server::listener {

template <class Stream>
void Session<Stream>::dispatch() {
    auto token = runtime_token_.lock();
    if (!token) return;
    clear_deadline();
    const auto pace = Router::pace_of(rule_);
    if (pace == Pace::immediate) {
        // Its handler only reads the disk: answered here, without the hop to a pool.
        auto response = shared_->router->dispatch(request_, rule_);
        if (!response.stream) return write_response(std::move(response));
        return deliver(this->shared_from_this(), std::move(token), std::move(response));
    }
    if (pace == Pace::slow) return dispatch_slow(std::move(token));
    asio::post(*shared_->handlers, [self = this->shared_from_this(), token = std::move(token)]() mutable {
        Response response = self->shared_->router->dispatch(self->request_, self->rule_);
        deliver(std::move(self), std::move(token), std::move(response));
    });
}

// A slow job holds its place until its reply, streamed ones included, has been handed over.
template <class Stream>
void Session<Stream>::dispatch_slow(std::shared_ptr<void> token) {
    const auto requester = shared_->requester_of ? shared_->requester_of(request_) : Requester::teacher;
    switch (shared_->slow_jobs->admit(remote_address_, requester)) {
        case SlowJobs::Admission::admitted:
            break;
        case SlowJobs::Admission::pool_full:
            // Queueing without end would leave every client waiting; a quick refusal lets
            // the page say so and try again.
            return write_response(busy_reply());
        case SlowJobs::Admission::device_busy: {
            auto refusal =
                shared_->router->rejection(request_, 429, "你已有一个 AI 任务在进行，请等它完成后再试");
            refusal.set_header("Retry-After", "5");
            return write_response(std::move(refusal));
        }
    }
    auto jobs = shared_->slow_jobs;
    jobs->queue(requester,
                [self = this->shared_from_this(), token = std::move(token), jobs, requester]() mutable {
                    // The place is given back just before the reply's last bytes go to the client: a
                    // student who sends the next question the moment an answer ends finds it free.
                    auto given_back = std::make_shared<std::atomic<bool>>(false);
                    const auto give_back = [jobs, given_back, address = self->remote_address_, requester] {
                        if (!given_back->exchange(true)) jobs->finish(address, requester);
                    };
                    Response response = self->shared_->router->dispatch(self->request_, self->rule_);
                    deliver(std::move(self), std::move(token), std::move(response), give_back);
                    give_back();
                });
    asio::post(*shared_->slow_handlers, [jobs] { jobs->run_next(); });
}

// Hands a handler's response to the connection, from the thread that ran the handler; a
// streamed reply's producer then runs on this same thread.
// `before_end`, when given, runs before the reply's end is handed to the connection.
template <class Stream>
void Session<Stream>::deliver(std::shared_ptr<Session> self, std::shared_ptr<void> token, Response response,
                              const std::function<void()>& before_end) {
    auto producer = std::exchange(response.stream, nullptr);
    std::shared_ptr<StreamFlags> flags;
    std::shared_ptr<ResponseStream> stream;
    if (producer) {
        flags = std::make_shared<StreamFlags>();
        // A HEAD request gets the headers only: its producer finds the stream closed.
        if (self->request_.method == "HEAD") flags->closed = true;
        stream = std::make_shared<ConnectionStream<Session>>(self, token, self->shared_, flags, before_end);
    } else if (before_end) {
        before_end();
    }
    {
        // The executor copy holds the connection's strand, which belongs to the I/O
        // context: it must be gone before the runtime may end below.
        auto executor = self->stream_.get_executor();
        asio::post(executor, [self, flags, response = std::move(response)]() mutable {
            if (flags) return self->write_stream_head(std::move(response), std::move(flags));
            self->write_response(std::move(response));
        });
    }
    // The connection must be let go before the runtime: when the server stopped while
    // the handler ran, the runtime (and with it the I/O context that the connection's
    // socket belongs to) ends here, and the posted write is dropped with it.
    self.reset();
    token.reset();
    if (!producer) return;
    try {
        producer(std::move(stream));
    } catch (const std::exception& error) {
        console_line(std::string("[ERROR] 流式回复失败: ") + error.what());
    } catch (...) {
        console_line("[ERROR] 流式回复失败");
    }
}

template <class Stream>
void Session<Stream>::write_simple(int status, const std::string& text) {
    keep_alive_ = false;
    write_response(text_response(text, status));
}

template <class Stream>
void Session<Stream>::write_rejection(int status, const std::string& text) {
    keep_alive_ = false;
    write_response(shared_->router->rejection(request_, status, text));
}

template <class Stream>
Response Session<Stream>::busy_reply() const {
    auto busy = shared_->router->rejection(request_, 503, "服务繁忙，请稍后再试");
    busy.set_header("Retry-After", "5");
    return busy;
}

// Refuses a request whose body is not read (the memory budget is spent).
template <class Stream>
void Session<Stream>::write_busy() {
    keep_alive_ = false;
    write_response(busy_reply());
}

template <class Stream>
void Session<Stream>::write_response(Response response) {
    const bool head = request_.method == "HEAD";
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    if (response.file && !head) return write_file_response(std::move(response), version);

    const bool bodiless = reply_has_no_body(response.status);
    std::optional<std::uint64_t> length;
    if (!bodiless) length = response.file ? response.file->length : response.body.size();
    head_ = reply_head(response, version, keep_alive_, length, frames());
    body_.clear();
    if (!head && !bodiless) body_ = std::move(response.body);
    // What the reply held goes before its bytes do, so that a client that has them finds
    // the reply's temporary file gone.
    response.file_owner.reset();
    set_write_deadline();
    // Not a two-buffer array: for that asio writes both buffers in each turn, the first one
    // empty once the head is out, and the TLS stream then writes nothing and ends the reply
    // after its head whenever head and body pass 16 KiB together.
    asio::async_write(stream_, beast::buffers_cat(asio::buffer(head_), asio::buffer(body_)),
                      [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                          self->after_write(error);
                      });
}

// The request has ended: what it held goes back before the connection waits for the next.
template <class Stream>
void Session<Stream>::after_write(beast::error_code error) {
    head_.clear();
    if (body_.capacity() > CHUNK_SIZE) {
        std::string().swap(body_);
    } else {
        body_.clear();
    }
    remove_uploads();
    release_memory();
    request_ = Request{};
    parser_.reset();
    std::vector<char>().swap(chunk_);
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    if (error || !keep_alive_) return close();
    read_header();
}

template <class Stream>
void Session<Stream>::close() {
    beast::error_code ignored;
    if constexpr (IS_TLS) {
        set_deadline(std::chrono::seconds(5));
        stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
            beast::error_code ignored_close;
            beast::get_lowest_layer(self->stream_).socket().close(ignored_close);
        });
    } else {
        // The whole request was read and nothing follows it: nothing the client sends now
        // can overtake the reply, so the connection closes at once.
        if (request_read_ && buffer_.size() == 0) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream_.socket().close(ignored);
            return;
        }
        // Closing with unread request bytes would reset the connection and could destroy a
        // reply (such as a 413) before the client read it: send FIN, then read and discard
        // what the client still sends for a short while before closing.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        set_deadline(std::chrono::seconds(2));
        drain();
    }
}

template <class Stream>
void Session<Stream>::drain() {
    if (chunk_.empty()) chunk_.resize(4096);
    stream_.async_read_some(asio::buffer(chunk_),
                            [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                                if (!error) return self->drain();
                                beast::error_code ignored;
                                beast::get_lowest_layer(self->stream_).socket().close(ignored);
                            });
}
}  // namespace tavrin::server::listener
