// Sends files from disk the way a classroom needs them: a content type by extension,
// validators (Last-Modified, ETag) with 304 answers so that phones revalidate cheaply, and
// byte ranges (206) so that audio and video can seek. The listener streams the bytes; nothing
// is read into memory here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/root_folder.h"
#include "server/http.h"

namespace tavrin::server {

// The content type for a file name, chosen by its lower-cased extension; text types carry
// "; charset=utf-8". Unknown extensions are "application/octet-stream".
std::string content_type_for(std::string_view file_name);

enum class Disposition { inline_display, attachment };

// Files that hold secrets (settings with keys, certificates and private keys) by their name:
// "*.ini", "*.pem", "*.key". The file routes never send them.
bool is_secret_file_name(std::string_view file_name);

// Whether a content type can be shown in place without running anything: pictures other than
// SVG (which may carry script), audio and video. Other uploads are offered for saving.
bool is_inert_media_type(std::string_view content_type);

// Answers `request` with the file at `path` (which must be a regular file): 200 with the whole
// file, 206 with one byte range, 304 when the client's copy is current, 416 for a range that
// lies beyond the file. With Disposition::attachment the reply offers the file for saving
// under its own name (with an RFC 5987 name for non-ASCII names).
Response send_file(const Request& request, const std::filesystem::path& path,
                   Disposition disposition = Disposition::inline_display);
// The same for a file already looked up below a published folder (`file.kind` must be
// EntryKind::regular_file): the facts of the lookup stand, the file is not examined again.
// The validators and type of a file are kept while it stays unchanged (same device, inode,
// size and modification time), for a bounded number of files.
Response send_file(const Request& request, const FoundEntry& file,
                   Disposition disposition = Disposition::inline_display);

// The Content-Disposition value that offers `file_name` (UTF-8) for saving.
std::string attachment_disposition(std::string_view file_name);

// HTTP dates (RFC 7231 IMF-fixdate).
std::string http_date(long long seconds_since_epoch);
std::optional<long long> parse_http_date(std::string_view text);

}  // namespace tavrin::server
