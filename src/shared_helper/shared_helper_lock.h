#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vek {

// An exclusive advisory lock (flock) on a file in the runtime directory. The version lock decides which
// process serves a runtime key; the executable lock keeps two builds started from one path apart.
// Holding the object holds the lock; the system drops it when the descriptor closes or the process ends,
// so a crashed helper never leaves a key locked. Moved, never copied; any thread may own it.
class SharedHelperLock {
public:
    // Opens (creating with 0600) and locks without waiting. Empty when another process holds the lock.
    // Throws NativeFailure when the file cannot be opened, is not a regular 0600 file of this user, or
    // flock fails for another reason.
    static std::optional<SharedHelperLock> acquire(const std::string& path);

    SharedHelperLock(SharedHelperLock&& other) noexcept;
    SharedHelperLock& operator=(SharedHelperLock&& other) noexcept;
    SharedHelperLock(const SharedHelperLock&) = delete;
    SharedHelperLock& operator=(const SharedHelperLock&) = delete;
    ~SharedHelperLock();

    int descriptor() const { return descriptor_; }

private:
    explicit SharedHelperLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

}  // namespace vek
