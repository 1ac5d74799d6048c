#include "server/task_uploads.h"

#include <utility>

namespace tavrin::server {

TaskUploads::Turn::Turn(TaskUploads& owner, std::string key, std::shared_ptr<Entry> entry)
    : owner_(owner), key_(std::move(key)), entry_(std::move(entry)), held_(entry_->turn) {}

TaskUploads::Turn::~Turn() {
    // Every copy of an entry is made under the owner's lock, so the count read there is exact:
    // an entry nobody else holds or waits for, and that remembers nothing, is dropped.
    const std::lock_guard lock(owner_.mutex_);
    if (entry_.use_count() == 2 && entry_->remembered == 0) owner_.entries_.erase(key_);
}

std::unique_ptr<TaskUploads::Turn> TaskUploads::take_turn(const std::string& uploader, const std::string& task_folder) {
    auto key = uploader + '\n' + task_folder;
    std::shared_ptr<Entry> entry;
    {
        const std::lock_guard lock(mutex_);
        auto& slot = entries_[key];
        if (!slot) slot = std::make_shared<Entry>();
        entry = slot;
    }
    return std::make_unique<Turn>(*this, std::move(key), std::move(entry));
}

}  // namespace tavrin::server
