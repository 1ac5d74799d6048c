// The session's replies from a file: small files with their head in one write, larger ones
// copied by the kernel on plain HTTP and read and written in chunks over TLS. Part of the
// session's definition, included by session.cpp alone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/root_folder.h"
#include "server/reply_head.h"
#include "server/session.h"
#include "server/socket_calls.h"

namespace tavrin::server::listener {

template <class Stream>
void Session<Stream>::write_file_response(Response response, unsigned version) {
    file_ = std::move(response.file->open_file);
    if (!file_) {
        const int opened = ::open(response.file->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (opened < 0) return write_response(text_response("文件读取失败", 500));
        file_ = std::make_shared<const OpenFile>(opened);
    }
    file_remaining_ = response.file->length;
    file_offset_ = response.file->offset;
    if (file_remaining_ <= SMALL_FILE_LIMIT) {
        // A small file goes out with its header in one write: one packet for the client,
        // one call here.
        std::string body(static_cast<std::size_t>(file_remaining_), '\0');
        std::size_t done = 0;
        while (done < body.size()) {
            const auto got = ::pread(file_->descriptor(), body.data() + done, body.size() - done,
                                     static_cast<off_t>(file_offset_ + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        file_.reset();
        // The file shrank since it was looked up: what was promised cannot be sent.
        if (done < body.size()) return write_response(text_response("文件读取失败", 500));
        response.file.reset();
        response.body = std::move(body);
        return write_response(std::move(response));
    }
    head_ = reply_head(response, version, keep_alive_, file_remaining_, frames());
    response.file_owner.reset();  // the open file stays readable
    set_write_deadline();
    if constexpr (FILE_SENDING_IN_KERNEL && !IS_TLS) {
        cork(beast::get_lowest_layer(stream_).socket().native_handle(), true);
        corked_ = true;
    }
    asio::async_write(stream_, asio::buffer(head_),
                      [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                          if (error) return self->finish_file(error);
                          if constexpr (FILE_SENDING_IN_KERNEL && !IS_TLS) return self->start_file_direct();
                          self->write_file_chunk();
                      });
}

// Plain HTTP: the kernel copies the file to the socket. A few MiB at a time, so that one
// large download takes turns with the other connections of this thread.
template <class Stream>
void Session<Stream>::start_file_direct() {
    beast::error_code error;
    beast::get_lowest_layer(stream_).socket().native_non_blocking(true, error);
    if (error) return finish_file(error);
    send_file_direct();
}

template <class Stream>
void Session<Stream>::send_file_direct() {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    std::uintmax_t turn = 2 * 1024 * 1024;
    bool progressed = false;
    while (file_remaining_ > 0 && turn > 0) {
        const auto count = static_cast<std::size_t>(std::min<std::uintmax_t>(file_remaining_, turn));
        const auto sent = send_file_part(socket.native_handle(), file_->descriptor(), file_offset_, count);
        if (sent > 0) {
            file_remaining_ -= static_cast<std::uintmax_t>(sent);
            turn -= static_cast<std::uintmax_t>(sent);
            progressed = true;
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_writable();
        // Nothing sent: the file shrank. Otherwise the client went away.
        return finish_file(sent == 0 ? beast::error_code(asio::error::broken_pipe)
                                     : beast::error_code(errno, boost::system::system_category()));
    }
    if (file_remaining_ == 0) return finish_file({});
    // A download that keeps moving is never cut off by the time-out of a single write.
    if (progressed) set_write_deadline();
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->send_file_direct(); });
}

template <class Stream>
void Session<Stream>::wait_writable() {
    set_write_deadline();
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_write, [self = this->shared_from_this()](beast::error_code error) {
            if (error) return self->finish_file(error);
            self->send_file_direct();
        });
}

template <class Stream>
void Session<Stream>::write_file_chunk() {
    if (file_remaining_ == 0) return finish_file({});
    if (chunk_.empty()) chunk_.resize(CHUNK_SIZE);
    const auto wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(file_remaining_, chunk_.size()));
    ssize_t read = 0;
    do {
        read = ::pread(file_->descriptor(), chunk_.data(), wanted, static_cast<off_t>(file_offset_));
    } while (read < 0 && errno == EINTR);
    if (read <= 0) return finish_file(asio::error::broken_pipe);  // the file shrank
    file_offset_ += static_cast<std::uint64_t>(read);
    file_remaining_ -= static_cast<std::uintmax_t>(read);
    set_write_deadline();
    asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(read)),
                      [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                          if (error) return self->finish_file(error);
                          self->write_file_chunk();
                      });
}

template <class Stream>
void Session<Stream>::finish_file(beast::error_code error) {
    file_.reset();
    if (corked_) {
        corked_ = false;
        auto& socket = beast::get_lowest_layer(stream_).socket();
        if (socket.is_open()) cork(socket.native_handle(), false);
    }
    after_write(error);
}
}  // namespace tavrin::server::listener
