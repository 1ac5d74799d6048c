// A machine whose network the test decides: the host name's addresses and the UDP probe's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/local_addresses.h"

namespace tavrin::testing {

class FixedAddresses final : public server::AddressLookup {
  public:
    explicit FixedAddresses(std::vector<std::string> host_name,
                            std::optional<std::string> outgoing = std::nullopt)
        : host_name_(std::move(host_name)), outgoing_(std::move(outgoing)) {}
    std::vector<std::string> host_name_addresses() const override { return host_name_; }
    std::optional<std::string> outgoing_address() const override {
        ++probes;
        return outgoing_;
    }
    mutable int probes = 0;

  private:
    std::vector<std::string> host_name_;
    std::optional<std::string> outgoing_;
};

}  // namespace tavrin::testing
