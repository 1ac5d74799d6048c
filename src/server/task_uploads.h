// What one student device hands in to one task, for the limit on it. A device is known by its
// cookie, and what it handed in before is read from the task's records (see
// RecordStore::uploaded_bytes), so records the teacher deletes free their share and a restart
// forgets nothing. A client without the cookie is known by its address, and what it handed in
// is remembered here for the run. One request of an uploader in a task goes at a time, so that
// requests sent together cannot all pass the check before any of them is stored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavrin::server {

class TaskUploads {
    struct Entry {
        std::mutex turn;
        std::uint64_t remembered = 0;  // bytes handed in this run by an uploader known by address
    };

  public:
    // The turn of one uploader in one task, held from the check until its upload is stored.
    class Turn {
      public:
        Turn(TaskUploads& owner, std::string key, std::shared_ptr<Entry> entry);
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

        // What this run remembers of the uploader in the task.
        std::uint64_t remembered() const { return entry_->remembered; }
        void remember(std::uint64_t bytes) { entry_->remembered += bytes; }

      private:
        TaskUploads& owner_;
        std::string key_;
        std::shared_ptr<Entry> entry_;
        std::unique_lock<std::mutex> held_;  // released after the owner's bookkeeping
    };

    // Waits for the turn of `uploader` (a device key, or an address marked as such) in the task
    // whose records lie in `task_folder`.
    std::unique_ptr<Turn> take_turn(const std::string& uploader, const std::string& task_folder);

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace tavrin::server
