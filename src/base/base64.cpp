/*
 * Converts between bytes and Base64 text in memory. The encoder and the strict decoder hand slices
 * of whole groups to OpenSSL, whose block functions take int lengths, and gather the results in
 * one string. The strict decoder checks length and padding itself; the lenient one works character
 * by character without OpenSSL and skips what it does not know.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <cstdint>

namespace tavrin {

// Keeps what `out` already holds. Padding is added whenever the length is not a multiple of 3, so
// a caller that splits its data must do so at multiples of 3, in pieces whose length fits an int.
void base64_append(std::string& out, std::string_view bytes) {
    if (bytes.empty()) return;
    const std::size_t start = out.size();
    const std::size_t encoded = 4 * ((bytes.size() + 2) / 3);
    // Each started group of 3 bytes gives 4 characters: 5 bytes give 4 * (7 / 3) = 8. The extra
    // byte takes the NUL that EVP_EncodeBlock writes, and the second resize cuts it off.
    out.resize(start + encoded + 1);
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(start + static_cast<std::size_t>(written));
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // EVP_EncodeBlock takes an int length: encode in slices that keep the padding at the end.
    constexpr std::size_t SLICE = 3 * 1024 * 1024;
    // The extra byte leaves room for the last slice's NUL without a reallocation.
    out.reserve(4 * ((bytes.size() + 2) / 3) + 1);
    for (std::size_t position = 0; position < bytes.size(); position += SLICE) {
        base64_append(out, bytes.substr(position, SLICE));
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        compact += c;
    }
    // Tested without the white space, so wrapped text passes. Missing padding is refused: "TWE="
    // gives "Ma", "TWE" gives nothing.
    if (compact.size() % 4 != 0) return std::nullopt;
    if (compact.empty()) return std::string();
    std::size_t padding = 0;
    if (compact.back() == '=') ++padding;
    if (compact.size() >= 2 && compact[compact.size() - 2] == '=') ++padding;
    // Refuses a '=' before the trailing ones counted: "T===" has its first at 1, below 4 - 2.
    // Without any '=' find returns npos, which is never smaller.
    if (compact.find('=') < compact.size() - padding) return std::nullopt;
    std::string out;
    constexpr std::size_t SLICE = 4 * 1024 * 1024;
    for (std::size_t position = 0; position < compact.size(); position += SLICE) {
        const auto slice = std::string_view(compact).substr(position, SLICE);
        const std::size_t start = out.size();
        out.resize(start + slice.size() / 4 * 3);
        const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                            reinterpret_cast<const unsigned char*>(slice.data()),
                                            static_cast<int>(slice.size()));
        if (written < 0) return std::nullopt;
        out.resize(start + static_cast<std::size_t>(written));
    }
    // EVP_DecodeBlock counts padding as zero bytes, so "TQ==" yields three bytes, two of which go
    // here.
    out.resize(out.size() - padding);
    return out;
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t accumulator = 0;
    int quad_position = 0;
    int pads = 0;
    bool complete = false;
    for (const char c : text) {
        if (c == '=') {
            // A '=' counts only after two characters of a group, and characters plus pads must
            // reach four: "TQ==" ends at 2 + 2. Whatever follows is ignored.
            if (quad_position >= 2 && quad_position + ++pads >= 4) {
                complete = true;
                break;
            }
            continue;
        }
        const int value = value_of(c);
        if (value < 0) continue;
        pads = 0;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        if (++quad_position == 4) {
            out += static_cast<char>((accumulator >> 16) & 0xFF);
            out += static_cast<char>((accumulator >> 8) & 0xFF);
            out += static_cast<char>(accumulator & 0xFF);
            accumulator = 0;
            quad_position = 0;
        }
    }
    // Two characters carry 12 bits and three carry 18, so the lowest 4 or 2 are dropped. "TWE="
    // leaves 79236, which gives 77 and 97, "Ma".
    if (complete) {
        if (quad_position == 2) {
            out += static_cast<char>((accumulator >> 4) & 0xFF);
        } else if (quad_position == 3) {
            out += static_cast<char>((accumulator >> 10) & 0xFF);
            out += static_cast<char>((accumulator >> 2) & 0xFF);
        }
        return out;
    }
    // Text that ends inside a group without full padding gives nothing, not a partial result.
    if (quad_position != 0) return std::nullopt;
    return out;
}

}  // namespace tavrin
