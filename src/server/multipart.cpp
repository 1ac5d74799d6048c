/*
 * Splits a multipart body into form fields and uploaded files while it arrives in chunks of any
 * size. feed appends a chunk to a pending buffer and runs a state machine over it: preamble, then
 * delimiter, headers and body for each part, until the closing delimiter leads to the epilogue. A
 * state that lacks bytes returns and resumes with the next chunk. Text collects in memory, file
 * bytes go to disk, and a finished part moves to fields_ or files_. After the last chunk finish
 * must be called, since only it notices a body that was cut short.
 */
#include "server/multipart.h"

#include <cstdio>
#include <fstream>

#include "app/paths.h"
#include "base/percent_coding.h"
#include "base/utf8.h"

namespace tavrin::server {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Parameters of a header value such as `form-data; name="a"; filename="b.txt"`.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value) {
    // For the value above: the search starts at the first ';', so "form-data" is skipped; then
    // come name = a and filename = b.txt. Names are lowercased, values keep their case.
    std::vector<std::pair<std::string, std::string>> parameters;
    std::size_t position = value.find(';');
    while (position != std::string_view::npos && position < value.size()) {
        ++position;
        while (position < value.size() && (value[position] == ' ' || value[position] == '\t')) ++position;
        const auto equals = value.find('=', position);
        // Text without a further '=' cannot be a parameter, so reading ends with what was found so
        // far.
        if (equals == std::string_view::npos) break;
        const auto name = ascii_lower(trim(value.substr(position, equals - position)));
        position = equals + 1;
        std::string parameter_value;
        if (position < value.size() && value[position] == '"') {
            ++position;
            // Semicolons and blanks inside the quotes belong to the value, as in filename="a;
            // b.txt". A missing closing quote lets the value run to the end of the text.
            while (position < value.size() && value[position] != '"') {
                // Browsers send backslashes of Windows paths unescaped; only \" is an escape.
                if (value[position] == '\\' && position + 1 < value.size() && value[position + 1] == '"') ++position;
                parameter_value += value[position++];
            }
            // The search starts at the closing quote, so anything between it and the next ';' is
            // dropped.
            position = value.find(';', position);
        } else {
            // Without a further ';' end is npos; substr then takes the rest, and the outer loop
            // stops.
            const auto end = value.find(';', position);
            parameter_value = std::string(trim(value.substr(position, end - position)));
            position = end;
        }
        parameters.emplace_back(name, std::move(parameter_value));
    }
    return parameters;
}

// RFC 5987 value: charset'language'percent-encoded.
std::optional<std::string> extended_value(std::string_view text) {
    // In UTF-8'en'a%20b.txt the value starts after the second quote mark and decodes to "a b.txt".
    // The charset and language are not looked at. Fewer than two quote marks give nothing.
    const auto first = text.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    return percent_decode(text.substr(second + 1));
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const auto semicolon = content_type.find(';');
    // The media type is compared without regard to case, and blanks before the ';' do not matter.
    if (ascii_lower(trim(content_type.substr(0, semicolon))) != "multipart/form-data") return std::nullopt;
    for (const auto& [name, value] : header_parameters(content_type)) {
        // An empty boundary or one above 200 bytes is passed over as if it were absent. The parser
        // keeps a delimiter's length of bytes back between chunks, so this also bounds that
        // remainder.
        if (name == "boundary" && !value.empty() && value.size() <= 200) return value;
    }
    return std::nullopt;
}

struct MultipartParser::State {
    enum class Phase { preamble, after_delimiter, headers, body, epilogue, failed } phase = Phase::preamble;
    std::string delimiter;  // "\r\n--" + boundary
    std::filesystem::path upload_dir;
    MultipartLimits limits;
    // Bytes received but not yet consumed. Each phase erases what it has used, so the next one
    // starts reading at index 0.
    std::string pending;
    // Parts begun so far, counted before their headers are read; the number also names the
    // temporary file.
    std::size_t parts = 0;
    // Set when the closing delimiter is seen; finish relies on it.
    bool finished = false;
    // The part being read.
    bool is_file = false;
    std::string name;
    std::string filename;
    std::string content_type;
    std::string value;
    std::ofstream file;
    std::filesystem::path file_path;
    std::uintmax_t file_size = 0;
};

MultipartParser::MultipartParser(std::string boundary, std::filesystem::path upload_dir, MultipartLimits limits)
    : state_(std::make_unique<State>()) {
    state_->delimiter = "\r\n--" + boundary;
    state_->upload_dir = std::move(upload_dir);
    state_->limits = limits;
    // The first delimiter may start the body without a preceding line break.
    state_->pending = "\r\n";
}

MultipartParser::~MultipartParser() = default;

bool MultipartParser::feed(std::string_view chunk) {
    auto& s = *state_;
    using Phase = State::Phase;
    // A failure is final and keeps its first message. Bytes after the closing delimiter are
    // accepted and dropped.
    if (s.phase == Phase::failed) return false;
    if (s.phase == Phase::epilogue) return true;
    s.pending.append(chunk);
    // Returns false so that a caller can write "return fail(...)". It closes a half-written file
    // but does not delete it; that is left to the owner of the folder.
    const auto fail = [this, &s](std::string message) {
        s.phase = Phase::failed;
        if (s.file.is_open()) s.file.close();
        error_ = std::move(message);
        return false;
    };
    // Takes the next stretch of the current part's body, which may come in many pieces. The size
    // limit applies to a text field's total over all pieces, checked before the piece is added;
    // file parts have no size limit here.
    const auto emit = [&](std::string_view bytes) -> bool {
        if (s.is_file) {
            s.file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!s.file) return fail("无法写入上传文件");
            s.file_size += bytes.size();
        } else {
            if (s.value.size() + bytes.size() > s.limits.max_field_size) return fail("表单字段过大: " + s.name);
            s.value.append(bytes);
        }
        return true;
    };
    // A break below leaves just the switch, so the next phase runs on the bytes already there. One
    // chunk can thus complete several parts.
    while (true) {
        switch (s.phase) {
            case Phase::preamble: {
                const auto found = s.pending.find(s.delimiter);
                if (found == std::string::npos) {
                    // Keep only what could still be the start of a delimiter.
                    if (s.pending.size() > s.delimiter.size()) s.pending.erase(0, s.pending.size() - s.delimiter.size());
                    return true;
                }
                s.pending.erase(0, found + s.delimiter.size());
                s.phase = Phase::after_delimiter;
                break;
            }
            case Phase::after_delimiter: {
                // Two bytes are needed to tell the closing "--" from a line break.
                if (s.pending.size() < 2) return true;
                if (s.pending.compare(0, 2, "--") == 0) {
                    s.phase = Phase::epilogue;
                    s.finished = true;
                    s.pending.clear();
                    return true;
                }
                // Transport padding (spaces, tabs) may stand before the line break.
                std::size_t skip = 0;
                while (skip < s.pending.size() && (s.pending[skip] == ' ' || s.pending[skip] == '\t')) ++skip;
                // The line break is not complete yet. Waiting ends once the padding passes 1024
                // bytes, so endless blanks cannot pile up in memory.
                if (skip + 2 > s.pending.size()) {
                    if (skip > 1024) return fail("分隔行格式错误");
                    return true;
                }
                if (s.pending.compare(skip, 2, "\r\n") != 0) return fail("分隔行格式错误");
                s.pending.erase(0, skip + 2);
                // With the default limit the 1000th part is accepted and the 1001st fails.
                if (++s.parts > s.limits.max_parts) return fail("表单部分过多");
                s.phase = Phase::headers;
                break;
            }
            case Phase::headers: {
                std::size_t end = std::string::npos;
                std::size_t header_length = 0;
                // The delimiter line's own break is already consumed, so a blank line right here
                // means no headers, and a search for the double line break would run into the
                // body. Such a part still fails below for want of a Content-Disposition.
                if (s.pending.compare(0, 2, "\r\n") == 0) {
                    end = 0;  // a part without headers
                    header_length = 2;
                } else {
                    end = s.pending.find("\r\n\r\n");
                    header_length = end + 4;
                }
                // Checked before the end is used: the buffer may grow while the headers are
                // incomplete, but not past the limit.
                if (end == std::string::npos) {
                    if (s.pending.size() > s.limits.max_part_header_size) return fail("表单部分头过大");
                    return true;
                }
                if (end > s.limits.max_part_header_size) return fail("表单部分头过大");
                const std::string headers = s.pending.substr(0, end);
                s.pending.erase(0, header_length);
                // State is shared by all parts, so whatever the previous part left must go before
                // these headers are read.
                s.is_file = false;
                s.name.clear();
                s.filename.clear();
                s.content_type.clear();
                s.value.clear();
                s.file_size = 0;
                bool has_disposition = false;
                std::size_t line_start = 0;
                while (line_start <= headers.size()) {
                    auto line_end = headers.find("\r\n", line_start);
                    if (line_end == std::string::npos) line_end = headers.size();
                    const std::string_view line(headers.data() + line_start, line_end - line_start);
                    const auto colon = line.find(':');
                    // A line without a colon is ignored, not treated as an error.
                    if (colon != std::string_view::npos) {
                        const auto header_name = ascii_lower(trim(line.substr(0, colon)));
                        const auto header_value = trim(line.substr(colon + 1));
                        if (header_name == "content-disposition") {
                            has_disposition = true;
                            std::optional<std::string> extended;
                            for (const auto& [parameter, parameter_value] : header_parameters(header_value)) {
                                if (parameter == "name") s.name = parameter_value;
                                if (parameter == "filename") {
                                    // The mere presence of filename makes the part a file, even
                                    // when it is empty, as browsers send it for a file input left
                                    // blank.
                                    s.is_file = true;
                                    s.filename = parameter_value;
                                }
                                if (parameter == "filename*") extended = extended_value(parameter_value);
                            }
                            // Applied after the loop so that filename* wins over a plain filename
                            // in either order. If it could not be split, the plain one stands.
                            if (extended) {
                                s.is_file = true;
                                s.filename = *extended;
                            }
                        } else if (header_name == "content-type") {
                            s.content_type = std::string(header_value);
                        }
                    }
                    line_start = line_end + 2;
                }
                if (!has_disposition) return fail("表单部分缺少 Content-Disposition");
                if (s.is_file) {
                    // The name on disk comes from the counter, such as "part-3"; the client's file
                    // name is kept as data and does not enter the path.
                    s.file_path = s.upload_dir / ("part-" + std::to_string(s.parts));
                    s.file.open(s.file_path, std::ios::binary | std::ios::trunc);
                    if (!s.file) return fail("无法创建上传文件");
                }
                s.phase = Phase::body;
                break;
            }
            case Phase::body: {
                const auto found = s.pending.find(s.delimiter);
                if (found == std::string::npos) {
                    // A delimiter may be cut by the chunk's end, so its length minus one is held
                    // back. With boundary "abc" the delimiter has 7 bytes: of 10 pending bytes 4
                    // are passed on and 6 wait.
                    const auto keep = s.delimiter.size() - 1;
                    if (s.pending.size() > keep) {
                        const auto ready = s.pending.size() - keep;
                        if (!emit(std::string_view(s.pending).substr(0, ready))) return false;
                        s.pending.erase(0, ready);
                    }
                    return true;
                }
                // The delimiter includes the line break before it, so that break is not part of
                // the content. An empty body gives an empty piece, and the part is still recorded.
                if (!emit(std::string_view(s.pending).substr(0, found))) return false;
                s.pending.erase(0, found + s.delimiter.size());
                if (s.is_file) {
                    s.file.close();
                    files_.push_back(UploadedFile{s.name, s.filename, s.content_type, s.file_path, s.file_size});
                } else {
                    fields_.push_back(FormField{s.name, std::move(s.value)});
                    s.value.clear();
                }
                s.phase = Phase::after_delimiter;
                break;
            }
            case Phase::epilogue:
                s.pending.clear();
                return true;
            case Phase::failed:
                return false;
        }
    }
}

// Returns false after an earlier failure without replacing its message. Parts completed before a
// failure stay in fields_ and files_, so the result has to be checked before they are taken.
bool MultipartParser::finish() {
    if (state_->phase == State::Phase::failed) return false;
    if (!state_->finished) {
        state_->phase = State::Phase::failed;
        if (state_->file.is_open()) state_->file.close();
        error_ = "表单数据不完整";
        return false;
    }
    return true;
}

}  // namespace tavrin::server
