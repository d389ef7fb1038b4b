#include "shared_helper/runtime_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include "base/digest.h"
#include "base/file_descriptor.h"
#include "protocol/native_failure.h"

namespace vek::runtime_key {
namespace {

std::string required(std::optional<std::string> digest) {
    if (!digest) {
        throw NativeFailure::sha256Unavailable();
    }
    return *digest;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    return required(vek::sha256Hex(bytes));
}

std::string ownExecutablePath(std::string_view operation) {
    // The kernel's link already has every symbolic link resolved.
    std::array<char, PATH_MAX + 1> buffer{};
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), PATH_MAX);
    if (length <= 0) {
        throw NativeFailure::systemCall(operation, errno);
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string ofOwnExecutable() {
    // Reading the running image through /proc rather than by path hashes the bytes actually running,
    // even when the file at the path was replaced by a rebuild after this process started.
    int descriptor = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw NativeFailure::systemCall("Reading helper executable", errno);
    }
    FileDescriptor owner(descriptor);
    Digest digest(Digest::Algorithm::sha256);
    if (!digest.usable()) {
        throw NativeFailure::sha256Unavailable();
    }
    if (!digest.updateFromDescriptor(descriptor)) {
        throw NativeFailure::systemCall("Reading helper executable", errno);
    }
    return required(digest.finishHex());
}

std::string forDesktop(std::string_view executableDigest, std::string_view desktopIdentity) {
    std::string material(executableDigest);
    material += '\n';
    material += desktopIdentity;
    return sha256Hex(material);
}

}  // namespace vek::runtime_key
