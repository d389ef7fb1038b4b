#include "shared_helper/shared_helper_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "protocol/native_failure.h"

namespace vek {

std::optional<SharedHelperLock> SharedHelperLock::acquire(const std::string& path) {
    // O_NOFOLLOW: a symbolic link planted at the lock's name is refused (ELOOP) rather than followed
    // to a file the link's author chose.
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        throw NativeFailure::systemCall("Opening helper lock", errno);
    }
    SharedHelperLock lock(descriptor);
    struct stat status {};
    // The mode is checked, never repaired: a lock file that someone loosened is a sign of tampering.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
        (status.st_mode & 0777) != 0600) {
        throw NativeFailure::lockFileUnsafe();
    }
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EWOULDBLOCK) {
            return std::nullopt;
        }
        throw NativeFailure::systemCall("Locking shared helper", error);
    }
    return lock;
}

SharedHelperLock::SharedHelperLock(SharedHelperLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

SharedHelperLock& SharedHelperLock::operator=(SharedHelperLock&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

SharedHelperLock::~SharedHelperLock() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

}  // namespace vek
