/*
 * Finds the parts of an Office zip package by following its relationship files, and streams a
 * member's XML to a handler. main_part looks up the package root's relationships to find where
 * reading starts, and relationships does the same for a given part; both end in parse_xml, which
 * inflates the member in chunks and feeds expat. The callbacks hand elements and text on to the
 * XmlHandler, skip compatibility fallbacks and stop the parse once the handler has finished or
 * failed. Counts of parts read and bytes inflated add up across the calls on one package. When the
 * zip or expat header is absent at build time, stubs replace the reader and opening a package
 * throws.
 */
#include "ai/document_package.h"

#include "ai/document_office.h"
#include "ai/document_reader.h"
#include "base/percent_coding.h"

namespace tavrin::ai {
namespace {

// The member name that `target` names when written in `source_part` ("" is the package root).
std::string resolve_part(std::string_view source_part, std::string_view target) {
    // From "ppt/slides/slide1.xml", the target "../media/a.png" is first joined to
    // "ppt/slides/../media/a.png" and then reduced to "ppt/media/a.png".
    std::string joined;
    if (target.starts_with('/')) {
        joined = target.substr(1);
    } else {
        const auto slash = source_part.rfind('/');
        // The folder keeps its slash. A source without one, such as the package root, leaves the
        // target relative to the root.
        if (slash != std::string_view::npos) joined = std::string(source_part.substr(0, slash + 1));
        joined += target;
    }
    std::vector<std::string> segments;
    std::size_t begin = 0;
    // The bound is inclusive, so a joined name that is empty or ends in a slash yields one last
    // empty segment, which is dropped below.
    while (begin <= joined.size()) {
        auto end = joined.find('/', begin);
        if (end == std::string::npos) end = joined.size();
        const std::string segment = joined.substr(begin, end - begin);
        if (segment == "..") {
            // A ".." with nothing left to remove is ignored, so the result stays inside the
            // package root.
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            // Decoding after the split keeps an encoded slash within its own segment instead of
            // creating a new one.
            segments.push_back(percent_decode(segment));
        }
        begin = end + 1;
    }
    std::string part;
    for (const std::string& segment : segments) {
        if (!part.empty()) part += '/';
        part += segment;
    }
    return part;
}

// "word/document.xml" gives "word/_rels/document.xml.rels", and the package root "" gives
// "_rels/.rels".
std::string relationships_member(std::string_view part) {
    const auto slash = part.rfind('/');
    if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
    return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// Collects the relationships of one part with their targets already resolved to member names. It
// holds a view of the source part's name, which must outlive the parse.
class RelationshipsHandler : public XmlHandler {
  public:
    RelationshipsHandler(std::string_view source_part) : source_part_(source_part) {}

    void start(const XmlName& name, const XmlAttributes& attributes) override {
        if (!name.is(XmlNamespace::package_relationships, "Relationship")) return;
        // An external target is an address outside the archive, so resolving it to a member name
        // would be meaningless.
        if (attributes.get(XmlNamespace::other, "TargetMode") == "External") return;
        // These attributes carry no prefix and so have no namespace, which split_name reports as
        // "other". The values are copied because expat's strings last only for the callback.
        relationships.add({std::string(attributes.get(XmlNamespace::other, "Id")),
                           std::string(attributes.get(XmlNamespace::other, "Type")),
                           resolve_part(source_part_, attributes.get(XmlNamespace::other, "Target"))});
    }
    void end(const XmlName&) override {}

    Relationships relationships;

  private:
    std::string_view source_part_;
};

}  // namespace

Relationships ZipPackage::relationships(std::string_view part) {
    const std::string member = relationships_member(part);
    // A part without relationships has no such member. That is a normal case and gives an empty
    // result, whereas parse_xml would throw.
    if (!contains(member)) return {};
    RelationshipsHandler handler(part);
    parse_xml(member, handler);
    // A member of a local object is not moved implicitly on return, so without the move the whole
    // list would be copied.
    return std::move(handler.relationships);
}

std::string ZipPackage::main_part(std::string_view usual_name) {
    const auto package = relationships("");
    // Matching the end of the type accepts both the transitional and the strict spelling of the
    // relationship.
    const Relationship* main = package.of_type("/officeDocument");
    if (main != nullptr && contains(main->part)) return main->part;
    // Reached when the root relationships are absent or name a member that does not exist. The
    // usual name is not checked here, so a missing one surfaces when it is parsed.
    return std::string(usual_name);
}

void Relationships::add(Relationship relationship) {
    // The index is the size before the push, which is the new entry's position, and the id must be
    // read before the entry is moved away.
    by_id_.emplace(relationship.id, relationships_.size());
    relationships_.push_back(std::move(relationship));
}

// The pointer refers into the stored list: it lasts no longer than this object, and a later add
// may invalidate it.
const Relationship* Relationships::by_id(std::string_view id) const {
    const auto found = by_id_.find(std::string(id));
    return found == by_id_.end() ? nullptr : &relationships_[found->second];
}

// The first match in file order wins.
const Relationship* Relationships::of_type(std::string_view type_suffix) const {
    for (const Relationship& relationship : relationships_) {
        if (relationship.type.ends_with(type_suffix)) return &relationship;
    }
    return nullptr;
}

}  // namespace tavrin::ai

#if __has_include(<zip.h>) && __has_include(<expat.h>)

#include <expat.h>
#include <zip.h>

#include <exception>
#include <memory>

namespace tavrin::ai {
namespace {

constexpr char NAMESPACE_SEPARATOR = ' ';  // never part of a namespace name or a local name
constexpr std::size_t READ_CHUNK = 64 * 1024;

XmlNamespace classify_namespace(std::string_view uri) {
    struct Known {
        std::string_view uri;
        XmlNamespace space;
    };
    // Transitional and strict spellings of each vocabulary.
    static constexpr Known KNOWN[] = {
        {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", XmlNamespace::word},
        {"http://purl.oclc.org/ooxml/wordprocessingml/main", XmlNamespace::word},
        {"http://schemas.openxmlformats.org/spreadsheetml/2006/main", XmlNamespace::sheet},
        {"http://purl.oclc.org/ooxml/spreadsheetml/main", XmlNamespace::sheet},
        {"http://schemas.openxmlformats.org/presentationml/2006/main", XmlNamespace::presentation},
        {"http://purl.oclc.org/ooxml/presentationml/main", XmlNamespace::presentation},
        {"http://schemas.openxmlformats.org/drawingml/2006/main", XmlNamespace::drawing},
        {"http://purl.oclc.org/ooxml/drawingml/main", XmlNamespace::drawing},
        {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", XmlNamespace::relationships},
        {"http://purl.oclc.org/ooxml/officeDocument/relationships", XmlNamespace::relationships},
        {"http://schemas.openxmlformats.org/package/2006/relationships", XmlNamespace::package_relationships},
        {"http://schemas.openxmlformats.org/markup-compatibility/2006", XmlNamespace::markup_compatibility},
    };
    for (const Known& known : KNOWN) {
        if (known.uri == uri) return known.space;
    }
    // Unknown vocabularies and names without a namespace share this value.
    return XmlNamespace::other;
}

XmlName split_name(const char* expanded) {
    const std::string_view name(expanded);
    const auto separator = name.rfind(NAMESPACE_SEPARATOR);
    if (separator == std::string_view::npos) return {XmlNamespace::other, name};
    return {classify_namespace(name.substr(0, separator)), name.substr(separator + 1)};
}

// Per-parse state shared by the expat callbacks.
struct ParseState {
    XML_Parser parser = nullptr;
    XmlHandler* handler = nullptr;
    int fallback_depth = 0;  // > 0 while inside mc:Fallback
    // Set when the parse is refused for its content; empty means no refusal.
    std::string refusal;
    std::exception_ptr failure;
};

// XML_FALSE makes the stop final, so XML_Parse then returns an error status even when the stop was
// intended.
void stop(ParseState& state) { XML_StopParser(state.parser, XML_FALSE); }

// Runs a handler call; a throw must not cross expat's C frames, so it is kept and rethrown
// once XML_Parse has returned.
template <typename Call>
void guarded(void* data, Call call) {
    auto& state = *static_cast<ParseState*>(data);
    // Expat may still deliver a callback after a stop, such as the end of an empty element. It is
    // dropped here, so the first failure is kept and a finished handler is not called again.
    if (state.failure || state.handler->finished()) return;
    try {
        call(state);
    } catch (...) {
        state.failure = std::current_exception();
    }
    if (state.failure || state.handler->finished()) stop(state);
}

void XMLCALL on_start(void* data, const XML_Char* expanded, const XML_Char** attributes) {
    guarded(data, [&](ParseState& state) {
        const XmlName name = split_name(expanded);
        // Inside a fallback every start tag counts, so nested elements balance: Fallback makes 1,
        // a child 2, the child's end 1 and the Fallback's end 0.
        if (state.fallback_depth > 0 || name.is(XmlNamespace::markup_compatibility, "Fallback")) {
            ++state.fallback_depth;
            return;
        }
        state.handler->start(name, XmlAttributes(attributes));
    });
}

void XMLCALL on_end(void* data, const XML_Char* expanded) {
    guarded(data, [&](ParseState& state) {
        // The closing tag of the Fallback itself is swallowed here too, so the handler sees
        // neither half of it.
        if (state.fallback_depth > 0) {
            --state.fallback_depth;
            return;
        }
        state.handler->end(split_name(expanded));
    });
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    guarded(data, [&](ParseState& state) {
        if (state.fallback_depth > 0) return;
        // Expat may split one run of text over several calls, so a handler has to join the pieces.
        // The text is not null-terminated, hence the length.
        state.handler->text(std::string_view(text, static_cast<std::size_t>(length)));
    });
}

// Office parts never carry a document type declaration; refusing it rules out external
// entities and entity expansion attacks in one step.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto& state = *static_cast<ParseState*>(data);
    // Recorded rather than thrown, since this runs inside expat's C frames; parse_xml raises it
    // afterwards.
    state.refusal = "document type declarations are not allowed";
    stop(state);
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

std::string_view XmlAttributes::get(XmlNamespace space, std::string_view local) const {
    // Expat passes names and values alternately, ended by a null name. An absent attribute and an
    // empty one both read as empty.
    for (const char** pair = pairs_; pair[0] != nullptr; pair += 2) {
        const XmlName name = split_name(pair[0]);
        if (name.space == space && name.local == local) return pair[1];
    }
    return {};
}

ZipPackage::ZipPackage(const std::filesystem::path& path) {
    require_regular_file(path);
    int code = 0;
    archive_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (archive_ == nullptr) {
        zip_error_t zip_error;
        zip_error_init_with_code(&zip_error, code);
        // Copied into a string because zip_error_fini may free the text it came from.
        const std::string description = zip_error_strerror(&zip_error);
        zip_error_fini(&zip_error);
        throw DocumentReadError("cannot open the file as a zip archive: " + description);
    }
}

// Discarding closes the archive without writing anything back.
ZipPackage::~ZipPackage() { zip_discard(archive_); }

bool ZipPackage::contains(std::string_view member) const {
    // The same case-insensitive lookup as in parse_xml, so a member reported here is also found
    // there.
    return zip_name_locate(archive_, std::string(member).c_str(), ZIP_FL_NOCASE) >= 0;
}

void ZipPackage::parse_xml(std::string_view member, XmlHandler& handler) {
    const std::string name(member);
    const zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) throw DocumentReadError("the archive has no " + name);
    // Each call counts, including relationship members and repeated reads of one part.
    if (++parts_read_ > MAX_PARTS_READ) throw DocumentReadError("the archive has too many parts to read");
    const std::unique_ptr<zip_file_t, ZipFileClose> file(
        zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0));
    if (!file) throw DocumentReadError(name + ": " + zip_strerror(archive_));

    const std::unique_ptr<XML_ParserStruct, ParserFree> parser(
        XML_ParserCreateNS(nullptr, NAMESPACE_SEPARATOR));
    if (!parser) throw DocumentReadError("out of memory");
    ParseState state;
    state.parser = parser.get();
    state.handler = &handler;
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    std::uint64_t member_bytes = 0;
    std::string buffer(READ_CHUNK, '\0');
    while (!handler.finished()) {
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
        if (got < 0) throw DocumentReadError(name + ": " + zip_file_strerror(file.get()));
        member_bytes += static_cast<std::uint64_t>(got);
        // The per-member count restarts with each call while this one runs on for the whole
        // package. Both count bytes actually inflated, so a limit is noticed within one chunk of
        // being passed.
        inflated_bytes_ += static_cast<std::uint64_t>(got);
        if (member_bytes > MAX_MEMBER_BYTES) throw DocumentReadError(name + " inflates past 64 MiB");
        if (inflated_bytes_ > MAX_PACKAGE_BYTES) throw DocumentReadError("the archive inflates past 256 MiB");
        // An empty read marks the end and is still passed to expat as the final piece, which lets
        // it report a document that breaks off early.
        const bool last = got == 0;
        const auto status =
            XML_Parse(parser.get(), buffer.data(), static_cast<int>(got), last ? XML_TRUE : XML_FALSE);
        // The order of these checks matters: a handler's exception, a refusal and an early finish
        // all stop the parser and give an error status, so each must be recognised before the
        // status is taken for malformed XML.
        if (state.failure) std::rethrow_exception(state.failure);
        if (!state.refusal.empty()) throw DocumentReadError(name + ": " + state.refusal);
        // A handler that has what it needs ends the read here; the rest of the member is neither
        // inflated nor checked.
        if (handler.finished()) return;
        if (status != XML_STATUS_OK) {
            throw DocumentReadError(name + ": " + XML_ErrorString(XML_GetErrorCode(parser.get())) +
                                    " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())));
        }
        if (last) return;
    }
}

bool office_reader_available() { return true; }

}  // namespace tavrin::ai

#else

namespace tavrin::ai {

std::string_view XmlAttributes::get(XmlNamespace, std::string_view) const { return {}; }
// Since construction throws, no package object exists in such a build, and the other members are
// there to satisfy the linker.
ZipPackage::ZipPackage(const std::filesystem::path&) { throw DocumentReadError("no zip reader"); }
ZipPackage::~ZipPackage() = default;
bool ZipPackage::contains(std::string_view) const { return false; }
void ZipPackage::parse_xml(std::string_view, XmlHandler&) { throw DocumentReadError("no zip reader"); }
bool office_reader_available() { return false; }

}  // namespace tavrin::ai

#endif
