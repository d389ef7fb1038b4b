/*
 * Runs an incremental OpenSSL digest behind one flag: construction sets it once the context exists
 * and is initialised, a failed update clears it, and finishHex() gives digits only while it is
 * set.
 */
#include "base/digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vek {

struct Digest::Context {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
};

Digest::Digest(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    const EVP_MD* type = algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_md5();
    usable_ = context_->context && EVP_DigestInit_ex(context_->context.get(), type, nullptr) == 1;
}

Digest::~Digest() = default;

void Digest::update(const void* bytes, std::size_t size) {
    if (usable_ && EVP_DigestUpdate(context_->context.get(), bytes, size) != 1) {
        usable_ = false;
    }
}

bool Digest::updateFromDescriptor(int descriptor) {
    std::array<unsigned char, 1 << 16> block{};
    for (;;) {
        ssize_t count = ::read(descriptor, block.data(), block.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        // A failed update does not end the loop: reading goes on to the end and still returns
        // true, and the failure shows as none from finishHex().
        update(block.data(), static_cast<std::size_t>(count));
    }
}

std::optional<std::string> Digest::finishHex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    if (!usable_ || EVP_DigestFinal_ex(context_->context.get(), digest.data(), &length) != 1) {
        return std::nullopt;
    }
    // Finalising uses the context up. With the flag cleared, a second call answers none and later
    // updates do nothing.
    usable_ = false;
    return hexDigits(digest.data(), length);
}

}  // namespace vek
