// The machine's own network addresses.
#pragma once

#include <string>
#include <vector>

namespace tavrin::server {

// get_local_ips: the machine's IPv4 addresses for students to reach, in resolver order: the
// host name's addresses that are not loopback, else the address of the interface that a UDP
// socket towards the internet would use. Empty when there is none.
std::vector<std::string> get_local_ips();

// Every address of every interface of this machine (IPv4 and IPv6, loopback included).
std::vector<std::string> machine_addresses();

}  // namespace tavrin::server
