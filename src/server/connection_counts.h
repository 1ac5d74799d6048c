// Connections open now, in all and per client address: the listener's admission of new
// connections.
//
// At the cap in total, a connection that has been open for a while without sending a request
// (a silent one, or one still sending its first head) is closed to make room for the newcomer,
// the oldest first: otherwise connections that never ask for anything could lock the class out
// until their header time-out. A connection that has sent a request is never closed for room,
// and the cap per address always refuses the newest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavrin::server::listener {

class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
  public:
    using Clock = std::chrono::steady_clock;
    // How long a connection may stay silent before it can be closed for room.
    static constexpr auto SILENT_GRACE = std::chrono::seconds(1);
    // How many connections closed for room may be on their way out at once (and at most a
    // quarter of the cap); the count in total may exceed its cap by as many meanwhile, which
    // the file handles kept free above the cap allow. Under a flood of silent connections,
    // thousands are closed a second.
    static constexpr std::size_t CLOSING_FOR_ROOM_LIMIT = 512;

    // Counts one connection while it lives.
    class Ticket {
      public:
        Ticket(std::shared_ptr<ConnectionCounts> counts, std::string address)
            : counts_(std::move(counts)), address_(std::move(address)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { counts_->release(*this); }

        // Until `request_arrived`, `close` may be called (on any thread) to close the
        // connection for room.
        void wait_for_request(std::function<void()> close) { counts_->list_silent(*this, std::move(close)); }
        void request_arrived() {
            if (listed_) counts_->unlist(*this);
        }

      private:
        friend class ConnectionCounts;
        struct Silent {
            Ticket* ticket;
            std::function<void()> close;
        };
        std::shared_ptr<ConnectionCounts> counts_;
        std::string address_;
        Clock::time_point admitted_ = Clock::now();
        std::list<Silent>::iterator place_;  // in the silent list, while `listed_`
        std::atomic<bool> listed_{false};
        bool closing_for_room_ = false;
    };

    // A ticket for a new connection from `address`, or nothing when a cap is reached and no
    // silent connection can make room.
    std::shared_ptr<Ticket> admit(const std::string& address, std::size_t total_cap,
                                  std::size_t per_address_cap);

  private:
    // Takes the oldest silent connection out of the count's way, or says there is none.
    bool make_room(std::size_t total_cap, std::function<void()>& close);
    void list_silent(Ticket& ticket, std::function<void()> close);
    void unlist(Ticket& ticket);
    void release(Ticket& ticket);

    std::mutex mutex_;
    std::size_t total_ = 0;
    std::size_t closing_for_room_ = 0;
    std::map<std::string, std::size_t> per_address_;
    std::list<Ticket::Silent> silent_;  // oldest first
};

}  // namespace tavrin::server::listener
