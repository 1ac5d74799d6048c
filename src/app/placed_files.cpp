#include "app/placed_files.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/file_util.h"
#include "app/paths.h"
#include "base/hex.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

bool is_hash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Copies through a hidden file in the destination's folder and renames it into place, so an
// interrupted copy never leaves a half-written page where the teacher's file was.
void copy_keeping_time(const fs::path& source, const fs::path& destination) {
    fs::create_directories(destination.parent_path());
    const auto staging =
        destination.parent_path() / ("." + destination.filename().string() + "." + random_hex8() + ".tmp");
    try {
        fs::copy_file(source, staging, fs::copy_options::overwrite_existing);
        std::error_code error;
        const auto time = fs::last_write_time(source, error);
        if (!error) fs::last_write_time(staging, time, error);
        fs::rename(staging, destination);
    } catch (...) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        throw;
    }
}

}  // namespace

std::string file_sha256(const fs::path& path) {
    std::ifstream input(path, std::ios::binary);
    if (!input) throw std::runtime_error("无法读取文件: " + path_to_utf8(path));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 不可用");
    }
    std::vector<char> buffer(64 * 1024);
    while (input) {
        input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = input.gcount();
        if (count > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(count));
    }
    if (input.bad()) throw std::runtime_error("无法读取文件: " + path_to_utf8(path));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &size);
    return hex_text(digest.data(), size);
}

PlacedFiles::PlacedFiles(fs::path folder) : folder_(std::move(folder)) {
    const auto text = read_file_text(folder_ / path_from_utf8(PLACED_FILES_RECORD));
    if (!text) return;
    size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const std::string_view line(text->data() + start, end - start);
        start = end + 1;
        // Lines that are not "<hash> <path>" (comments, damage) are skipped: the files they
        // named count as never placed, which keeps them rather than replacing them.
        if (line.size() < 66 || line[64] != ' ' || !is_hash(line.substr(0, 64))) continue;
        hashes_[std::string(line.substr(65))] = std::string(line.substr(0, 64));
    }
}

std::optional<std::string> PlacedFiles::hash_of(const std::string& relative) const {
    const auto found = hashes_.find(relative);
    if (found == hashes_.end()) return std::nullopt;
    return found->second;
}

void PlacedFiles::record(const std::string& relative, const std::string& hash) {
    auto& slot = hashes_[relative];
    if (slot == hash) return;
    slot = hash;
    changed_ = true;
}

void PlacedFiles::save() const {
    if (!changed_) return;
    std::string text = "# Shipped files as placed here: SHA-256 and path. Kept by Tavrin; do not edit.\n";
    for (const auto& [relative, hash] : hashes_) text += hash + " " + relative + "\n";
    const auto failure = write_file_atomically(folder_ / path_from_utf8(PLACED_FILES_RECORD), text);
    if (!failure.empty()) throw std::runtime_error(failure);
}

Placement place_shipped_file(const fs::path& source, const fs::path& folder, const std::string& relative,
                             PlacedFiles& placed, WhenDeleted when_deleted) {
    const auto destination = folder / path_from_utf8(relative);
    const auto source_hash = file_sha256(source);
    const auto recorded = placed.hash_of(relative);
    std::error_code error;
    if (!fs::exists(destination, error)) {
        if (recorded && when_deleted == WhenDeleted::stays_deleted) return Placement::kept_deleted;
        copy_keeping_time(source, destination);
        placed.record(relative, source_hash);
        return Placement::copied;
    }
    if (!fs::is_regular_file(destination, error)) return Placement::kept_changed;
    const auto current_hash = file_sha256(destination);
    if (current_hash == source_hash) {
        // Also adopts a file that matches the shipped one but was placed before the record
        // existed, so that the next newer version reaches it.
        placed.record(relative, source_hash);
        return Placement::unchanged;
    }
    if (recorded && *recorded == current_hash) {
        copy_keeping_time(source, destination);
        placed.record(relative, source_hash);
        return Placement::updated;
    }
    return Placement::kept_changed;
}

bool is_sample_record_or_upload(std::string_view relative) {
    const std::string prefix = std::string(COURSEWARE_DIR_NAME) + "/";
    if (relative.substr(0, prefix.size()) != prefix) return false;
    relative.remove_prefix(prefix.size());
    // Every folder component (the file name itself does not count).
    size_t start = 0;
    for (auto slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', start)) {
        const auto component = relative.substr(start, slash - start);
        if (component == "data" || component == "uploads") return true;
        start = slash + 1;
    }
    return false;
}

}  // namespace tavrin
