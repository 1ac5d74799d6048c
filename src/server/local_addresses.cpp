/*
 * Finds the addresses of this machine in two separate ways. For students, get_local_ips filters
 * what an AddressLookup reports: first the host name's addresses and, if none of them is usable,
 * the address of the outgoing interface. machine_addresses instead lists what the interfaces
 * carry, unfiltered. Failed system calls end in an empty or shorter result, not in an exception.
 */
#include "server/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace tavrin::server {
namespace {

// Any routable address serves: connecting a UDP socket sends nothing, it only picks the
// outgoing interface.
constexpr const char* PROBE_ADDRESS = "8.8.8.8";
constexpr int PROBE_PORT = 80;

bool is_loopback(const std::string& ip) { return ip.rfind("127.", 0) == 0; }

class SystemAddressLookup final : public AddressLookup {
  public:
    std::vector<std::string> host_name_addresses() const override {
        std::vector<std::string> found;
        std::array<char, 256> name{};
        // The array starts zeroed and its last byte is not offered to gethostname, so even a cut
        // name ends in a zero.
        if (::gethostname(name.data(), name.size() - 1) != 0) return found;
        addrinfo hints{};
        // IPv4 results alone make the cast to sockaddr_in below valid.
        hints.ai_family = AF_INET;
        // Without a socket type the resolver would list the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* results = nullptr;
        if (::getaddrinfo(name.data(), nullptr, &hints, &results) != 0) return found;
        for (auto* entry = results; entry; entry = entry->ai_next) {
            std::array<char, INET_ADDRSTRLEN> text{};
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size())) {
                found.emplace_back(text.data());
            }
        }
        ::freeaddrinfo(results);
        return found;
    }

    std::optional<std::string> outgoing_address() const override {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return std::nullopt;
        timeval timeout{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(PROBE_PORT);
        ::inet_pton(AF_INET, PROBE_ADDRESS, &target.sin_addr);
        std::optional<std::string> found;
        // Connecting makes the system choose a route and bind the local end, which getsockname
        // then reads back. With no route connect fails and the result stays empty.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            std::array<char, INET_ADDRSTRLEN> text{};
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                ::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size())) {
                found = std::string(text.data());
            }
        }
        ::close(fd);
        return found;
    }
};

}  // namespace

const AddressLookup& system_address_lookup() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const SystemAddressLookup lookup;
    return lookup;
}

std::vector<std::string> get_local_ips(const AddressLookup& lookup) {
    std::vector<std::string> found;
    for (const auto& ip : lookup.host_name_addresses()) {
        if (is_loopback(ip) || std::find(found.begin(), found.end(), ip) != found.end()) continue;
        found.push_back(ip);
    }
    // The probe is asked only when the host name gave nothing usable, so its address is not added
    // to a list that has entries.
    if (!found.empty()) return found;
    // An unconnected probe reports 0.0.0.0, which no student can reach either.
    const auto outgoing = lookup.outgoing_address();
    if (outgoing && !is_loopback(*outgoing) && *outgoing != "0.0.0.0") found.push_back(*outgoing);
    return found;
}

std::vector<std::string> get_local_ips() { return get_local_ips(system_address_lookup()); }

std::vector<std::string> machine_addresses() {
    std::vector<std::string> found;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) return found;
    // An interface has one entry per address, so one with both IPv4 and IPv6 turns up more than
    // once. Other address families are passed over.
    for (auto* entry = interfaces; entry; entry = entry->ifa_next) {
        // An interface without an address is listed with a null pointer here.
        if (!entry->ifa_addr) continue;
        std::array<char, INET6_ADDRSTRLEN> text{};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size())) found.emplace_back(text.data());
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            // inet_ntop writes no interface suffix, so a link-local address reads fe80::1 and not
            // fe80::1%eth0.
            if (::inet_ntop(AF_INET6, &address->sin6_addr, text.data(), text.size())) found.emplace_back(text.data());
        }
    }
    ::freeifaddrs(interfaces);
    return found;
}

}  // namespace tavrin::server
