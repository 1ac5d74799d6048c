/*
 * Answers a request for one file with its content, a byte range of it, or a bodiless 304, and
 * holds the name-based rules for media types and secret files. Both send_file overloads end in the
 * one taking a FoundEntry: it gets the file's validators from a process-wide cache, settles the
 * conditional headers, then the range, and finally attaches a FileBody that describes which bytes
 * to send. File content is not read here. The cache is shared between requests and guarded by a
 * mutex.
 */
#include "server/file_sending.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/paths.h"
#include "base/percent_coding.h"
#include "base/utf8.h"

namespace tavrin::server {
namespace {

// Besides letters, digits and "-._~", the characters an RFC 5987 value (a header's
// `filename*`) carries as they are.
constexpr std::string_view RFC5987_ATTRIBUTE_PLAIN = "!#$&+^`|";

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

// Extensions are written in lower case and without the dot, because content_type_for lowers the
// name's extension before comparing it exactly. An entry with a capital letter would not be found.
constexpr std::array CONTENT_TYPES = {
    ContentType{"html", "text/html; charset=utf-8"},
    ContentType{"htm", "text/html; charset=utf-8"},
    ContentType{"css", "text/css; charset=utf-8"},
    ContentType{"js", "text/javascript; charset=utf-8"},
    ContentType{"mjs", "text/javascript; charset=utf-8"},
    ContentType{"json", "application/json; charset=utf-8"},
    ContentType{"txt", "text/plain; charset=utf-8"},
    ContentType{"csv", "text/csv; charset=utf-8"},
    ContentType{"xml", "text/xml; charset=utf-8"},
    ContentType{"svg", "image/svg+xml; charset=utf-8"},
    ContentType{"png", "image/png"},
    ContentType{"jpg", "image/jpeg"},
    ContentType{"jpeg", "image/jpeg"},
    ContentType{"gif", "image/gif"},
    ContentType{"webp", "image/webp"},
    ContentType{"ico", "image/vnd.microsoft.icon"},
    ContentType{"bmp", "image/bmp"},
    ContentType{"heic", "image/heic"},
    ContentType{"heif", "image/heif"},
    ContentType{"woff", "font/woff"},
    ContentType{"woff2", "font/woff2"},
    ContentType{"ttf", "font/ttf"},
    ContentType{"otf", "font/otf"},
    ContentType{"mp3", "audio/mpeg"},
    ContentType{"wav", "audio/wav"},
    ContentType{"ogg", "audio/ogg"},
    ContentType{"m4a", "audio/mp4"},
    ContentType{"aac", "audio/aac"},
    ContentType{"mp4", "video/mp4"},
    ContentType{"mov", "video/quicktime"},
    ContentType{"webm", "video/webm"},
    ContentType{"pdf", "application/pdf"},
    ContentType{"zip", "application/zip"},
    ContentType{"doc", "application/msword"},
    ContentType{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    ContentType{"xls", "application/vnd.ms-excel"},
    ContentType{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    ContentType{"ppt", "application/vnd.ms-powerpoint"},
    ContentType{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    ContentType{"wasm", "application/wasm"},
};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Filled in by parse_range only when it returns `partial`; with the other outcomes the values mean
// nothing.
struct ByteRange {
    std::uintmax_t first = 0;
    std::uintmax_t length = 0;
};

enum class RangeOutcome { whole_file, partial, unsatisfiable };

// Accepts a text made of digits only, apart from blanks around it. A sign, trailing characters or
// a number too large for the type give nothing, which parse_range takes as an unreadable header.
std::optional<std::uintmax_t> parse_number(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    std::uintmax_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One "bytes=" range of a Range header. Several ranges, or a header we cannot read, are
// answered with the whole file, which the protocol allows.
RangeOutcome parse_range(std::string_view header, std::uintmax_t size, ByteRange& range) {
    // With a size of 1000, "bytes=200-299" gives first 200 and length 100, "bytes=900-" gives
    // first 900 and length 100, and "bytes=-300" gives first 700 and length 300.
    header = trim(header);
    if (ascii_lower(header.substr(0, 6)) != "bytes=") return RangeOutcome::whole_file;
    const auto range_text = trim(header.substr(6));
    if (range_text.find(',') != std::string_view::npos) return RangeOutcome::whole_file;
    const auto dash = range_text.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::whole_file;
    const auto first_text = trim(range_text.substr(0, dash));
    const auto last_text = trim(range_text.substr(dash + 1));
    if (first_text.empty()) {
        // A suffix range: the last N bytes.
        const auto suffix = parse_number(last_text);
        if (!suffix) return RangeOutcome::whole_file;
        if (*suffix == 0 || size == 0) return RangeOutcome::unsatisfiable;
        // A suffix longer than the file means the whole file, still sent as a partial reply; the
        // limit also keeps the subtraction below from wrapping.
        range.length = std::min(*suffix, size);
        range.first = size - range.length;
        return RangeOutcome::partial;
    }
    const auto first = parse_number(first_text);
    if (!first) return RangeOutcome::whole_file;
    // The last valid position. An empty file has none, and size - 1 would wrap around; the 0 used
    // instead does no harm, since the check of `first` against the size below rejects any start in
    // an empty file.
    std::uintmax_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto given = parse_number(last_text);
        // An end before the start makes the header invalid rather than unsatisfiable, so the
        // answer is the whole file and not a 416.
        if (!given || *given < *first) return RangeOutcome::whole_file;
        last = std::min(*given, last);
    }
    // From here on first <= last holds, because both the given end and size - 1 are at least
    // `first`. The length is therefore at least 1.
    if (*first >= size) return RangeOutcome::unsatisfiable;
    range.first = *first;
    range.length = last - *first + 1;
    return RangeOutcome::partial;
}

// Whether an If-None-Match list names the entity tag (weak comparison, as for GET).
bool none_match_hits(std::string_view header, std::string_view etag) {
    // Drops the weak mark, so W/"x" and "x" count as the same tag.
    const auto opaque = [](std::string_view tag) {
        tag = trim(tag);
        if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
        return tag;
    };
    std::size_t position = 0;
    // Splitting at commas suits the tags made in this file, which hold only hexadecimal digits and
    // hyphens between their quotes. After the last item `end` is the header's size, so `position`
    // passes it and the loop ends. Empty items are skipped.
    while (position <= header.size()) {
        auto end = header.find(',', position);
        if (end == std::string_view::npos) end = header.size();
        const auto item = trim(header.substr(position, end - position));
        if (item == "*" || (!item.empty() && opaque(item) == opaque(etag))) return true;
        position = end + 1;
    }
    return false;
}

// What a reply states about a file that depends only on the file: kept per unchanged file, so
// that a page requested by a whole class is described once.
struct FileValidators {
    std::string name;  // the file name the type was chosen for (hard links share an inode)
    std::string etag;
    std::string last_modified;
    std::string content_type;
};

// The cache key. A changed size or modification time makes a different key, so a modified file
// misses the cache; its old entry stays unused until the cache is emptied.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uintmax_t size = 0;
    long long modified_seconds = 0;
    long modified_nanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Covers the same five fields that the equality compares. A field added to FileIdentity can be
// left out here without wrong results, but then files differing only in that field collide.
struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& identity) const {
        std::size_t value = std::hash<std::uint64_t>{}(identity.inode);
        const auto mix = [&value](std::uint64_t part) {
            value ^= std::hash<std::uint64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (value << 6) + (value >> 2);
        };
        mix(identity.device);
        mix(identity.size);
        mix(static_cast<std::uint64_t>(identity.modified_seconds));
        mix(static_cast<std::uint64_t>(identity.modified_nanoseconds));
        return value;
    }
};

// Entries are shared pointers to constant data, so a reply can go on using one after another
// thread has emptied or overwritten the map.
class ValidatorCache {
  public:
    // At most this many files are remembered; when full, the cache starts over, which costs
    // one recomputation per file and keeps the memory bounded.
    static constexpr std::size_t CAPACITY = 4096;

    std::shared_ptr<const FileValidators> of(const FoundEntry& file, const std::string& name) {
        const FileIdentity identity{file.device, file.inode, file.size, file.modified_seconds,
                                    file.modified_nanoseconds};
        {
            const std::lock_guard lock(mutex_);
            const auto found = entries_.find(identity);
            // Two hard links with different extensions share a key but may need different types. A
            // name mismatch therefore counts as a miss, and the new result takes over the entry.
            if (found != entries_.end() && found->second->name == name) return found->second;
        }
        // Computed without the lock, so that other requests are not held up. Two threads may
        // describe the same file at once; the later one overwrites the entry, and both results are
        // valid.
        auto made = std::make_shared<const FileValidators>(compute(file, name));
        const std::lock_guard lock(mutex_);
        // Checked before inserting, which keeps the map from growing beyond CAPACITY.
        if (entries_.size() >= CAPACITY) entries_.clear();
        entries_.insert_or_assign(identity, made);
        return made;
    }

  private:
    static FileValidators compute(const FoundEntry& file, const std::string& name) {
        // The inode makes a file replaced by another of the same size within one tick of the
        // file system's clock (an editor saving through a rename) a new entity for browsers.
        char etag[96];
        // Inode 26, size 1000 and a time of 16 s and 255 ns give "1a-3e8-100000000ff", quotes
        // included. The nanoseconds are padded to nine digits so that different pairs of seconds
        // and nanoseconds cannot run together into the same text.
        std::snprintf(etag, sizeof etag, "\"%llx-%jx-%llx%09lx\"",
                      static_cast<unsigned long long>(file.inode), file.size,
                      static_cast<unsigned long long>(file.modified_seconds),
                      static_cast<unsigned long>(file.modified_nanoseconds));
        return {name, etag, http_date(file.modified_seconds), content_type_for(name)};
    }

    std::mutex mutex_;
    std::unordered_map<FileIdentity, std::shared_ptr<const FileValidators>, FileIdentityHash> entries_;
};

// Created on first use, which the language makes thread-safe, and then shared by all requests of
// the process.
ValidatorCache& validator_cache() {
    static ValidatorCache cache;
    return cache;
}

// The part of a found file a reply sends: through the handle of its lookup when there is one
// (then the path is not needed and not copied), else by its path.
FileBody file_body(const FoundEntry& file, std::uintmax_t offset, std::uintmax_t length) {
    if (file.open_file) return FileBody{{}, offset, length, file.open_file};
    return FileBody{file.path, offset, length, nullptr};
}

}  // namespace

// The folder part is cut off first, so the dot in "v1.2/readme" is not taken for an extension.
// Only the last extension counts: "photo.JPG" is image/jpeg, while "a.tar.gz" is looked up as
// "gz", which the table lacks, and gets the general binary type.
std::string content_type_for(std::string_view file_name) {
    const auto slash = file_name.find_last_of("/\\");
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const auto extension = ascii_lower(file_name.substr(dot + 1));
    for (const auto& entry : CONTENT_TYPES) {
        if (entry.extension == extension) return std::string(entry.type);
    }
    return "application/octet-stream";
}

// Judges the name alone, ignoring case, so "Server.KEY" counts too. Neither send_file overload
// asks this; a caller that publishes files has to do it before sending.
bool is_secret_file_name(std::string_view file_name) {
    const auto slash = file_name.find_last_of("/\\");
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    const auto name = ascii_lower(file_name);
    return name.ends_with(".ini") || name.ends_with(".pem") || name.ends_with(".key");
}

// Decides whether a type may be shown in the browser even if its source is unknown. SVG is an
// image type but can carry scripts, so it has to be ruled out before the general "image/" test.
bool is_inert_media_type(std::string_view content_type) {
    if (content_type.starts_with("image/svg")) return false;
    return content_type.starts_with("image/") || content_type.starts_with("audio/") ||
           content_type.starts_with("video/");
}

// The names of days and months are spelled out because HTTP dates are English, whereas strftime
// follows the locale. gmtime_r writes into the caller's buffer and so can run in several threads.
// 784111777 becomes "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(long long seconds_since_epoch) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto time = static_cast<std::time_t>(seconds_since_epoch);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[parts.tm_wday],
                  parts.tm_mday, MONTHS[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return text;
}

std::optional<long long> parse_http_date(std::string_view text) {
    static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // IMF-fixdate only ("Sun, 06 Nov 1994 08:49:37 GMT"), which is what browsers send back.
    text = trim(text);
    // The fixed length makes the offsets used below valid: day at 5, month at 8, year at 12, and
    // the time fields at 17, 20 and 23.
    if (text.size() != 29 || text.substr(25) != " GMT") return std::nullopt;
    std::tm parts{};
    // Returns -1 unless the whole field is a number, so one check for negative values below covers
    // malformed fields.
    const auto number = [&](std::size_t offset, std::size_t length) -> int {
        int value = 0;
        const auto [end, error] = std::from_chars(text.data() + offset, text.data() + offset + length, value);
        if (error != std::errc{} || end != text.data() + offset + length) return -1;
        return value;
    };
    parts.tm_mday = number(5, 2);
    parts.tm_year = number(12, 4) - 1900;
    parts.tm_hour = number(17, 2);
    parts.tm_min = number(20, 2);
    parts.tm_sec = number(23, 2);
    parts.tm_mon = -1;
    for (int month = 0; month < 12; ++month) {
        if (text.substr(8, 3) == MONTHS[month]) parts.tm_mon = month;
    }
    // Years before 1900 are refused along with unreadable fields. The weekday is not compared with
    // the date.
    if (parts.tm_mday < 1 || parts.tm_mon < 0 || parts.tm_year < 0 || parts.tm_hour < 0 || parts.tm_min < 0 ||
        parts.tm_sec < 0) {
        return std::nullopt;
    }
    // Reads the fields as UTC, where mktime would apply the server's time zone. Fields beyond
    // their range carry over: second 60 becomes the start of the next minute.
    return static_cast<long long>(timegm(&parts));
}

// Builds a header with an ASCII name for any client and, when the name has other characters, the
// exact one in `filename*`. A name of two Chinese characters plus ".pdf" gives filename="__.pdf"
// followed by its percent-encoded UTF-8 form.
std::string attachment_disposition(std::string_view file_name) {
    std::string fallback;
    bool ascii = true;
    for (std::size_t i = 0; i < file_name.size(); ++i) {
        const auto c = static_cast<unsigned char>(file_name[i]);
        if (c >= 0x80) {
            ascii = false;
            // One replacement per UTF-8 sequence: skip its continuation bytes.
            while (i + 1 < file_name.size() && is_continuation_byte(file_name[i + 1]))
                ++i;
            fallback += '_';
        } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            fallback += '_';
        } else {
            fallback += static_cast<char>(c);
        }
    }
    std::string value = "attachment; filename=\"" + fallback + "\"";
    if (!ascii) {
        value += "; filename*=UTF-8''";
        percent_encode_into(value, file_name, RFC5987_ATTRIBUTE_PLAIN);
    }
    return value;
}

Response send_file(const Request& request, const std::filesystem::path& path, Disposition disposition) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is sent as that file. Folders,
    // devices and paths that cannot be examined are all answered as missing.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return text_response("文件不存在", 404);
    }
    FoundEntry file;
    file.path = path;
    file.kind = EntryKind::regular_file;
    file.size = static_cast<std::uintmax_t>(info.st_size);
    file.device = static_cast<std::uint64_t>(info.st_dev);
    file.inode = static_cast<std::uint64_t>(info.st_ino);
    file.modified_seconds = info.st_mtim.tv_sec;
    file.modified_nanoseconds = info.st_mtim.tv_nsec;
    // No open handle is set in the entry, so the body refers to the file by its path.
    return send_file(request, file, disposition);
}

Response send_file(const Request& request, const FoundEntry& file, Disposition disposition) {
    if (file.kind != EntryKind::regular_file) return text_response("文件不存在", 404);
    const auto& path = file.path;
    const auto size = file.size;
    const long long modified = file.modified_seconds;
    const auto name = path_to_utf8(path.filename());
    // This pointer must live as long as the two references below, which look into the object it
    // holds; the cache may drop its own copy at any moment.
    const auto validators = validator_cache().of(file, name);
    const std::string& etag = validators->etag;
    const std::string& last_modified = validators->last_modified;

    Response response;
    // Room for the five headers below plus Content-Disposition and Content-Range.
    response.headers.reserve(7);
    response.headers.emplace_back("Content-Type", validators->content_type);
    response.headers.emplace_back("Last-Modified", last_modified);
    response.headers.emplace_back("ETag", etag);
    response.headers.emplace_back("Accept-Ranges", "bytes");
    // Teachers replace pages during a lesson: browsers keep their copy but ask each time,
    // which costs a 304 when nothing changed.
    response.headers.emplace_back("Cache-Control", "no-cache");
    if (disposition == Disposition::attachment) {
        response.set_header("Content-Disposition", attachment_disposition(name));
    }

    // If-None-Match wins over If-Modified-Since.
    if (const auto none_match = request.header("If-None-Match")) {
        // A header that is present but does not match leads on to a full or partial reply, without
        // the date being consulted. The 304 carries the validators already added above.
        if (none_match_hits(*none_match, etag)) {
            response.status = 304;
            return response;
        }
    } else if (const auto since_text = request.header("If-Modified-Since")) {
        const auto since = parse_http_date(*since_text);
        // The comparison is in whole seconds, as HTTP dates have no fractions. A date that cannot
        // be parsed is ignored, and the file is sent.
        if (since && modified <= *since) {
            response.status = 304;
            return response;
        }
    }

    ByteRange range;
    auto outcome = RangeOutcome::whole_file;
    if (const auto range_header = request.header("Range")) {
        outcome = parse_range(*range_header, size, range);
        // A client resuming a download names the version it already has part of. If that is no
        // longer the current one, the whole file is sent, since joining pieces of two versions
        // would corrupt the copy. This also turns an unsatisfiable range into a normal reply. The
        // texts must match exactly, so a weak tag does not count.
        if (const auto if_range = request.header("If-Range")) {
            const auto validator = trim(*if_range);
            const bool current = validator == etag || validator == last_modified;
            if (!current) outcome = RangeOutcome::whole_file;
        }
    }
    switch (outcome) {
        case RangeOutcome::unsatisfiable:
            response.status = 416;
            // States the real size, from which the client can form a valid range.
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            response.set_header("Content-Type", "text/html; charset=utf-8");
            response.body = "请求的范围无效";
            return response;
        case RangeOutcome::partial:
            response.status = 206;
            // The header counts both ends in, hence the -1: first 200 and length 100 of a
            // 1000-byte file read "bytes 200-299/1000".
            response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.first + range.length - 1) + "/" +
                                                     std::to_string(size));
            response.file = file_body(file, range.first, range.length);
            return response;
        case RangeOutcome::whole_file:
            break;
    }
    // Also reached when a Range header was unreadable, held several ranges or was overruled by
    // If-Range.
    response.status = 200;
    response.file = file_body(file, 0, size);
    return response;
}

}  // namespace tavrin::server
