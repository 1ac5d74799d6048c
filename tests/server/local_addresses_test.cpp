#include "server/local_addresses.h"

#include <gtest/gtest.h>

#include "support/fixed_addresses.h"

namespace tavrin::server {
namespace {

using testing::FixedAddresses;

struct AddressCase {
    const char* name;
    std::vector<std::string> host_name;
    std::optional<std::string> outgoing;
    std::vector<std::string> expected;
    bool probed;  // whether the UDP probe was asked
};

void PrintTo(const AddressCase& item, std::ostream* out) { *out << item.name; }

class LocalAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(LocalAddresses, FollowTheResolverThenTheProbe) {
    const auto& item = GetParam();
    const FixedAddresses lookup(item.host_name, item.outgoing);
    EXPECT_EQ(get_local_ips(lookup), item.expected);
    EXPECT_EQ(lookup.probes, item.probed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalAddresses,
    ::testing::Values(
        // Two LAN addresses keep the resolver's order; the probe is not asked.
        AddressCase{
            "two_addresses", {"192.168.1.20", "10.0.0.5"}, "172.16.0.9", {"192.168.1.20", "10.0.0.5"}, false},
        // Loopback entries are dropped, whatever their place; repeats are listed once.
        AddressCase{"loopback_mixed_in",
                    {"127.0.1.1", "10.0.0.5", "127.0.0.1", "10.0.0.5"},
                    std::nullopt,
                    {"10.0.0.5"},
                    false},
        // A host name that resolves to loopback only falls back to the probe's address.
        AddressCase{"loopback_only_falls_back", {"127.0.1.1"}, "192.168.1.20", {"192.168.1.20"}, true},
        AddressCase{"unresolvable_name_falls_back", {}, "10.1.2.3", {"10.1.2.3"}, true},
        // No network at all: nothing resolves and the probe finds no route.
        AddressCase{"no_network", {}, std::nullopt, {}, true},
        AddressCase{"loopback_only_without_route", {"127.0.1.1"}, std::nullopt, {}, true},
        // A probe that reports loopback or the unspecified address is no address either.
        AddressCase{"probe_on_loopback", {"127.0.1.1"}, "127.0.0.1", {}, true},
        AddressCase{"probe_unspecified", {}, "0.0.0.0", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalAddresses, TheSystemLookupNeverListsLoopback) {
    for (const auto& ip : get_local_ips()) EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

}  // namespace
}  // namespace tavrin::server
