/*
 * Decides whether a numeric address, or the host of a URL, may be contacted. Numeric addresses are
 * compared as 16 bytes rather than as text. AddressPolicy::allows judges one address: exceptions
 * first, then loopback, then the machine's own addresses. allows_url resolves a host and puts each
 * result to allows, and machine_addresses gathers the own addresses that allows refuses.
 */
#include "web2local/address_policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "server/local_addresses.h"
#include "web2local/url.h"

namespace tavrin::web2local {
namespace {

// An address in its 16-byte IPv6 form (IPv4 as IPv4-mapped), so that every spelling of one
// address compares equal.
using Binary = std::array<unsigned char, 16>;

std::optional<Binary> to_binary(std::string_view text) {
    std::string ip(text);
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    // inet_pton takes no zone suffix, so "fe80::1%eth0" is compared as "fe80::1".
    if (const auto scope = ip.find('%'); scope != std::string::npos) ip.erase(scope);
    Binary binary{};
    in_addr v4{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        binary[10] = 0xff;
        binary[11] = 0xff;
        std::memcpy(binary.data() + 12, &v4, 4);
        return binary;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
        std::memcpy(binary.data(), &v6, 16);
        return binary;
    }
    return std::nullopt;
}

bool is_mapped_v4(const Binary& binary) {
    for (int index = 0; index < 10; ++index) {
        if (binary[index] != 0) return false;
    }
    return binary[10] == 0xff && binary[11] == 0xff;
}

std::string host_of(std::string_view url) {
    const UrlParts parts = split_url(url);
    std::string host = parts.authority;
    if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    if (const auto colon = host.find(':'); colon != std::string::npos) host.erase(colon);
    return host;
}

}  // namespace

bool is_loopback_address(std::string_view ip) {
    const auto binary = to_binary(ip);
    if (!binary) return false;
    // Byte 12 is the first IPv4 octet, so this covers 127.x.x.x and 0.x.x.x.
    if (is_mapped_v4(*binary)) return (*binary)[12] == 127 || (*binary)[12] == 0;
    Binary loopback{};
    loopback[15] = 1;
    return *binary == loopback || *binary == Binary{};
}

std::vector<std::string> resolve_host(std::string_view host_text) {
    std::string host(host_text);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::vector<std::string> found;
    if (host.empty()) return found;
    // Zero-initialised hints ask for IPv4 and IPv6 addresses alike.
    addrinfo hints{};
    // Naming one socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // A failed lookup gives an empty list, the same as an empty host.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return found;
    for (auto* entry = results; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        if (entry->ai_family == AF_INET) {
            address = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        } else if (entry->ai_family == AF_INET6) {
            address = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        }
        if (address == nullptr || inet_ntop(entry->ai_family, address, text, sizeof text) == nullptr)
            continue;
        if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
    }
    freeaddrinfo(results);
    return found;
}

bool AddressPolicy::allows(std::string_view ip) const {
    if (rule == Rule::allow_all) return true;
    const auto binary = to_binary(ip);
    // Exceptions are tried before any refusal, so even a loopback address can be let through. Text
    // that is no address matches none of them and is refused below.
    for (const auto& exception : exceptions) {
        if (binary && to_binary(exception) == binary) return true;
    }
    if (!binary || is_loopback_address(ip)) return false;
    for (const auto& own : server::machine_addresses()) {
        if (to_binary(own) == binary) return false;
    }
    return true;
}

bool AddressPolicy::allows_url(std::string_view url) const {
    if (rule == Rule::allow_all) return true;
    const std::string host = host_of(url);
    std::string lowered;
    for (const char c : host) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // These names are refused without a lookup, whatever a resolver would answer; "App.LocalHost"
    // is caught too, after lowering.
    if (lowered == "localhost" || lowered.ends_with(".localhost")) return false;
    // One refused address is enough to refuse a host that has several.
    for (const auto& ip : resolve_host(host)) {
        if (!allows(ip)) return false;
    }
    return true;
}

std::vector<std::string> AddressPolicy::machine_addresses() const {
    if (rule == Rule::allow_all) return {};
    std::vector<std::string> refused;
    for (auto own : server::machine_addresses()) {
        if (const auto scope = own.find('%'); scope != std::string::npos) own.erase(scope);
        // Asking allows leaves out own addresses that are listed as exceptions.
        if (!allows(own)) refused.push_back(own);
    }
    return refused;
}

}  // namespace tavrin::web2local
