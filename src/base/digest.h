#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sha256.h"

namespace vek {

// Message digests through OpenSSL, for bulk inputs: executables of applications, package provenance.
// Small inputs take `sha256Hex` (base/sha256.h), which needs no library initialisation.
// Failures come back as none (with errno for read errors): each caller turns them into its own failure.
class Digest {
public:
    enum class Algorithm { sha256, md5 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // False when the algorithm is unavailable or an update failed; finish() then answers none.
    bool usable() const { return usable_; }
    void update(const void* bytes, std::size_t size);
    // Reads `descriptor` to its end into the digest, retrying EINTR. False on a read error, errno kept.
    bool updateFromDescriptor(int descriptor);
    // Lower-case hexadecimal digits of the digest.
    std::optional<std::string> finishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool usable_ = false;
};

}  // namespace vek
