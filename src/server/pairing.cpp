/*
 * Pairs devices with the server through a short code that runs out. pair checks a typed code and,
 * when it matches, hands out a random token, stores just the token's SHA-256 digest and replaces
 * the code; is_paired later hashes a presented token and looks for that digest. The digests are
 * loaded at construction and the whole list is written back on each change. Codes, failure counts
 * and digests share one mutex, and methods ending in _locked expect the caller to hold it.
 */
#include "server/pairing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/console.h"
#include "app/file_util.h"
#include "app/json_input.h"
#include "app/paths.h"
#include "base/hex.h"

namespace tavrin::server {

namespace {

// No 0/O or 1/I/L, so that a code read off a projector is typed right.
constexpr std::string_view CODE_ALPHABET = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
// Six places of 31 characters make about 887 million codes.
constexpr std::size_t CODE_LENGTH = 6;

std::string random_code() {
    std::string code;
    while (code.size() < CODE_LENGTH) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("随机数生成失败");
        // Only bytes below the largest multiple of the alphabet's size, so every letter is
        // equally likely.
        const auto limit = 256 - 256 % CODE_ALPHABET.size();
        // 256 % 31 is 8, so the limit is 248 and bytes 248 to 255 are drawn again. Byte 40 gives
        // index 9, the letter B.
        if (byte >= limit) continue;
        code += CODE_ALPHABET[byte % CODE_ALPHABET.size()];
    }
    return code;
}

// Lets a code be typed in lower case or in groups: "ab3-k7m" and "AB3 K7M" both become "AB3K7M".
std::string normalized_code(std::string_view text) {
    std::string code;
    for (const char c : text) {
        if (c == ' ' || c == '-') continue;
        code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return code;
}

// Compares without leaking where the first difference is.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Differences are gathered over the full length, with no early exit, to keep the time
    // independent of where they lie.
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 计算失败");
    }
    return hex_text(digest, length);
}

std::string random_token_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
        throw std::runtime_error("随机数生成失败");
    return hex_text(buffer.data(), buffer.size());
}

PairingStore::PairingStore(std::filesystem::path file) : file_(std::move(file)) {
    const auto text = read_file_text(file_);
    // No text means no paired devices, without a warning.
    if (!text) return;
    const auto stored = parse_json_input(*text);
    if (!stored.is_object() || !stored.contains("devices") || !stored["devices"].is_array()) {
        console_line("[WARN] 已配对设备文件无法读取，按没有已配对设备处理: " + path_to_utf8(file_));
        return;
    }
    for (const auto& device : stored["devices"]) {
        // An entry without a text digest is skipped, and the next save leaves it out of the file.
        if (device.is_object() && device.contains("token_sha256") && device["token_sha256"].is_string()) {
            digests_.push_back(device["token_sha256"].get<std::string>());
        }
    }
}

// Makes sure code_ holds a code that has not run out; an empty code_ counts as none. A new code
// starts with a fresh failure count. The listener runs while mutex_ is held, so a slow one holds
// up the store's other callers.
void PairingStore::ensure_code_locked() {
    if (!code_.empty() && Clock::now() < code_expires_) return;
    code_ = random_code();
    code_expires_ = Clock::now() + CODE_LIFETIME;
    code_failures_ = 0;
    if (listener_) listener_(code_);
}

std::string PairingStore::current_code() {
    std::lock_guard lock(mutex_);
    ensure_code_locked();
    return code_;
}

long PairingStore::seconds_left() {
    std::lock_guard lock(mutex_);
    ensure_code_locked();
    // Fractions are cut off: 59.9 seconds left reads 59.
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(code_expires_ - Clock::now()).count());
}

PairingStore::Attempt PairingStore::pair(std::string_view code, const std::string& client_address) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto& failures = failures_by_client_[client_address];
    // Failures older than the window stop counting, so a blocked client gets free again as they
    // age. Refused attempts are not recorded and do not prolong the block.
    std::erase_if(failures, [&](Clock::time_point when) { return now - when > ATTEMPT_WINDOW; });
    if (failures.size() >= static_cast<std::size_t>(ATTEMPTS_PER_CLIENT))
        return {Outcome::too_many_attempts, {}};

    // A code that ran out is replaced at once, so that a console shows the new one.
    ensure_code_locked();
    // Counts wrong codes from all clients together, so guessing from many addresses is stopped
    // too. Even the right code is then refused until this one runs out and is replaced.
    if (code_failures_ >= ATTEMPTS_PER_CODE) return {Outcome::too_many_attempts, {}};
    if (!same_text(normalized_code(code), code_)) {
        failures.push_back(now);
        ++code_failures_;
        return {Outcome::wrong_code, {}};
    }
    // The plain token exists only in this call's result; it cannot be recovered from the stored
    // digest.
    auto token = random_token_hex(32);
    digests_.push_back(sha256_hex(token));
    if (!save_locked()) {
        // Memory must match the file, so the digest goes again. The code stays valid and can be
        // tried once more.
        digests_.pop_back();
        return {Outcome::not_saved, {}};
    }
    // The code is used up: a pairing address that is opened again pairs nothing.
    code_.clear();
    // The cleared code counts as missing, so a new one is made and announced although the old one
    // had time left.
    ensure_code_locked();
    return {Outcome::paired, std::move(token)};
}

bool PairingStore::is_paired(std::string_view token) {
    if (token.empty()) return false;
    // Hashed before the lock is taken, which keeps the locked stretch short.
    const auto digest = sha256_hex(token);
    std::lock_guard lock(mutex_);
    return std::any_of(digests_.begin(), digests_.end(),
                       [&](const std::string& stored) { return same_text(stored, digest); });
}

std::size_t PairingStore::paired_count() {
    std::lock_guard lock(mutex_);
    return digests_.size();
}

bool PairingStore::revoke_all() {
    std::lock_guard lock(mutex_);
    const auto kept = std::move(digests_);
    digests_.clear();
    if (!save_locked()) {
        // The old list comes back when the empty one could not be saved, so a failed call leaves
        // the devices paired both here and in the file.
        digests_ = kept;
        return false;
    }
    return true;
}

void PairingStore::on_new_code(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(mutex_);
    // A code that already exists is not reported; the first call comes with the next new code.
    listener_ = std::move(listener);
}

// Writes the full list in the layout the constructor reads. On false the caller has to undo its
// change to digests_.
bool PairingStore::save_locked() {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& digest : digests_) devices.push_back({{"token_sha256", digest}});
    const auto text = nlohmann::json{{"devices", devices}}.dump(2) + "\n";
    const auto error = write_file_atomically(file_, text, FileAccess::owner_only);
    if (!error.empty()) console_line("[ERROR] 无法保存已配对设备: " + error);
    return error.empty();
}

}  // namespace tavrin::server
