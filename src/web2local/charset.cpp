#include "web2local/charset.h"

#include <iconv.h>
#include <uchardet.h>

#include <cerrno>

#include "app/utf8.h"
#include "web2local/text_util.h"

namespace tavrin::web2local {
namespace {

// Names browsers and servers use that iconv spells differently or that stand for a larger set.
std::string iconv_name(std::string_view charset) {
    std::string name = ascii_lower(strip(charset));
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\''))
        name = name.substr(1, name.size() - 2);
    if (name == "utf8") return "UTF-8";
    if (name == "latin-1" || name == "latin1") return "ISO-8859-1";
    return name;
}

enum class Undecodable { fail, replace };

std::optional<std::string> decode(std::string_view bytes, std::string_view charset, Undecodable mode) {
    const std::string name = iconv_name(charset);
    if (name == "utf-8") {
        if (is_valid_utf8(bytes)) return std::string(bytes);
        if (mode == Undecodable::fail) return std::nullopt;
        return replace_invalid_utf8(bytes);
    }
    iconv_t converter = iconv_open("UTF-8", name.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string output;
    output.reserve(bytes.size() * 2 + 16);
    char buffer[16384];
    char* input = const_cast<char*>(bytes.data());
    std::size_t input_left = bytes.size();
    bool ok = true;
    while (input_left > 0) {
        char* out = buffer;
        std::size_t out_left = sizeof buffer;
        const std::size_t result = iconv(converter, &input, &input_left, &out, &out_left);
        output.append(buffer, out - buffer);
        if (result != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // An invalid or cut-off sequence.
        if (mode == Undecodable::fail) {
            ok = false;
            break;
        }
        output += "\xEF\xBF\xBD";
        ++input;
        --input_left;
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(converter);
    if (!ok) return std::nullopt;
    return output;
}

}  // namespace

std::optional<std::string> decode_strict(std::string_view bytes, std::string_view charset) {
    return decode(bytes, charset, Undecodable::fail);
}

std::string decode_lenient(std::string_view bytes, std::string_view charset) {
    if (auto text = decode(bytes, charset, Undecodable::replace)) return *text;
    return replace_invalid_utf8(bytes);
}

std::string detect_encoding(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return "UTF-8";
    uchardet_t detector = uchardet_new();
    std::string name;
    if (uchardet_handle_data(detector, bytes.data(), bytes.size()) == 0) {
        uchardet_data_end(detector);
        if (const char* charset = uchardet_get_charset(detector); charset != nullptr) name = charset;
    }
    uchardet_delete(detector);
    return name;
}

std::string content_type_charset(std::string_view content_type) {
    const std::string lowered = ascii_lower(content_type);
    std::size_t position = 0;
    while ((position = lowered.find("charset", position)) != std::string::npos) {
        std::size_t cursor = position + 7;
        while (cursor < lowered.size() && lowered[cursor] == ' ') ++cursor;
        if (cursor < lowered.size() && lowered[cursor] == '=') {
            ++cursor;
            const auto end = lowered.find(';', cursor);
            std::string value(strip(
                content_type.substr(cursor, end == std::string::npos ? std::string::npos : end - cursor)));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
                value = value.substr(1, value.size() - 2);
            return value;
        }
        position = cursor;
    }
    return {};
}

std::string repair_utf8_read_as_latin1(const std::string& text) {
    // Look for a character U+0080..U+00BF (UTF-8: C2 80..C2 BF) among the first 1000.
    const std::string_view head = character_prefix(text, 1000);
    bool suspicious = false;
    for (std::size_t index = 0; index + 1 < head.size(); ++index) {
        if (static_cast<unsigned char>(head[index]) == 0xC2 &&
            (static_cast<unsigned char>(head[index + 1]) & 0xC0) == 0x80) {
            suspicious = true;
            break;
        }
    }
    if (!suspicious) return text;
    // Back to Latin-1 bytes: fails when a character lies beyond U+00FF.
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x80) {
            bytes += static_cast<char>(byte);
        } else if ((byte == 0xC2 || byte == 0xC3) && index + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[index + 1]);
            bytes += static_cast<char>(((byte & 0x03) << 6) | (next & 0x3F));
            ++index;
        } else {
            return text;
        }
    }
    if (!is_valid_utf8(bytes)) return text;
    const std::string_view start = character_prefix(bytes, 100);
    if (start.find("DOCTYPE") != std::string_view::npos ||
        ascii_lower(start).find("<html") != std::string::npos) {
        return bytes;
    }
    return text;
}

}  // namespace tavrin::web2local
