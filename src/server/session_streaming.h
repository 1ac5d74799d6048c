// The session's streamed replies, written as their producer hands pieces over. Part of the
// session's definition, included by session.cpp alone.
#pragma once

#include <cstdio>

#include "server/reply_head.h"
#include "server/session.h"

namespace tavrin::server::listener {

// Except for HEAD, streaming_ is set up before the write starts, so that stream_piece finds it
// while the head is still on its way.
template <class Stream>
void Session<Stream>::write_stream_head(Response response, std::shared_ptr<StreamFlags> flags) {
    const bool head = request_.method == "HEAD";
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    // HTTP/1.0 has no chunked encoding, so only closing the connection marks the body's end. This
    // is settled before reply_head, which is handed keep_alive_.
    if (version < 11) keep_alive_ = false;
    head_ = reply_head(response, version, keep_alive_, std::nullopt, frames(), version >= 11);
    if (!head) {
        streaming_.emplace();
        streaming_->flags = flags;
        streaming_->chunked = version >= 11;
    }
    set_write_deadline();
    asio::async_write(stream_, asio::buffer(head_),
                      [self = this->shared_from_this(), head](beast::error_code error, std::size_t) {
                          if (head) return self->after_write(error);
                          self->on_stream_head_written(error);
                      });
}

template <class Stream>
void Session<Stream>::on_stream_head_written(beast::error_code error) {
    if (!streaming_) return;
    if (error) return abort_stream();
    // An open stream is the producer's business to keep busy; no time-out applies to it.
    clear_deadline();
    streaming_->write_busy = false;
    keep_reading();
    flush_stream();
}

template <class Stream>
void Session<Stream>::stream_piece(const std::shared_ptr<StreamFlags>& flags, std::string text) {
    // A producer may still hold the flags of an earlier stream; comparing them keeps its late
    // pieces out of the current reply.
    if (!streaming_ || streaming_->flags != flags || streaming_->finish_requested) return;
    auto& waiting = streaming_->waiting;
    if (streaming_->chunked) {
        char size[20];
        // The chunk's size line is hexadecimal: 26 bytes of text give 1a.
        const int length = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
        waiting.append(size, static_cast<std::size_t>(length));
        waiting += text;
        waiting += "\r\n";
    } else {
        waiting += text;
    }
    // Counts the text without its chunk framing; on_stream_written takes the same number off
    // flags->queued.
    streaming_->waiting_count += text.size();
    if (!streaming_->write_busy) flush_stream();
}

template <class Stream>
void Session<Stream>::finish_stream(const std::shared_ptr<StreamFlags>& flags) {
    if (!streaming_ || streaming_->flags != flags) return;
    streaming_->finish_requested = true;
    // While a write is under way, on_stream_written calls flush_stream afterwards, and the end is
    // reached from there.
    if (!streaming_->write_busy) flush_stream();
}

template <class Stream>
void Session<Stream>::drop_stream(const std::shared_ptr<StreamFlags>& flags) {
    if (!streaming_ || streaming_->flags != flags) return;
    abort_stream();
}

// Call only with no write under way, since this does not check write_busy. Setting ended keeps a
// repeated finish from sending the last chunk twice.
template <class Stream>
void Session<Stream>::flush_stream() {
    auto& streaming = *streaming_;
    if (streaming.waiting.empty()) {
        if (!streaming.finish_requested || streaming.ended) return;
        streaming.ended = true;
        if (!streaming.chunked) return end_stream();
        streaming.waiting = "0\r\n\r\n";
    }
    // The text being written must not change until its write completes, so new pieces gather in
    // the other string.
    std::swap(streaming.writing, streaming.waiting);
    streaming.waiting.clear();
    streaming.writing_count = std::exchange(streaming.waiting_count, 0);
    streaming.write_busy = true;
    asio::async_write(stream_, asio::buffer(streaming.writing),
                      [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                          self->on_stream_written(error);
                      });
}

template <class Stream>
void Session<Stream>::on_stream_written(beast::error_code error) {
    if (!streaming_) return;
    auto& streaming = *streaming_;
    streaming.flags->queued -= std::exchange(streaming.writing_count, 0);
    streaming.write_busy = false;
    streaming.writing.clear();
    // The two strings are swapped and reused, so without this one large burst would hold its
    // memory for the rest of the stream.
    if (streaming.writing.capacity() > CHUNK_SIZE) streaming.writing.shrink_to_fit();
    if (error) return abort_stream();
    if (streaming.ended) return end_stream();
    flush_stream();
}

// A read stays outstanding during the stream to notice a client that leaves. Bytes that do arrive
// are kept in buffer_ for the next request.
template <class Stream>
void Session<Stream>::keep_reading() {
    streaming_->reading = true;
    stream_.async_read_some(buffer_.prepare(1024),
                            [self = this->shared_from_this()](beast::error_code error, std::size_t count) {
                                self->on_stream_read(error, count);
                            });
}

template <class Stream>
void Session<Stream>::on_stream_read(beast::error_code error, std::size_t count) {
    if (!streaming_) return;
    streaming_->reading = false;
    if (!error) buffer_.commit(count);
    if (streaming_->ended) {
        // The cancel in end_stream brings operation_aborted, which counts as a normal end; after
        // other errors the connection cannot go on.
        if (error && error != asio::error::operation_aborted) return abort_stream();
        return end_stream();
    }
    // The client went away (or sends more than a pipelined request's head while it waits).
    if (error || buffer_.size() > shared_->limits.header_limit) return abort_stream();
    keep_reading();
}

// The last piece is out: once the outstanding read is back, the connection goes on with
// the next request or closes.
template <class Stream>
void Session<Stream>::end_stream() {
    // The next request must not be read while this read is outstanding. The cancel makes it
    // return, and on_stream_read then calls end_stream again with reading false.
    if (streaming_->reading) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().cancel(ignored);
        return;
    }
    streaming_->flags->closed = true;
    streaming_.reset();
    after_write({});
}

// Needs streaming_ to be set. Once it is reset, handlers still to come return at their first
// check, while the producer learns of the end through closed.
template <class Stream>
void Session<Stream>::abort_stream() {
    streaming_->flags->closed = true;
    streaming_.reset();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
}
}  // namespace tavrin::server::listener
