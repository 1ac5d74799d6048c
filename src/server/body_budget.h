// The memory that request bodies held in memory may take at once (forms stream to disk and do
// not count). A body takes its bytes from the budget as they arrive, never what its head
// declares, so a client that announces a large body and then trickles holds only what it has
// sent. One client address may hold at most a share of the budget: however many connections
// one device opens, the rest of the class keeps room to submit.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrin::server {

class BodyBudget {
  public:
    // `per_address` is the most one client address may hold; it is never more than `total`.
    BodyBudget(std::uint64_t total, std::uint64_t per_address);

    // Takes `bytes` for a body from `address`; false (and nothing taken) when the budget or the
    // address's share has not that much left.
    bool reserve(const std::string& address, std::uint64_t bytes);
    // Gives back bytes an earlier `reserve` of the same address took.
    void release(const std::string& address, std::uint64_t bytes);

    std::uint64_t in_use() const;

  private:
    const std::uint64_t total_;
    const std::uint64_t per_address_;
    mutable std::mutex mutex_;
    std::uint64_t in_use_ = 0;
    std::unordered_map<std::string, std::uint64_t> held_;  // addresses that hold something
};

// The share of one client address: a quarter of the budget, but never less than the largest
// body held in memory, so that one such body always fits on an otherwise idle server.
std::uint64_t body_share_per_address(std::uint64_t total, std::uint64_t largest_body);

}  // namespace tavrin::server
