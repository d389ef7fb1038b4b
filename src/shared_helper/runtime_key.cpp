#include "shared_helper/runtime_key.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include "protocol/native_failure.h"

namespace vek::runtime_key {
namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned index = 0; index < length; ++index) {
        text.push_back(digits[bytes[index] >> 4]);
        text.push_back(digits[bytes[index] & 0x0f]);
    }
    return text;
}

DigestContext newSha256() {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw NativeFailure("NATIVE_IO", "SHA-256 is unavailable");
    }
    return context;
}

std::string finish(EVP_MD_CTX* context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) {
        throw NativeFailure("NATIVE_IO", "SHA-256 is unavailable");
    }
    return hex(digest.data(), length);
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    DigestContext context = newSha256();
    if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) {
        throw NativeFailure("NATIVE_IO", "SHA-256 is unavailable");
    }
    return finish(context.get());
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
    DigestContext context = newSha256();
    std::array<char, 1 << 16> block{};
    for (;;) {
        ssize_t count = ::read(descriptor, block.data(), block.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            int error = errno;
            ::close(descriptor);
            throw NativeFailure::systemCall("Reading helper executable", error);
        }
        if (count == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return finish(context.get());
}

std::string forDesktop(std::string_view executableDigest, std::string_view desktopIdentity) {
    std::string material(executableDigest);
    material += '\n';
    material += desktopIdentity;
    return sha256Hex(material);
}

}  // namespace vek::runtime_key
