#include "web2local/charset.h"

#include <iconv.h>
#include <uchardet.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/utf8.h"
#include "web2local/pattern.h"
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

namespace {

// The labels browsers treat as another, larger character set (WHATWG Encoding): a page that
// says Latin-1 is read as windows-1252, one that says GB2312 or GBK as GB18030.
std::string browser_charset(std::string_view label) {
    std::string name = ascii_lower(strip(label));
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\''))
        name = name.substr(1, name.size() - 2);
    if (name.empty()) return {};
    if (name == "utf8" || name == "utf-8" || name == "unicode-1-1-utf-8") return "UTF-8";
    if (name == "iso-8859-1" || name == "latin1" || name == "latin-1" || name == "l1" || name == "ascii" ||
        name == "us-ascii" || name == "iso8859-1" || name == "cp1252" || name == "windows-1252")
        return "WINDOWS-1252";
    if (name == "gb2312" || name == "gbk" || name == "x-gbk" || name == "gb18030" || name == "chinese")
        return "GB18030";
    // A page cannot declare UTF-16 in its own bytes; browsers read such a declaration as UTF-8.
    if (name == "utf-16" || name == "utf-16le" || name == "utf-16be") return "UTF-8";
    // Only names iconv knows are taken; an unknown label counts as no declaration.
    iconv_t probe = iconv_open("UTF-8", name.c_str());
    if (probe == reinterpret_cast<iconv_t>(-1)) return {};
    iconv_close(probe);
    return name;
}

std::string bom_charset(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return "UTF-8";
    if (bytes.starts_with("\xFF\xFE")) return "UTF-16LE";
    if (bytes.starts_with("\xFE\xFF")) return "UTF-16BE";
    return {};
}

std::size_t bom_length(std::string_view charset) {
    if (charset == "UTF-8") return 3;
    if (charset == "UTF-16LE" || charset == "UTF-16BE") return 2;
    return 0;
}

// The value after "charset" and "=" in `text` from `position`, without quotes.
std::string charset_value_after(std::string_view text, std::size_t position) {
    std::size_t cursor = position + 7;
    while (cursor < text.size() && (text[cursor] == ' ' || text[cursor] == '\t')) ++cursor;
    if (cursor >= text.size() || text[cursor] != '=') return {};
    ++cursor;
    while (cursor < text.size() && (text[cursor] == ' ' || text[cursor] == '"' || text[cursor] == '\''))
        ++cursor;
    std::size_t end = cursor;
    while (end < text.size() && std::string_view(" \t\r\n\"';>/").find(text[end]) == std::string_view::npos)
        ++end;
    return std::string(text.substr(cursor, end - cursor));
}

std::string stylesheet_charset_rule(std::string_view bytes) {
    // Only the exact form @charset "name"; at the very start counts, as in CSS.
    if (!bytes.starts_with("@charset \"")) return {};
    const auto end = bytes.find("\";", 10);
    if (end == std::string_view::npos || end > 60) return {};
    return std::string(bytes.substr(10, end - 10));
}

}  // namespace

std::string declared_page_charset(std::string_view bytes) {
    const std::string head = ascii_lower(bytes.substr(0, std::min<std::size_t>(bytes.size(), 1024)));
    std::size_t position = 0;
    while ((position = head.find("<meta", position)) != std::string::npos) {
        const auto end = head.find('>', position);
        const std::string_view tag = std::string_view(head).substr(
            position, end == std::string::npos ? std::string::npos : end - position);
        position += 5;
        const auto charset = tag.find("charset");
        if (charset == std::string_view::npos) continue;
        // <meta charset="x">, or http-equiv="content-type" content="text/html; charset=x".
        std::string value = charset_value_after(tag, charset);
        if (value.empty()) continue;
        if (std::string name = browser_charset(value); !name.empty()) return name;
    }
    return {};
}

namespace {

// The character set a browser reads the bytes in, and the length of the byte-order mark.
std::pair<std::string, std::size_t> choose_charset(std::string_view bytes, std::string_view header_charset,
                                                   TextKind kind, std::string_view referrer_charset) {
    std::string charset = bom_charset(bytes);
    const std::size_t skipped = bom_length(charset);
    if (charset.empty()) charset = browser_charset(header_charset);
    if (charset.empty() && kind == TextKind::page) charset = declared_page_charset(bytes);
    if (charset.empty() && kind == TextKind::stylesheet)
        charset = browser_charset(stylesheet_charset_rule(bytes));
    // A stylesheet or script in valid UTF-8 is UTF-8 whatever its page says: reading it in the
    // page's legacy character set would garble it for no page that works online.
    if (charset.empty() && kind != TextKind::page && is_valid_utf8(bytes)) charset = "UTF-8";
    if (charset.empty() && kind != TextKind::page) charset = browser_charset(referrer_charset);
    if (charset.empty()) {
        const std::string detected = detect_encoding(bytes);
        charset = detected.empty() ? std::string("WINDOWS-1252") : browser_charset(detected);
        if (charset.empty()) charset = "WINDOWS-1252";
    }
    return {charset, skipped};
}

}  // namespace

DecodedText decode_text(std::string_view bytes, std::string_view header_charset, TextKind kind,
                        std::string_view referrer_charset) {
    auto [charset, skipped] = choose_charset(bytes, header_charset, kind, referrer_charset);
    const std::string_view body = bytes.substr(skipped);
    DecodedText decoded{decode_lenient(body, charset), charset};
    // A UTF-8 byte-order mark inside a text that a header declared otherwise is dropped too.
    if (decoded.text.starts_with("\xEF\xBB\xBF")) decoded.text.erase(0, 3);
    return decoded;
}

DecodedText decode_text(std::string&& bytes, std::string_view header_charset, TextKind kind,
                        std::string_view referrer_charset) {
    auto [charset, skipped] = choose_charset(bytes, header_charset, kind, referrer_charset);
    if (charset != "UTF-8" || !is_valid_utf8(std::string_view(bytes).substr(skipped)))
        return decode_text(std::string_view(bytes), header_charset, kind, referrer_charset);
    // Already UTF-8: the bytes become the text without a second copy of a large page.
    DecodedText decoded{std::move(bytes), charset};
    if (decoded.text.starts_with("\xEF\xBB\xBF")) decoded.text.erase(0, 3);
    return decoded;
}

std::string declare_utf8_page(std::string html) {
    static const Pattern meta(R"(<meta\b[^>]*>)", PATTERN_CASELESS);
    bool declared = false;
    try {
        html = meta.replace_all(html, [&](const PatternMatch& match) {
            std::string tag(match.group(html, 0));
            const std::string lowered = ascii_lower(tag);
            const auto charset = lowered.find("charset");
            if (charset == std::string::npos) return tag;
            // The charset attribute, or the content of an http-equiv Content-Type; a word
            // "charset" inside some other attribute's text stays.
            const bool attribute = charset > 0 && std::string_view(" \t\r\n").find(lowered[charset - 1]) !=
                                                      std::string_view::npos;
            if (!attribute && lowered.find("http-equiv") == std::string::npos) return tag;
            std::size_t cursor = charset + 7;
            while (cursor < tag.size() && (tag[cursor] == ' ' || tag[cursor] == '\t')) ++cursor;
            if (cursor >= tag.size() || tag[cursor] != '=') return tag;
            ++cursor;
            while (cursor < tag.size() && (tag[cursor] == ' ' || tag[cursor] == '"' || tag[cursor] == '\''))
                ++cursor;
            std::size_t end = cursor;
            while (end < tag.size() &&
                   std::string_view(" \t\r\n\"';>/").find(tag[end]) == std::string_view::npos)
                ++end;
            declared = true;
            return tag.substr(0, cursor) + "utf-8" + tag.substr(end);
        });
    } catch (const PatternLimitError&) {
    }
    if (declared) return html;
    // Right after the head's start tag, so that it lies within the first bytes a browser reads.
    static const Pattern head(R"(<head\b[^>]*>)", PATTERN_CASELESS);
    PatternMatch match;
    try {
        if (head.search(html, 0, match)) {
            html.insert(match.end(), "\n<meta charset=\"utf-8\">");
            return html;
        }
    } catch (const PatternLimitError&) {
    }
    return "<meta charset=\"utf-8\">\n" + html;
}

std::string declare_utf8_stylesheet(std::string css) {
    if (!stylesheet_charset_rule(css).empty()) {
        const auto end = css.find("\";");
        css.replace(0, end + 2, "@charset \"UTF-8\";");
    }
    return css;
}

}  // namespace tavrin::web2local
