// Feeds arbitrary bytes to the streamed-answer parser in slices of a size taken from the first
// byte and checks that the slicing changes nothing: the same pieces, the same end, the same
// count of broken lines as when the whole body arrives at once, and never more text than bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ai/chat_stream.h"

namespace {

struct Reading {
    std::vector<std::string> pieces;
    bool done = false;
    std::size_t malformed = 0;
    bool has_error = false;
};

Reading read(std::string_view body, std::size_t slice, std::string_view content_type) {
    Reading reading;
    tavrin::ai::ChatStreamParser parser([&](std::string_view piece) {
        reading.pieces.emplace_back(piece);
        return true;
    });
    parser.set_content_type(content_type);
    for (std::size_t position = 0; position < body.size(); position += slice) {
        parser.feed(body.substr(position, slice));
    }
    parser.finish();
    reading.done = parser.done();
    reading.malformed = parser.malformed();
    reading.has_error = parser.provider_error().has_value();
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t slice = 1 + data[0] % 32;
    const std::string_view content_type = data[0] & 0x80 ? "" : "text/event-stream";
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto whole = read(body, body.size() + 1, content_type);
    const auto sliced = read(body, slice, content_type);
    if (whole.pieces != sliced.pieces || whole.done != sliced.done || whole.malformed != sliced.malformed ||
        whole.has_error != sliced.has_error) {
        std::abort();
    }
    std::size_t text = 0;
    for (const auto& piece : whole.pieces) text += piece.size();
    if (text > body.size()) std::abort();
    return 0;
}
