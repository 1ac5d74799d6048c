// The machine's own network addresses.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrin::server {

// Where get_local_ips looks: the resolver for the machine's own host name and the UDP probe
// towards the internet. The system's lookup asks the operating system; tests pass their own
// to try the cases of one machine, another machine or no network at all.
class AddressLookup {
  public:
    virtual ~AddressLookup() = default;
    // The IPv4 addresses that the machine's host name resolves to, in resolver order (loopback
    // ones included); empty when the name cannot be resolved.
    virtual std::vector<std::string> host_name_addresses() const = 0;
    // The local address of a UDP socket connected towards a public address (which sends
    // nothing, only picks the outgoing interface); nothing when there is no route.
    virtual std::optional<std::string> outgoing_address() const = 0;
};

// The operating system's resolver and sockets.
const AddressLookup& system_address_lookup();

// get_local_ips: the machine's IPv4 addresses for students to reach, in resolver order: the
// host name's addresses that are not loopback, else the outgoing address when it is not
// loopback. Empty when there is none.
std::vector<std::string> get_local_ips(const AddressLookup& lookup);
std::vector<std::string> get_local_ips();

// Every address of every interface of this machine (IPv4 and IPv6, loopback included).
std::vector<std::string> machine_addresses();

}  // namespace tavrin::server
