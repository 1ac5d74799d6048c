#include "ai/document_plain_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "ai/document_reader.h"
#include "app/paths.h"
#include "base/utf8.h"

namespace tavrin::ai {
namespace {

constexpr std::size_t CHUNK_SIZE = 64 * 1024;

// Gathers decoded UTF-8 text, turning CR LF and CR into LF, and stops before the first
// character past MAX_DOCUMENT_CHARACTERS. Works byte by byte, so pieces may end anywhere.
class LineEndNormalizer {
  public:
    // False once the text is complete and later input would be cut off anyway.
    bool feed(std::string_view piece) {
        for (const char c : piece) {
            if (after_cr_ && c == '\n') {
                after_cr_ = false;
                continue;
            }
            after_cr_ = false;
            const bool starts_character = !is_continuation_byte(c);
            if (starts_character) {
                if (characters_ == MAX_DOCUMENT_CHARACTERS) return false;
                ++characters_;
            }
            if (c == '\r') {
                text_.push_back('\n');
                after_cr_ = true;
            } else {
                text_.push_back(c);
            }
        }
        return true;
    }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
    std::size_t characters_ = 0;
    bool after_cr_ = false;
};

std::size_t read_chunk(std::ifstream& in, char* buffer, std::size_t size) {
    in.read(buffer, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount());
}

// Bytes at the end of `bytes` that begin a UTF-8 sequence the next chunk completes.
std::size_t incomplete_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        if (is_continuation_byte(bytes[bytes.size() - back])) continue;
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// Whether the whole stream is valid UTF-8, checked chunk by chunk so that a large file is
// never held in memory.
bool stream_is_valid_utf8(std::ifstream& in) {
    std::string buffer(CHUNK_SIZE + 4, '\0');
    std::size_t carried = 0;
    while (true) {
        const std::size_t got = read_chunk(in, buffer.data() + carried, CHUNK_SIZE);
        const std::size_t available = carried + got;
        const bool last = got < CHUNK_SIZE;
        const std::string_view bytes(buffer.data(), available);
        const std::size_t tail = last ? 0 : incomplete_tail(bytes);
        if (!is_valid_utf8(bytes.substr(0, available - tail))) return false;
        if (last) return true;
        std::memmove(buffer.data(), buffer.data() + available - tail, tail);
        carried = tail;
    }
}

std::string decode_utf8(std::ifstream& in) {
    LineEndNormalizer normalizer;
    std::string buffer(CHUNK_SIZE, '\0');
    bool first = true;
    while (true) {
        const std::size_t got = read_chunk(in, buffer.data(), CHUNK_SIZE);
        std::string_view piece(buffer.data(), got);
        if (first && piece.starts_with("\xEF\xBB\xBF")) piece.remove_prefix(3);
        first = false;
        if (!normalizer.feed(piece) || got < CHUNK_SIZE) break;
    }
    return normalizer.take();
}

class IconvHandle {
  public:
    IconvHandle(const char* to, const char* from) : handle_(iconv_open(to, from)) {
        if (handle_ == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error(std::string("iconv cannot convert from ") + from);
        }
    }
    ~IconvHandle() { iconv_close(handle_); }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    iconv_t get() const { return handle_; }

  private:
    iconv_t handle_;
};

// Decodes GB18030 chunk by chunk. A byte that starts no valid sequence is dropped and decoding
// goes on with the next byte; an unfinished sequence at the very end is dropped too.
std::string decode_gb18030(std::ifstream& in) {
    const IconvHandle converter("UTF-8", "GB18030");
    LineEndNormalizer normalizer;
    std::string input(CHUNK_SIZE + 8, '\0');
    std::string output(CHUNK_SIZE * 4, '\0');
    std::size_t carried = 0;
    while (true) {
        const std::size_t got = read_chunk(in, input.data() + carried, CHUNK_SIZE);
        const bool last = got < CHUNK_SIZE;
        char* in_pointer = input.data();
        std::size_t in_left = carried + got;
        while (in_left > 0) {
            char* out_pointer = output.data();
            std::size_t out_left = output.size();
            const std::size_t result = iconv(converter.get(), &in_pointer, &in_left, &out_pointer, &out_left);
            const int error = errno;
            if (!normalizer.feed(std::string_view(output.data(), output.size() - out_left))) {
                return normalizer.take();
            }
            if (result != static_cast<std::size_t>(-1)) break;
            if (error == E2BIG) continue;
            if (error == EINVAL && !last) break;  // finished by the next chunk
            // EILSEQ, or a sequence cut off by the end of the file: drop one byte.
            ++in_pointer;
            --in_left;
        }
        if (last) break;
        std::memmove(input.data(), in_pointer, in_left);
        carried = in_left;
    }
    return normalizer.take();
}

std::ifstream open_for_reading(const std::filesystem::path& path) {
    const std::string name = path_to_utf8(path.filename());
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw std::runtime_error("cannot open " + name + ": Is a directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + name + ": " + std::strerror(errno));
    return in;
}

}  // namespace

std::string read_plain_text(const std::filesystem::path& path) {
    std::ifstream in = open_for_reading(path);
    const bool utf8 = stream_is_valid_utf8(in);
    in.clear();
    in.seekg(0);
    if (!in) throw std::runtime_error("cannot read " + path_to_utf8(path.filename()));
    return utf8 ? decode_utf8(in) : decode_gb18030(in);
}

}  // namespace tavrin::ai
