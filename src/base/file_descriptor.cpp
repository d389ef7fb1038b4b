/*
 * Closes a descriptor when it is replaced, and writes whole buffers through write().
 */
#include "base/file_descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace vek {

void FileDescriptor::reset(int descriptor) {
    // The new value is stored before the old one is closed, and resetting to the descriptor
    // already held closes nothing.
    int previous = std::exchange(descriptor_, descriptor);
    if (previous >= 0 && previous != descriptor) {
        ::close(previous);
    }
}

bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return false;
        }
        if (written == 0) {
            // A return of zero sets no errno, so one is supplied for the caller.
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace vek
