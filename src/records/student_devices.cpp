/*
 * Keeps the list of device bindings in memory, guarded by one mutex, with a JSON file as its
 * lasting copy. The constructor loads the file; lookups copy entries out under the lock. Changes
 * edit the list, write the whole file while still holding the lock, and undo the edit if the write
 * throws, so memory does not run ahead of the disk. The free functions make a token, check its
 * form and derive the key under which a device is listed.
 */
#include "records/student_devices.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/file_util.h"
#include "app/json_input.h"
#include "base/hex.h"
#include "records/record_format.h"

namespace tavrin::records {
namespace {

using nlohmann::json;

}  // namespace

std::string new_device_token() {
    // 16 bytes give the 32 digits that is_device_token demands, so the two sizes must change
    // together.
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("无法生成设备标识");
    return hex_text(bytes, sizeof bytes);
}

bool is_device_token(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string device_key(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("无法计算设备标识");
    // Only the first 16 of SHA-256's 32 bytes are kept. Changing the hash or this length would
    // stop stored bindings from matching their devices.
    return hex_text(digest, 16);
}

StudentDevices::StudentDevices(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    const auto text = read_file_text(file_);
    // An absent file, or one that does not hold a JSON array, leaves the list empty rather than
    // failing construction.
    if (!text) return;
    const auto list = parse_json_input(*text);
    if (!list.is_array()) return;
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        const auto text_of = [&](const char* key) {
            const auto found = item.find(key);
            return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        DeviceBinding binding{text_of("device"), text_of("teacher"), text_of("student_id"), text_of("student_name"),
                              text_of("joined")};
        // Device, teacher and student id are what lookups compare, so an entry lacking one is
        // dropped; a missing name or joining time is tolerated.
        if (binding.device.empty() || binding.teacher.empty() || binding.student_id.empty()) continue;
        bindings_.push_back(std::move(binding));
    }
}

std::optional<DeviceBinding> StudentDevices::binding(std::string_view device, std::string_view teacher) const {
    const std::lock_guard lock(mutex_);
    for (const auto& binding : bindings_) {
        if (binding.device == device && binding.teacher == teacher) return binding;
    }
    return std::nullopt;
}

// Adds an entry only when neither the device nor the student already appears under this teacher.
// The same device may be bound separately under other teachers. On a refusal in_force receives the
// entry that stood in the way.
StudentDevices::Outcome StudentDevices::bind(const DeviceBinding& wanted, DeviceBinding& in_force) {
    const std::lock_guard lock(mutex_);
    for (const auto& binding : bindings_) {
        if (binding.teacher != wanted.teacher) continue;
        if (binding.device == wanted.device) {
            in_force = binding;
            return Outcome::already_this_device;
        }
        if (binding.student_id == wanted.student_id) {
            in_force = binding;
            return Outcome::taken_by_another_device;
        }
    }
    auto added = wanted;
    // The first 19 characters of an ISO timestamp are YYYY-MM-DDTHH:MM:SS, so anything finer than
    // seconds is cut off.
    if (added.joined.empty()) added.joined = iso_local_timestamp(std::chrono::system_clock::now()).substr(0, 19);
    bindings_.push_back(added);
    try {
        save();
    } catch (...) {
        // The lock has been held since the push, so the last entry is still the one added here.
        bindings_.pop_back();
        throw;
    }
    in_force = std::move(added);
    return Outcome::bound;
}

bool StudentDevices::release(std::string_view teacher, std::string_view student_id) {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(bindings_.begin(), bindings_.end(), [&](const DeviceBinding& binding) {
        return binding.teacher == teacher && binding.student_id == student_id;
    });
    if (found == bindings_.end()) return false;
    const auto removed = *found;
    // erase returns the position after the removed entry; inserting there on failure restores the
    // original order.
    const auto place = bindings_.erase(found);
    try {
        save();
    } catch (...) {
        bindings_.insert(place, removed);
        throw;
    }
    return true;
}

std::vector<DeviceBinding> StudentDevices::of_teacher(std::string_view teacher) const {
    const std::lock_guard lock(mutex_);
    std::vector<DeviceBinding> found;
    for (const auto& binding : bindings_) {
        if (binding.teacher == teacher) found.push_back(binding);
    }
    return found;
}

// The caller must already hold mutex_; locking it again here would deadlock, since std::mutex is
// not recursive.
void StudentDevices::save() const {
    if (file_.empty()) return;
    json list = json::array();
    for (const auto& binding : bindings_) {
        list.push_back({{"device", binding.device},
                        {"teacher", binding.teacher},
                        {"student_id", binding.student_id},
                        {"student_name", binding.student_name},
                        {"joined", binding.joined}});
    }
    const auto failure =
        write_file_atomically(file_, list.dump(2, ' ', false, json::error_handler_t::replace), FileAccess::owner_only);
    if (!failure.empty()) throw std::runtime_error("无法保存设备名单: " + failure);
}

}  // namespace tavrin::records
