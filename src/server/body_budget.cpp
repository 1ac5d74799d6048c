/*
 * Counts body bytes in total and per client address under one mutex; the total in use is the sum
 * of what the addresses hold.
 */
#include "server/body_budget.h"

#include <algorithm>

namespace tavrin::server {

BodyBudget::BodyBudget(std::uint64_t total, std::uint64_t per_address)
    : total_(total), per_address_(std::min(per_address, total)) {}

bool BodyBudget::reserve(const std::string& address, std::uint64_t bytes) {
    if (bytes == 0) return true;
    std::lock_guard lock(mutex_);
    // Subtracting from the limit cannot wrap, as in_use_ + bytes could.
    if (bytes > total_ - in_use_) return false;
    auto& held = held_[address];
    if (bytes > per_address_ - held) {
        // The lookup above created this empty entry; refused addresses must not pile up.
        if (held == 0) held_.erase(address);
        return false;
    }
    held += bytes;
    in_use_ += bytes;
    return true;
}

void BodyBudget::release(const std::string& address, std::uint64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    const auto found = held_.find(address);
    if (found == held_.end()) return;
    // Gives back at most what is held, so neither counter wraps below zero.
    const auto given = std::min(bytes, found->second);
    found->second -= given;
    in_use_ -= given;
    if (found->second == 0) held_.erase(found);
}

std::uint64_t BodyBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::uint64_t body_share_per_address(std::uint64_t total, std::uint64_t largest_body) {
    return std::min(total, std::max(total / 4, largest_body));
}

}  // namespace tavrin::server
