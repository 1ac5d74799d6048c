// Pairing turns a device on the class network into one of the teacher's. The window (or
// tavrin-server --pair) shows a short code; a device that opens the pairing address and
// confirms the code receives a random token in a cookie. Only the tokens' SHA-256 digests are
// kept on disk, so the file gives nobody a usable token. Paired devices stay paired across
// restarts until the teacher revokes them all.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::server {

// The cookie that carries a paired device's token.
inline constexpr std::string_view PAIRING_COOKIE = "tavrin_teacher";

class PairingStore {
  public:
    using Clock = std::chrono::steady_clock;

    // Codes stay valid this long and for one pairing only.
    static constexpr std::chrono::minutes CODE_LIFETIME{10};
    // Wrong codes from one client address within ATTEMPT_WINDOW before it must wait. Only that
    // device is locked out: the code stays valid for the teacher's device.
    static constexpr int ATTEMPTS_PER_CLIENT = 5;
    static constexpr std::chrono::minutes ATTEMPT_WINDOW{10};
    // Wrong codes in all that one code takes before pairing pauses until the code expires. With
    // 31^6 possible codes, every guess made within the limits succeeds less than once in a
    // million, however many devices share them; a class would need a hundred devices each
    // spending its own limit to reach it.
    static constexpr int ATTEMPTS_PER_CODE = 500;

    // `file` keeps the digests of the paired devices' tokens.
    explicit PairingStore(std::filesystem::path file);

    // The code in force, made afresh when there is none or it was used, expired or withdrawn.
    std::string current_code();
    // Seconds until the code in force expires.
    long seconds_left();

    enum class Outcome { paired, wrong_code, too_many_attempts, not_saved };
    struct Attempt {
        Outcome outcome;
        std::string token;  // the new device's token when paired
    };
    // Checks a code that `client_address` sent; on success the code is used up.
    Attempt pair(std::string_view code, const std::string& client_address);

    // Whether a token belongs to a paired device.
    bool is_paired(std::string_view token);
    std::size_t paired_count();
    // Forgets every paired device. False when the file could not be written.
    bool revoke_all();

    // Called with every new code (tavrin-server --pair prints it).
    void on_new_code(std::function<void(const std::string&)> listener);

    // The file's name below the data folder.
    static constexpr std::string_view FILE_NAME = "paired_devices.json";

  private:
    void ensure_code_locked();
    bool save_locked();

    std::filesystem::path file_;
    std::mutex mutex_;
    std::vector<std::string> digests_;  // hex SHA-256 of each paired token
    std::string code_;
    Clock::time_point code_expires_{};
    int code_failures_ = 0;
    std::map<std::string, std::vector<Clock::time_point>> failures_by_client_;
    std::function<void(const std::string&)> listener_;
};

// The SHA-256 digest of a text, in lower-case hex.
std::string sha256_hex(std::string_view text);

// A random text of `bytes` random bytes in hex, from the system's secure generator.
std::string random_token_hex(std::size_t bytes);

}  // namespace tavrin::server
