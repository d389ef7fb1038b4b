#include "shared_helper/runtime_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>

#include "base/elf_build_id.h"
#include "base/file_descriptor.h"
#include "base/sha256.h"
#include "protocol/native_failure.h"

namespace vek::runtime_key {

std::string sha256Hex(std::string_view bytes) {
    return vek::sha256Hex(bytes);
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

std::string ofExecutable(const std::string& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw NativeFailure::systemCall("Reading helper executable", errno);
    }
    FileDescriptor owner(descriptor);
    return ofDescriptor(descriptor);
}

std::string ofDescriptor(int descriptor) {
    // The build id is the linker's digest of the linked output; hashing the whole file ourselves (tens of
    // megabytes with debug information) cost more than everything else a client does. Without one, the
    // file's own digest is the identity, as it always was.
    if (std::optional<std::string> buildID = readGnuBuildID(descriptor)) {
        return "gnu-build-id:" + *buildID;
    }
    // Read with the small digest: this is the client's program, which links no digest library.
    Sha256 digest;
    std::array<char, 1 << 16> block{};
    for (;;) {
        ssize_t count = ::read(descriptor, block.data(), block.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw NativeFailure::systemCall("Reading helper executable", errno);
        }
        if (count == 0) {
            break;
        }
        digest.update(block.data(), static_cast<std::size_t>(count));
    }
    std::array<unsigned char, 32> value = digest.finish();
    return hexDigits(value.data(), value.size());
}

std::string ofOwnExecutable() {
    // The running image, even when the file at its path was replaced by a rebuild after it started.
    return ofExecutable("/proc/self/exe");
}

std::string forDesktop(std::string_view executableIdentity, std::string_view desktopIdentity) {
    std::string material(executableIdentity);
    material += '\n';
    material += desktopIdentity;
    return sha256Hex(material);
}

}  // namespace vek::runtime_key
