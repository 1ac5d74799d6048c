#include "app/run_identity.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include "app/file_util.h"

namespace tavrin {
namespace {

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), or
// empty where the system does not tell.
std::string start_time_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return {};
    // The command name (field 2) is in parentheses and may hold spaces: fields are counted
    // after its closing parenthesis, which begins field 3.
    const auto closing = stat.rfind(')');
    if (closing == std::string::npos) return {};
    std::istringstream fields(stat.substr(closing + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 22) return field;
    }
    return {};
}

bool process_exists(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }

}  // namespace

const std::string& this_run_tag() {
    static const std::string tag = [] {
        const long pid = static_cast<long>(::getpid());
        const auto started = start_time_of(pid);
        return started.empty() ? std::to_string(pid) : std::to_string(pid) + "-" + started;
    }();
    return tag;
}

bool run_is_alive(std::string_view tag) {
    long pid = 0;
    const auto [end, error] = std::from_chars(tag.data(), tag.data() + tag.size(), pid);
    if (error != std::errc() || pid <= 0) return false;
    if (!process_exists(pid)) return false;
    if (end == tag.data() + tag.size()) return true;
    if (*end != '-') return false;
    const auto started = start_time_of(pid);
    // Where start times are unknown, a living process of that id may be the run.
    return started.empty() || started == std::string_view(end + 1, tag.data() + tag.size() - end - 1);
}

std::string run_staging_name() { return "." + this_run_tag() + "." + random_hex8() + random_hex8() + ".tmp"; }

bool is_leftover_staging_file(const std::filesystem::path& file) {
    const auto name = file.filename().string();
    if (name.size() < 6 || name.front() != '.' || !name.ends_with(".tmp")) return false;
    const auto inner = std::string_view(name).substr(1, name.size() - 5);
    const auto dot = inner.find('.');
    const auto tag = inner.substr(0, dot);
    const bool tagged = dot != std::string_view::npos && !tag.empty() &&
                        tag.find_first_not_of("0123456789-") == std::string_view::npos;
    if (tagged) return !run_is_alive(tag);
    std::error_code error;
    const auto changed = std::filesystem::last_write_time(file, error);
    if (error) return false;
    return std::filesystem::file_time_type::clock::now() - changed > std::chrono::hours(1);
}

}  // namespace tavrin
