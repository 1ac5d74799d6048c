/*
 * Packs the uploads named by a task's records into a ZIP file through libzip. Records are read in
 * name order; each upload is looked up by its saved name, given a cleaned member name that is
 * unique in the archive, and queued. The archive is opened at the first usable upload and its
 * content is written on close, so the source files must stay in place until then. Records that
 * cannot be parsed, sample records and missing files are passed over without an error.
 */
#include "results/upload_archive.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "base/utf8.h"
#include "records/record_store.h"

namespace tavrin::results {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t MAX_NAME_BYTES = 120;

// Already compressed kinds are stored as they are: deflating them again costs time and gains
// nothing.
bool is_compressed_kind(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    // Lower-casing makes "PHOTO.JPG" match. A name without a dot or with an unlisted extension
    // keeps libzip's default compression.
    const auto extension = ascii_lower(name.substr(dot + 1));
    static const std::set<std::string, std::less<>> kinds = {"png", "jpg",  "jpeg", "gif",  "zip",
                                                             "rar", "docx", "xlsx", "pptx", "pdf"};
    return kinds.contains(extension);
}

// "name.ext" → "name (2).ext".
std::string numbered(std::string_view name, int number) {
    // Only the last dot counts: "a.tar.gz" becomes "a.tar (2).gz". With no dot, or just a leading
    // one, the whole name is the stem, so "notes" becomes "notes (2)".
    const auto dot = name.rfind('.');
    const auto stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    const auto extension = stem.size() == name.size() ? std::string_view() : name.substr(stem.size());
    return std::string(stem) + " (" + std::to_string(number) + ")" + std::string(extension);
}

// An id stored as the number 42 gives "42"; null gives an empty text, which archive_name_part
// turns into "_". The replace handler keeps dump() from throwing on invalid UTF-8.
std::string student_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An archive without members: the end-of-central-directory record alone.
void write_empty_archive(const fs::path& target) {
    // The bytes not listed are zero, which means no entries and no comment. Written by hand
    // because libzip does not leave a file behind for an archive without entries.
    static constexpr char EMPTY[22] = {'P', 'K', 5, 6};
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(EMPTY, sizeof EMPTY);
    if (!out) throw std::runtime_error("无法写入压缩包");
}

// Owns the libzip handle. If an exception leaves it open, the destructor discards the queued
// changes instead of writing a partial archive.
class Archive {
  public:
    explicit Archive(const fs::path& target) {
        int error = 0;
        archive_ = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!archive_) {
            zip_error_t details;
            zip_error_init_with_code(&details, error);
            const std::string text = zip_error_strerror(&details);
            zip_error_fini(&details);
            throw std::runtime_error("无法创建压缩包: " + text);
        }
    }
    ~Archive() {
        if (archive_) zip_discard(archive_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    void add(const fs::path& file, const std::string& member) {
        // Only registers the file, from offset 0 to its end; libzip reads the data during
        // zip_close.
        zip_source_t* source = zip_source_file(archive_, file.c_str(), 0, -1);
        if (!source) fail("无法读取上传文件");
        const auto index = zip_file_add(archive_, member.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive takes over the source only when adding succeeds; after a failure it is
            // still ours to free.
            zip_source_free(source);
            fail("无法加入压缩包");
        }
        if (is_compressed_kind(member))
            zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }

    void close() {
        if (zip_close(archive_) != 0) fail("无法写入压缩包");
        // A successful zip_close has freed the handle, so it is cleared to keep the destructor
        // from discarding it again. After a failure it stays set, for the error text and the
        // destructor.
        archive_ = nullptr;
    }

  private:
    [[noreturn]] void fail(const std::string& what) {
        throw std::runtime_error(what + ": " + zip_strerror(archive_));
    }
    zip_t* archive_ = nullptr;
};

}  // namespace

std::string archive_name_part(std::string_view text) {
    std::string clean;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because with a signed char the bytes of non-ASCII letters would be negative
        // and fall under the control-character test.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F ||
            std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
            clean += '_';
        } else {
            clean += static_cast<char>(c);
        }
    }
    clean = replace_invalid_utf8(clean);
    // "../hw 1?.txt" has become ".._hw 1_.txt" by now, and trimming leaves "_hw 1_.txt". Text made
    // only of dots and spaces ends up empty and is returned as "_".
    const auto first = clean.find_first_not_of(". ");
    const auto last = clean.find_last_not_of(". ");
    clean = first == std::string::npos ? std::string() : clean.substr(first, last - first + 1);
    clean.resize(first_bytes(clean, MAX_NAME_BYTES).size());
    return clean.empty() ? "_" : clean;
}

std::size_t write_upload_archive(const fs::path& data_folder, const fs::path& uploads_folder,
                                 const fs::path& target) {
    auto names = records::record_file_names(data_folder);
    std::sort(names.begin(), names.end());  // oldest first: names begin with their time
    std::error_code error;

    std::optional<Archive> archive;
    std::set<std::string> members;
    std::size_t count = 0;
    for (const auto& name : names) {
        const auto text = read_file_text(data_folder / path_from_utf8(name));
        if (!text) continue;
        const auto record = parse_ordered_json_input(*text);
        if (record.is_discarded() || !record.is_object() || records::is_sample_record(record)) continue;
        const auto uploads = records::record_uploads(record);
        if (uploads.empty()) continue;
        const auto student = record.find("student_id");
        const auto folder = archive_name_part(student == record.end() ? "" : student_text(*student));
        for (const auto& upload : uploads) {
            if (upload.saved_name.empty()) continue;
            const auto source = uploads_folder / path_from_utf8(upload.saved_name);
            // symlink_status does not follow links, so a link among the uploads is left out, as is
            // a file that no longer exists.
            if (!fs::is_regular_file(fs::symlink_status(source, error))) continue;
            std::string_view sent = upload.original_name.empty() ? upload.saved_name : upload.original_name;
            // Some browsers send the whole path of the file on the student's machine.
            if (const auto slash = sent.find_last_of("/\\"); slash != std::string_view::npos)
                sent.remove_prefix(slash + 1);
            const std::string name = archive_name_part(sent);
            std::string member = folder + "/" + name;
            // A student's records share one folder, so names can repeat across them: "42/a.pdf" is
            // followed by "42/a (2).pdf" and "42/a (3).pdf". Each try numbers the original name,
            // not the previous attempt.
            for (int number = 2; members.contains(member); ++number)
                member = folder + "/" + numbered(name, number);
            members.insert(member);
            if (!archive) archive.emplace(target);
            archive->add(source, member);
            ++count;
        }
    }
    if (archive) {
        // Closed explicitly because this is where the data is written and a failure can still be
        // thrown; leaving it to the destructor would discard everything.
        archive->close();
    } else {
        write_empty_archive(target);
    }
    return count;
}

}  // namespace tavrin::results
