// What the document readers share: the bounds every reader keeps, the failure they raise, and
// a text collector that counts characters so that a reader can stop once more than the returned
// amount has been gathered.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace tavrin::ai {

// Characters (code points, not bytes) of extracted text handed to the model.
inline constexpr std::size_t MAX_DOCUMENT_CHARACTERS = 1'000'000;
inline constexpr int MAX_PDF_PAGES = 200;
inline constexpr int MAX_PRESENTATION_SLIDES = 200;
inline constexpr unsigned MAX_SHEET_ROWS = 2000;

// A reader that cannot open or read its file raises this; the caller turns it into the
// "读取失败" placeholder of the document's kind.
class DocumentReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Raises DocumentReadError unless the path names an existing regular file (not a folder).
void require_regular_file(const std::filesystem::path& path);

// Number of UTF-8 characters in `text`: the one count of the project, also used here.
using tavrin::count_characters;

// Text gathered by a reader, with a running count of its characters.
class TextCollector {
  public:
    void append(std::string_view text) {
        text_.append(text);
        characters_ += count_characters(text);
    }
    void append(char c) {
        text_.push_back(c);
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters_;
    }
    // True once more text could no longer change the result after the final cut.
    bool full() const { return characters_ >= MAX_DOCUMENT_CHARACTERS; }
    std::size_t characters() const { return characters_; }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
    std::size_t characters_ = 0;
};

}  // namespace tavrin::ai
