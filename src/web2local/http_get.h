// One HTTP GET of the localizer on libcurl: redirects followed (http and https only), the
// time-out applied to connecting and to every wait for data, the body held in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "web2local/address_policy.h"

namespace tavrin::web2local {

struct NetworkLimits {
    // Connecting, and each wait for more data, may take this long.
    std::chrono::milliseconds idle_timeout{30000};
    // A whole transfer may take this long, so a server that trickles an endless body ends.
    std::chrono::milliseconds transfer_timeout{std::chrono::minutes(10)};
    // A body larger than this ends the transfer as a failure (a server sending without end).
    std::uint64_t max_body_bytes = 1024ull * 1024 * 1024;
    long max_redirects = 30;
    // Every connection (the first and each one a redirect leads to) is checked against it.
    AddressPolicy address_policy;
};

struct HttpGetResult {
    enum class Outcome { completed, timed_out, failed, refused };
    Outcome outcome = Outcome::failed;
    long status = 0;
    std::string body;
    std::string content_type;
    std::string error;  // the failure's text when not completed (LOCAL_ADDRESS_REFUSAL when refused)
};

HttpGetResult http_get(const std::string& url, const std::vector<std::string>& headers,
                       const NetworkLimits& limits);

// The browser identity the localizer presents.
inline constexpr const char* BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

}  // namespace tavrin::web2local
