/*
 * A SyncProbe holds no data itself: its constructor arms one process-wide state, the replaced
 * fsync consults and fills that state, and the destructor disarms it. One mutex guards it all, so
 * flushes from several threads are recorded one after another. Probes must not overlap, since a
 * second one would clear the first one's records.
 */
#include "support/sync_probe.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tavrin::testing {
namespace {

struct ProbeState {
    std::mutex mutex;
    bool active = false;
    std::function<bool(const Flush&)> fails;
    std::vector<Flush> flushes;
};

ProbeState& state() {
    // Built on first use, so an fsync made during static initialization already finds it ready.
    static ProbeState probe;
    return probe;
}

Flush describe(int descriptor) {
    Flush flush;
    char target[4096];
    const auto link = "/proc/self/fd/" + std::to_string(descriptor);
    const auto length = ::readlink(link.c_str(), target, sizeof target - 1);
    // readlink writes no terminating zero, so the length it returns bounds the text; on failure
    // the path stays empty.
    if (length > 0) flush.path.assign(target, static_cast<std::size_t>(length));
    struct stat status {};
    flush.folder = ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
    return flush;
}

}  // namespace

SyncProbe::SyncProbe(std::function<bool(const Flush&)> fails) {
    std::lock_guard lock(state().mutex);
    state().active = true;
    state().fails = std::move(fails);
    state().flushes.clear();
}

SyncProbe::~SyncProbe() {
    std::lock_guard lock(state().mutex);
    state().active = false;
    state().fails = nullptr;
    state().flushes.clear();
}

std::vector<Flush> SyncProbe::flushes() const {
    std::lock_guard lock(state().mutex);
    return state().flushes;
}

}  // namespace tavrin::testing

// The program's fsync: recorded while a probe lives, failed when the probe says so, else the
// kernel's own.
extern "C" int fsync(int descriptor) {
    using tavrin::testing::state;
    {
        std::lock_guard lock(state().mutex);
        if (state().active) {
            auto flush = tavrin::testing::describe(descriptor);
            // Runs with the mutex held: `fails` must not flush or ask the probe for its flushes,
            // or it would deadlock.
            const bool fail = state().fails && state().fails(flush);
            // Recorded before the failure is returned, so flushes() lists the failed ones too.
            state().flushes.push_back(std::move(flush));
            if (fail) {
                errno = EIO;
                return -1;
            }
        }
    }
    // The direct system call avoids calling this function again. The lock is already released, so
    // a slow disk does not hold up other threads.
    return static_cast<int>(::syscall(SYS_fsync, descriptor));
}
