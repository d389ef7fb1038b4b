#include "platform/linux/file_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_descriptor.h"

namespace vek {
namespace {

// Reads until end of file; fails when more than `maxBytes` arrive and `refuseLonger` is set, else stops.
std::optional<std::string> readAll(int descriptor, std::size_t maxBytes, bool refuseLonger) {
    std::string contents;
    char buffer[16384];
    while (true) {
        ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (count == 0) {
            return contents;
        }
        auto size = static_cast<std::size_t>(count);
        if (contents.size() + size > maxBytes) {
            if (refuseLonger) {
                return std::nullopt;
            }
            contents.append(buffer, maxBytes - contents.size());
            return contents;
        }
        contents.append(buffer, size);
    }
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) > maxBytes) {
        return std::nullopt;
    }
    // The size can grow between fstat and the read; the read keeps its own count.
    return readAll(file.get(), maxBytes, true);
}

std::optional<std::string> readProcFile(const std::string& path, std::size_t maxBytes) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        return std::nullopt;
    }
    return readAll(file.get(), maxBytes, false);
}

}  // namespace vek
