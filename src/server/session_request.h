// The session's reading of a request: its head, its body within the limits (forms staged on
// disk, other bodies in memory within the budget), and the connection's time-outs. Part of the
// session's definition, included by session.cpp alone.
#pragma once

#include <algorithm>
#include <limits>

#include "app/file_util.h"
#include "server/reply_head.h"
#include "server/session.h"
#include "server/socket_calls.h"

namespace tavrin::server::listener {

template <class Stream>
Session<Stream>::~Session() {
    remove_uploads();
    release_memory();
}

// Keeps the connection counted for as long as the session lives; `remote_address` is the
// client's, as the accept found it.
template <class Stream>
void Session<Stream>::hold(std::shared_ptr<ConnectionCounts::Ticket> ticket, std::string remote_address) {
    ticket_ = std::move(ticket);
    remote_address_ = std::move(remote_address);
    ticket_->wait_for_request([weak = this->weak_from_this(), executor = executor()] {
        asio::post(executor, [weak] {
            if (const auto self = weak.lock()) self->close_for_room();
        });
    });
}

template <class Stream>
void Session<Stream>::start() {
    if constexpr (IS_TLS) {
        set_deadline(std::chrono::seconds(shared_->limits.header_timeout_seconds));
        stream_.async_handshake(asio::ssl::stream_base::server, buffer_.data(),
                                [self = this->shared_from_this()](beast::error_code error, std::size_t used) {
                                    self->buffer_.consume(used);
                                    if (!error) self->read_header();
                                });
    } else {
        read_header();
    }
}

// Closes a connection that has not sent a request yet, to make room for a newer one.
template <class Stream>
void Session<Stream>::close_for_room() {
    if (!request_seen_) reset_connection(beast::get_lowest_layer(stream_).socket());
}

// Time-outs. When the deadline passes, the connection's socket closes and whatever it was
// waiting for fails.
template <class Stream>
std::string Session<Stream>::frames() const {
    return frame_policy(request_.teacher_origin, shared_->teacher_port.load());
}

template <class Stream>
void Session<Stream>::set_deadline(Clock::duration after) {
    set_deadline_at(Clock::now() + after);
}

template <class Stream>
void Session<Stream>::set_deadline_at(Clock::time_point when) {
    writing_ = false;
    deadline_ = when;
    if (armed_for_ <= when) return;  // the wait outstanding ends first and looks again
    arm_deadline(when);
}

template <class Stream>
void Session<Stream>::clear_deadline() {
    writing_ = false;
    deadline_ = Clock::time_point::max();
}

// The time-out of a reply waiting for the client to take more. Whether the client took any
// is told by what the kernel still holds for it: a large send buffer lets the socket report
// room only after it has drained by a third, which a slow phone that keeps reading may take
// longer than the time-out to do.
template <class Stream>
void Session<Stream>::set_write_deadline() {
    set_deadline(std::chrono::seconds(shared_->limits.write_timeout_seconds));
    writing_ = true;
    unsent_at_last_look_ = unsent_bytes(beast::get_lowest_layer(stream_).socket().native_handle());
}

template <class Stream>
void Session<Stream>::arm_deadline(Clock::time_point when) {
    armed_for_ = when;
    deadline_timer_.expires_at(when);  // ends an earlier wait, whose handler then does nothing
    deadline_timer_.async_wait([weak = this->weak_from_this(), when](beast::error_code error) {
        if (error) return;
        if (const auto self = weak.lock()) self->on_deadline_wait(when);
    });
}

template <class Stream>
void Session<Stream>::on_deadline_wait(Clock::time_point when) {
    if (armed_for_ != when) return;  // a later wait has taken over
    armed_for_ = Clock::time_point::max();
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return arm_deadline(deadline_);
    if (writing_) {
        const auto unsent = unsent_bytes(beast::get_lowest_layer(stream_).socket().native_handle());
        if (unsent >= 0 && unsent < unsent_at_last_look_) {
            // The client took bytes since the last look: it is still reading.
            unsent_at_last_look_ = unsent;
            deadline_ = Clock::now() + std::chrono::seconds(shared_->limits.write_timeout_seconds);
            return arm_deadline(deadline_);
        }
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
}

template <class Stream>
void Session<Stream>::read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_->limits.header_limit));
    // The body limit is enforced here rather than by the parser, so that the reply can
    // use the envelope of the route, which is known only once the header is read.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_received_ = 0;
    request_read_ = false;
    rule_ = nullptr;
    request_ = Request{};
    set_deadline(std::chrono::seconds(shared_->limits.header_timeout_seconds));
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code error, std::size_t) { self->on_header(error); });
}

template <class Stream>
void Session<Stream>::on_header(beast::error_code error) {
    if (!request_seen_) {
        request_seen_ = true;
        ticket_->request_arrived();
    }
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == asio::error::eof ||
        error == asio::error::connection_reset || error == asio::error::operation_aborted) {
        return close();
    }
    if (error == http::error::header_limit) {
        return write_simple(431, "请求头过大");
    }
    if (error) return write_simple(400, "请求格式错误");

    const auto& message = parser_->get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    request_.is_https = is_https_;
    request_.teacher_origin = teacher_origin_;
    for (const auto& field : message) {
        request_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    if (!addresses_known_) learn_addresses();
    request_.remote_address = remote_address_;
    request_.local_address = local_address_;
    request_.local_port = local_port_;

    const auto question = request_.target.find('?');
    const auto raw_path = request_.target.substr(0, question);
    if (question != std::string::npos) request_.query_string = request_.target.substr(question + 1);
    if (raw_path.empty() || raw_path.front() != '/') return write_simple(400, "请求地址无效");
    auto decoded = percent_decode_path(raw_path);
    if (!decoded) return write_simple(400, "请求地址无效");
    request_.path = std::move(*decoded);
    request_.query = parse_query(request_.query_string);

    // A request that may not use its route is turned away before its body is read, so a
    // refused upload never reaches the disk.
    rule_ = shared_->router->route(request_);
    if (auto refusal = shared_->router->admission(request_, rule_)) {
        keep_alive_ = parser_->is_done() && parser_->get().keep_alive();
        return write_response(std::move(*refusal));
    }
    if (const auto length = parser_->content_length(); length && *length > shared_->limits.body_limit) {
        return write_rejection(413, too_large_text(shared_->limits.body_limit));
    }
    if (request_.method == "POST" || !parser_->is_done()) {
        if (const auto boundary = multipart_boundary(request_.header("Content-Type").value_or(""))) {
            if (!start_multipart(*boundary)) return write_rejection(500, "无法创建上传临时目录");
        }
    }
    // Bodies other than forms are held in memory while they arrive: they have a lower cap.
    if (const auto length = parser_->content_length();
        !multipart_ && length && *length > shared_->limits.memory_body_limit) {
        return write_rejection(413, too_large_text(shared_->limits.memory_body_limit));
    }
    if (parser_->is_done()) return finish_body();
    start_body_clock();
    if (beast::iequals(request_.header("Expect").value_or(""), "100-continue")) {
        static const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(continue_line),
                          [self = this->shared_from_this()](beast::error_code write_error, std::size_t) {
                              if (write_error) return self->close();
                              self->read_body();
                          });
        return;
    }
    read_body();
}

// The local end of a connection does not change: asked once, not for every request.
template <class Stream>
void Session<Stream>::learn_addresses() {
    addresses_known_ = true;
    beast::error_code error;
    const auto local = beast::get_lowest_layer(stream_).socket().local_endpoint(error);
    if (!error) {
        local_address_ = address_text(local.address());
        local_port_ = local.port();
    }
}

template <class Stream>
bool Session<Stream>::start_multipart(const std::string& boundary) {
    std::error_code error;
    upload_dir_ = shared_->upload_root / ("request-" + random_hex8() + random_hex8());
    std::filesystem::create_directories(upload_dir_, error);
    if (error) {
        upload_dir_.clear();
        return false;
    }
    multipart_ = std::make_unique<MultipartParser>(boundary, upload_dir_);
    request_.is_multipart = true;
    return true;
}

// The body's clock: a whole-body deadline, and windows in each of which the body must bring
// a minimum of bytes. A read outstanding past the point where its window would fail ends
// by the stream's time-out.
template <class Stream>
void Session<Stream>::start_body_clock() {
    body_started_ = std::chrono::steady_clock::now();
    window_started_ = body_started_;
    window_bytes_ = 0;
}

template <class Stream>
std::chrono::steady_clock::time_point Session<Stream>::body_expiry() const {
    const auto window = std::chrono::seconds(shared_->limits.body_rate_window_seconds);
    const auto window_end = window_started_ + window;
    const auto expiry = window_bytes_ >= window_minimum() ? window_end + window : window_end;
    return std::min(expiry, body_started_ + std::chrono::seconds(shared_->limits.body_deadline_seconds));
}

// The bytes a body must bring in each window.
template <class Stream>
std::uint64_t Session<Stream>::window_minimum() const {
    return shared_->limits.body_minimum_rate *
           static_cast<std::uint64_t>(shared_->limits.body_rate_window_seconds);
}

// Counts bytes that arrived now; false when the body is too slow or too late.
template <class Stream>
bool Session<Stream>::body_on_time(std::size_t received) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= body_started_ + std::chrono::seconds(shared_->limits.body_deadline_seconds)) return false;
    const auto window = std::chrono::seconds(shared_->limits.body_rate_window_seconds);
    while (now >= window_started_ + window) {
        if (window_bytes_ < window_minimum()) return false;
        window_started_ += window;
        window_bytes_ = 0;
    }
    window_bytes_ += received;
    return true;
}

template <class Stream>
void Session<Stream>::read_body() {
    // The body buffer exists only while a body arrives.
    if (chunk_.empty()) chunk_.resize(CHUNK_SIZE);
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    set_deadline_at(body_expiry());
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code error, std::size_t) { self->on_body(error); });
}

template <class Stream>
void Session<Stream>::on_body(beast::error_code error) {
    if (error == http::error::need_buffer) error = {};
    if (error == http::error::body_limit)
        return write_rejection(413, too_large_text(shared_->limits.body_limit));
    if (error) return close();
    const auto received = chunk_.size() - parser_->get().body().size;
    if (!body_on_time(received)) return write_rejection(408, "请求内容发送过慢");
    body_received_ += received;
    if (body_received_ > shared_->limits.body_limit) {
        return write_rejection(413, too_large_text(shared_->limits.body_limit));
    }
    if (!multipart_ && body_received_ > shared_->limits.memory_body_limit) {
        return write_rejection(413, too_large_text(shared_->limits.memory_body_limit));
    }
    // A body takes memory from the budget as its bytes arrive, whatever length it states.
    if (!multipart_ && !reserve_memory(received)) return write_busy();
    const std::string_view bytes(chunk_.data(), received);
    if (multipart_) {
        if (!multipart_->feed(bytes)) return write_rejection(400, "表单数据格式错误: " + multipart_->error());
    } else {
        request_.body.append(bytes);
    }
    if (parser_->is_done()) return finish_body();
    read_body();
}

template <class Stream>
void Session<Stream>::finish_body() {
    request_read_ = true;
    if (multipart_) {
        if (!multipart_->finish()) return write_rejection(400, "表单数据格式错误: " + multipart_->error());
        request_.form = multipart_->take_fields();
        request_.files = multipart_->take_files();
        multipart_.reset();
    }
    keep_alive_ = parser_->get().keep_alive();
    dispatch();
}

// Takes `bytes` from the budget of bodies held in memory; false when it, or this client
// address's share of it, has not that much.
template <class Stream>
bool Session<Stream>::reserve_memory(std::uint64_t bytes) {
    if (!shared_->bodies->reserve(remote_address_, bytes)) return false;
    memory_reserved_ += bytes;
    return true;
}

template <class Stream>
void Session<Stream>::release_memory() {
    shared_->bodies->release(remote_address_, std::exchange(memory_reserved_, 0));
}

template <class Stream>
void Session<Stream>::remove_uploads() {
    if (upload_dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(upload_dir_, ignored);
    upload_dir_.clear();
}
}  // namespace tavrin::server::listener
