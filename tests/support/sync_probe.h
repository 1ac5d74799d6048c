// Sees and steers every flush to the disk that the test program makes. The program's fsync is
// the one defined beside this probe (it takes the place of the C library's in any test
// executable that uses the probe), so a test can tell which files and folders were flushed and
// make chosen flushes fail as a full or failing disk would.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavrin::testing {

struct Flush {
    std::string path;  // of the open file or folder, as the kernel names it
    bool folder = false;
};

// While a probe lives, flushes are recorded and those that `fails` picks fail with EIO.
class SyncProbe {
  public:
    explicit SyncProbe(std::function<bool(const Flush&)> fails = nullptr);
    ~SyncProbe();
    SyncProbe(const SyncProbe&) = delete;
    SyncProbe& operator=(const SyncProbe&) = delete;

    std::vector<Flush> flushes() const;
};

}  // namespace tavrin::testing
