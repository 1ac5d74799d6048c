// Office Open XML packages (.docx, .xlsx, .pptx): a zip archive whose members are XML parts
// tied together by relationship files. Members are inflated chunk by chunk straight into a
// streaming XML parser, so that a reader that has what it needs stops early and a huge or
// hostile member is never held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct zip;

namespace tavrin::ai {

// Inflated bytes read from one member before it counts as a zip bomb, and from one package.
inline constexpr std::uint64_t MAX_MEMBER_BYTES = 64ull * 1024 * 1024;
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 256ull * 1024 * 1024;
// Parts parsed from one package: far above any real workbook's sheet count, it bounds the
// work a file listing millions of tiny sheets could cause.
inline constexpr int MAX_PARTS_READ = 10'000;

// The vocabularies the readers look at; prefixes vary between writers, namespaces do not.
enum class XmlNamespace {
    other,
    word,
    sheet,
    presentation,
    drawing,
    relationships,
    package_relationships,
    markup_compatibility,
};

struct XmlName {
    XmlNamespace space = XmlNamespace::other;
    std::string_view local;

    bool is(XmlNamespace wanted_space, std::string_view wanted_local) const {
        return space == wanted_space && local == wanted_local;
    }
};

// The attributes of one start tag, as expat hands them over (name, value, ..., null).
class XmlAttributes {
  public:
    explicit XmlAttributes(const char** pairs) : pairs_(pairs) {}
    // The value of the attribute, or empty. Unprefixed attributes have XmlNamespace::other.
    std::string_view get(XmlNamespace space, std::string_view local) const;

  private:
    const char** pairs_;
};

// Receives the events of one XML part. Content inside mc:Fallback is never delivered: the
// alternative that mc:Choice carries is read instead.
class XmlHandler {
  public:
    virtual ~XmlHandler() = default;
    virtual void start(const XmlName& name, const XmlAttributes& attributes) = 0;
    virtual void end(const XmlName& name) = 0;
    virtual void text(std::string_view) {}

    // Ends the parse early and without failure: the handler has all it needs.
    void finish() { finished_ = true; }
    bool finished() const { return finished_; }

  private:
    bool finished_ = false;
};

struct Relationship {
    std::string id;
    std::string type;
    std::string part;  // member name of the target, resolved against the source part
};

// The relationships of one part, looked up by id or by type.
class Relationships {
  public:
    void add(Relationship relationship);
    // The relationship with the id, or nullptr.
    const Relationship* by_id(std::string_view id) const;
    // The first relationship whose type ends with `type_suffix` ("/styles"), or nullptr.
    const Relationship* of_type(std::string_view type_suffix) const;

  private:
    std::vector<Relationship> relationships_;
    std::unordered_map<std::string, std::size_t> by_id_;
};

class ZipPackage {
  public:
    // Raises DocumentReadError when the file is no readable zip archive.
    explicit ZipPackage(const std::filesystem::path& path);
    ~ZipPackage();
    ZipPackage(const ZipPackage&) = delete;
    ZipPackage& operator=(const ZipPackage&) = delete;

    bool contains(std::string_view member) const;

    // Streams the member through the handler until the part ends or the handler finishes.
    // Raises DocumentReadError for a missing member, a read or XML failure, a document type
    // declaration (entities are never expanded), a member past the byte limits, or more than
    // MAX_PARTS_READ parts read from one package.
    void parse_xml(std::string_view member, XmlHandler& handler);

    // The relationships of `part` ("" for the package itself); empty when it has none.
    Relationships relationships(std::string_view part);

    // The main part of the document ("word/document.xml" and the like): the target of the
    // package's officeDocument relationship, else `usual_name`.
    std::string main_part(std::string_view usual_name);

  private:
    zip* archive_ = nullptr;
    std::uint64_t inflated_bytes_ = 0;
    int parts_read_ = 0;
};

}  // namespace tavrin::ai
