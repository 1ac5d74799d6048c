// Which network addresses the localizer may fetch from. A conversion must never browse this
// server or anything else on this machine: a page fetched from here (or a resource or redirect
// that leads here) would run with this server's origin and could reach its settings. The
// production policy therefore refuses loopback addresses and every address of this machine;
// tests that serve their fixture site on 127.0.0.1 build a permissive policy instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::web2local {

// The refusal every entry point reports.
inline constexpr std::string_view LOCAL_ADDRESS_REFUSAL = "不能转换本机地址";

struct AddressPolicy {
    enum class Rule { refuse_this_machine, allow_all };
    Rule rule = Rule::refuse_this_machine;
    // Addresses allowed although the rule refuses them (a test's fixture address).
    std::vector<std::string> exceptions;

    static AddressPolicy permissive() { return {Rule::allow_all, {}}; }

    // Whether a connection to the numeric address `ip` (IPv4 or IPv6 text) may be made.
    bool allows(std::string_view ip) const;
    // Whether every address that the host of `url` resolves to is allowed. A host that does
    // not resolve is allowed here: the fetch itself then fails with its own message.
    bool allows_url(std::string_view url) const;
    // The machine's own addresses that the rule refuses besides loopback (for the headless
    // browser, which checks its connections itself).
    std::vector<std::string> machine_addresses() const;
};

// Whether `ip` is a loopback or unspecified address (127.0.0.0/8, 0.0.0.0/8, ::1, ::, and
// their IPv4-mapped forms).
bool is_loopback_address(std::string_view ip);

// The numeric addresses of `host` (a name, or an address with or without brackets).
std::vector<std::string> resolve_host(std::string_view host);

}  // namespace tavrin::web2local
