// Times written in this machine's local time, as teachers read them: in records, file names,
// exports and logs.
#pragma once

#include <chrono>
#include <string>

namespace tavrin {

// `when` (by default now) written by strftime's `format` in local time.
std::string local_time_text(std::chrono::system_clock::time_point when, const char* format);
std::string local_time_text(const char* format);

// ISO 8601 local time, with microseconds when there are any: "2026-12-18T13:05:00" or
// "2026-12-18T13:05:00.123456".
std::string iso_local_timestamp(std::chrono::system_clock::time_point when);

// Local time for file names, to the second: "20261218_130500".
std::string name_timestamp(std::chrono::system_clock::time_point when);

}  // namespace tavrin
