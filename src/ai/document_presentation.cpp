// PowerPoint presentations: the shapes' texts of the slides, in the order of the slide list.
#include "ai/document_office.h"
#include "ai/document_package.h"
#include "ai/document_reader.h"

namespace tavrin::ai {
namespace {

// The relationship ids of the slide list, in presentation order.
class SlideListHandler : public XmlHandler {
  public:
    void start(const XmlName& name, const XmlAttributes& attributes) override {
        if (!name.is(XmlNamespace::presentation, "sldId")) return;
        // Expat's attribute strings live only as long as the callback, so the id is copied. A
        // sldId without the attribute adds an empty id.
        slide_ids.emplace_back(attributes.get(XmlNamespace::relationships, "id"));
        // The list grows by one id at a time, so equality is enough to catch the limit; later
        // slides are not read.
        if (slide_ids.size() == static_cast<std::size_t>(MAX_PRESENTATION_SLIDES)) finish();
    }
    void end(const XmlName&) override {}

    std::vector<std::string> slide_ids;
};

// Shapes (p:sp, grouped ones included) and their text bodies; tables and pictures carry none.
class ShapeTextHandler : public XmlHandler {
  public:
    explicit ShapeTextHandler(TextCollector& out) : out_(out) {}

    void start(const XmlName& name, const XmlAttributes&) override {
        if (name.is(XmlNamespace::presentation, "sp")) {
            in_shape_ = true;
            shape_text_.clear();
            paragraphs_ = 0;
        } else if (in_shape_ && name.is(XmlNamespace::presentation, "txBody")) {
            in_body_ = true;
        } else if (in_body_ && name.space == XmlNamespace::drawing) {
            if (name.local == "p") {
                // The line feed goes before each paragraph but the first, so "a" and "b" are
                // joined by one line feed with none at the end. An empty paragraph still counts
                // and leaves an empty line.
                if (paragraphs_++ > 0) shape_text_ += '\n';
            } else if (name.local == "t") {
                in_text_ = true;
            } else if (name.local == "br") {
                shape_text_ += '\n';
            }
        }
    }

    void end(const XmlName& name) override {
        if (name.is(XmlNamespace::drawing, "t")) {
            in_text_ = false;
        } else if (name.is(XmlNamespace::presentation, "txBody")) {
            in_body_ = false;
        } else if (name.is(XmlNamespace::presentation, "sp")) {
            in_shape_ = false;
            if (shape_text_.empty()) return;
            out_.append(shape_text_);
            out_.append('\n');
            // The limit is tested only after a whole shape, so the collected text can run past it;
            // extract_document_text cuts the excess.
            if (out_.full()) finish();
        }
    }

    void text(std::string_view text) override {
        // Expat may deliver one run in several pieces, hence the appending. Whitespace between
        // elements arrives with in_text_ false and is dropped.
        if (in_text_) shape_text_ += text;
    }

  private:
    TextCollector& out_;
    std::string shape_text_;
    int paragraphs_ = 0;
    bool in_shape_ = false;
    bool in_body_ = false;
    bool in_text_ = false;
};

}  // namespace

std::string read_pptx_text(const std::filesystem::path& path) {
    ZipPackage package(path);
    const std::string presentation = package.main_part("ppt/presentation.xml");
    SlideListHandler slide_list;
    package.parse_xml(presentation, slide_list);
    const auto relationships = package.relationships(presentation);

    TextCollector out;
    for (const std::string& id : slide_list.slide_ids) {
        const Relationship* slide = relationships.by_id(id);
        if (slide == nullptr) throw DocumentReadError("the slide list names a missing slide " + id);
        // Each slide needs its own handler, since finished_ is never reset once set.
        ShapeTextHandler handler(out);
        package.parse_xml(slide->part, handler);
        // finish() only ends the parse of one slide; this check ends the walk over the rest.
        if (out.full()) break;
    }
    return out.take();
}

}  // namespace tavrin::ai
