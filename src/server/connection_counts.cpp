/*
 * Admits connections against a total cap and a per-address cap, and keeps the list of silent ones
 * that may be closed for room. A ticket is counted from admit until its destructor calls release;
 * in between it may be listed, then leaves the list through unlist or make_room. All the counts
 * and the list are guarded by mutex_.
 */
#include "server/connection_counts.h"

#include <algorithm>

namespace tavrin::server::listener {

std::shared_ptr<ConnectionCounts::Ticket> ConnectionCounts::admit(const std::string& address,
                                                                  std::size_t total_cap,
                                                                  std::size_t per_address_cap) {
    std::function<void()> close_for_room;
    std::shared_ptr<Ticket> ticket;
    {
        std::lock_guard lock(mutex_);
        auto& from_address = per_address_[address];
        // With a cap of 100 and 100 open, make_room marks one as closing, so the newcomer makes
        // 101 open but still 100 counted.
        if (from_address >= per_address_cap ||
            (total_ - closing_for_room_ >= total_cap && !make_room(total_cap, close_for_room))) {
            // The lookup above inserted a zero entry; erasing it keeps refused addresses from
            // piling up in the map.
            if (from_address == 0) per_address_.erase(address);
            return nullptr;
        }
        ++total_;
        ++from_address;
        ticket = std::make_shared<Ticket>(shared_from_this(), address);
    }
    // Called after the lock is released: closing can destroy a ticket, and release takes the same
    // non-recursive mutex.
    if (close_for_room) close_for_room();
    return ticket;
}

bool ConnectionCounts::make_room(std::size_t total_cap, std::function<void()>& close) {
    const auto closing_limit = std::max<std::size_t>(1, std::min(CLOSING_FOR_ROOM_LIMIT, total_cap / 4));
    if (silent_.empty() || closing_for_room_ >= closing_limit) return false;
    auto& oldest = silent_.front();
    if (Clock::now() - oldest.ticket->admitted_ < SILENT_GRACE) return false;
    // Moved out before pop_front destroys the element that `oldest` refers to.
    close = std::move(oldest.close);
    oldest.ticket->listed_ = false;
    oldest.ticket->closing_for_room_ = true;
    ++closing_for_room_;
    silent_.pop_front();
    return true;
}

void ConnectionCounts::list_silent(Ticket& ticket, std::function<void()> close) {
    std::lock_guard lock(mutex_);
    // Tickets are listed in the order they were made, give or take a thread's lag.
    ticket.place_ = silent_.insert(silent_.end(), Ticket::Silent{&ticket, std::move(close)});
    ticket.listed_ = true;
}

void ConnectionCounts::unlist(Ticket& ticket) {
    std::lock_guard lock(mutex_);
    // request_arrived tests listed_ without the lock, so make_room may have unlisted the ticket
    // meanwhile and place_ would be stale.
    if (!ticket.listed_) return;
    silent_.erase(ticket.place_);
    ticket.listed_ = false;
}

void ConnectionCounts::release(Ticket& ticket) {
    std::lock_guard lock(mutex_);
    if (ticket.listed_) silent_.erase(ticket.place_);
    if (ticket.closing_for_room_) --closing_for_room_;
    --total_;
    if (--per_address_[ticket.address_] == 0) per_address_.erase(ticket.address_);
}

}  // namespace tavrin::server::listener
