// The bytes in front of every reply of the listener: the status line and header fields, with
// the fields that the listener adds to every reply (who may frame it, how its body ends).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace tavrin::server::listener {

// Who may frame a reply: its own origin, and for the classroom's listeners the teacher's origin
// of the same machine too (`teacher_port`, 0 while there is none). No other site frames any
// page of this server. The header fields, each ending in CRLF.
std::string frame_policy(bool teacher_origin, unsigned short teacher_port);

// 1xx, 204 and 304 replies carry no body and no length.
bool reply_has_no_body(int status);

// The status line and header fields of a reply, in one piece: `length` is the body's length,
// or nothing for a reply without a body or with a streamed one, which goes `chunked` on
// HTTP/1.1. `frames` is the reply's `frame_policy`.
std::string reply_head(const Response& response, unsigned version, bool keep_alive,
                       std::optional<std::uint64_t> length, std::string_view frames, bool chunked = false);

// The text of a 413 reply for a body over `limit` bytes.
std::string too_large_text(std::uint64_t limit);

}  // namespace tavrin::server::listener
