// Word documents: the paragraphs of word/document.xml.
#include "ai/document_office.h"
#include "ai/document_package.h"
#include "ai/document_reader.h"

namespace tavrin::ai {
namespace {

// Gathers the text of one outermost paragraph in `paragraph_` and hands it to the collector when
// that paragraph ends. A paragraph nested in another one adds to the same buffer.
class ParagraphHandler : public XmlHandler {
  public:
    explicit ParagraphHandler(TextCollector& out) : out_(out) {}

    void start(const XmlName& name, const XmlAttributes&) override {
        // Once a text box begins, every element inside it is counted, whatever its namespace, so
        // that end() finds the matching close. For txbxContent > p > r the depth goes to 3 and
        // returns to 0 at the end of txbxContent.
        if (skipped_depth_ > 0 || name.is(XmlNamespace::word, "txbxContent")) {
            ++skipped_depth_;
            return;
        }
        if (name.space != XmlNamespace::word) return;
        if (name.local == "p") {
            if (paragraph_depth_++ == 0) paragraph_.clear();
        } else if (name.local == "r") {
            ++run_depth_;
        } else if (run_depth_ > 0 && paragraph_depth_ > 0) {
            if (name.local == "t") {
                in_text_ = true;
            } else if (name.local == "tab" || name.local == "ptab") {
                paragraph_ += '\t';
            } else if (name.local == "br" || name.local == "cr") {
                paragraph_ += '\n';
            } else if (name.local == "noBreakHyphen") {
                paragraph_ += '-';
            }
        }
    }

    void end(const XmlName& name) override {
        if (skipped_depth_ > 0) {
            --skipped_depth_;
            return;
        }
        if (name.space != XmlNamespace::word) return;
        if (name.local == "t") {
            in_text_ = false;
        } else if (name.local == "r") {
            --run_depth_;
        } else if (name.local == "p" && --paragraph_depth_ == 0) {
            end_paragraph();
        }
    }

    void text(std::string_view text) override {
        if (in_text_ && skipped_depth_ == 0) paragraph_ += text;
    }

  private:
    void end_paragraph() {
        // Empty paragraphs leave no blank line: "A", "", "B" gives "A\nB".
        if (paragraph_.empty()) return;
        // The line break goes before each paragraph but the first, so the text does not end with
        // one.
        if (wrote_paragraph_) out_.append('\n');
        out_.append(paragraph_);
        wrote_paragraph_ = true;
        if (out_.full()) finish();
    }

    TextCollector& out_;
    std::string paragraph_;
    int skipped_depth_ = 0;
    int paragraph_depth_ = 0;
    int run_depth_ = 0;
    bool in_text_ = false;
    bool wrote_paragraph_ = false;
};

}  // namespace

std::string read_docx_text(const std::filesystem::path& path) {
    ZipPackage package(path);
    TextCollector out;
    ParagraphHandler handler(out);
    package.parse_xml(package.main_part("word/document.xml"), handler);
    return out.take();
}

}  // namespace tavrin::ai
