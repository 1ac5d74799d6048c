/*
 * Writes time points as local calendar text. Every function here ends in the two-argument
 * local_time_text, which floors to whole seconds, splits them into calendar fields and hands those
 * to strftime.
 */
#include "base/local_time.h"

#include <cstdio>
#include <ctime>

namespace tavrin {

std::string local_time_text(std::chrono::system_clock::time_point when, const char* format) {
    const auto time = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm parts{};
#if defined(_WIN32)
    // The two platforms take the same arguments in opposite order.
    localtime_s(&parts, &time);
#else
    localtime_r(&time, &parts);
#endif
    char text[64];
    // A return of 0 means the text did not fit, and the buffer's contents are then unspecified.
    if (std::strftime(text, sizeof text, format, &parts) == 0) return "";
    return text;
}

std::string local_time_text(const char* format) { return local_time_text(std::chrono::system_clock::now(), format); }

std::string iso_local_timestamp(std::chrono::system_clock::time_point when) {
    // floor rounds towards the past, so micros stays within 0 to 999999 even before 1970.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - seconds).count();
    auto out = local_time_text(seconds, "%Y-%m-%dT%H:%M:%S");
    if (micros != 0) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
        out += fraction;
    }
    return out;
}

std::string name_timestamp(std::chrono::system_clock::time_point when) {
    return local_time_text(when, "%Y%m%d_%H%M%S");
}

}  // namespace tavrin
