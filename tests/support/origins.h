// Which origin of a classroom server a test sends a path to. The classroom's origin alone
// serves the courseware and the students' routes; the teacher's origin serves the teacher's
// routes and the reads both origins share, so every other path goes there.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tavrin::testing {

inline bool is_classroom_only_path(std::string_view path) {
    const auto route = path.substr(0, path.find('?'));
    if (route == "/api/submit" || route == "/api/submit/limits") return true;
    constexpr std::array<std::string_view, 7> prefixes{"/我的课件", "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6",
                                                       "/generated/", "/speech/", "/api/templates/download",
                                                       "/api/student/", "/j/"};
    for (const auto prefix : prefixes) {
        if (route.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

// "http://127.0.0.1:{port}" of the origin that serves `path`.
inline std::string origin_for(std::string_view path, const std::string& classroom, const std::string& teacher) {
    return is_classroom_only_path(path) ? classroom : teacher;
}

}  // namespace tavrin::testing
