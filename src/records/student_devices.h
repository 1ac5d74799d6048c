// Which student each class device is. A student's browser carries a random token in an
// HttpOnly cookie; the records keep only a digest of it (the device key), so neither a record
// nor this list lets anyone act as the device. When a teacher has a roster, a device is bound
// to one student of that teacher the first time it joins, and from then on its submissions
// carry that student's number and roster name, whatever the page sends. The teacher sees the
// bindings and can release one, so that the student may join again (a new phone, a mistake).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::records {

// The cookie that carries a device's token.
inline constexpr std::string_view DEVICE_COOKIE_NAME = "tavrin_device";

// A fresh token (32 random hexadecimal digits from the system's generator).
std::string new_device_token();
// Whether a cookie value has the form of a token; anything else is treated as no cookie.
bool is_device_token(std::string_view text);
// The digest of a token that records and bindings keep.
std::string device_key(std::string_view token);

struct DeviceBinding {
    std::string device;  // the device key
    std::string teacher;
    std::string student_id;    // as the roster writes it
    std::string student_name;  // the roster's name
    std::string joined;        // local time of joining, as records write times
};

class StudentDevices {
  public:
    // Bindings are kept in `file` (a JSON file of the server's data folder); an empty path keeps
    // them in memory only.
    explicit StudentDevices(std::filesystem::path file = {});

    std::optional<DeviceBinding> binding(std::string_view device, std::string_view teacher) const;

    // What happens when a device asks to be a student of a teacher.
    enum class Outcome { bound, already_this_device, taken_by_another_device };
    // Binds the device to the student unless another device holds that student of the teacher,
    // or this device is already another student of that teacher (then nothing changes and
    // `already_this_device` comes back with the binding in force). Throws std::runtime_error
    // when the list cannot be saved.
    Outcome bind(const DeviceBinding& binding, DeviceBinding& in_force);

    // Removes the binding of a teacher's student; returns whether there was one.
    bool release(std::string_view teacher, std::string_view student_id);

    // The bindings of a teacher, in the order they were made.
    std::vector<DeviceBinding> of_teacher(std::string_view teacher) const;

  private:
    void save() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<DeviceBinding> bindings_;
};

}  // namespace tavrin::records
