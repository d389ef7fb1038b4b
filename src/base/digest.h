#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// Message digests through OpenSSL, for the runtime key, application identities and package provenance.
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

// Lower-case hexadecimal digits of `bytes`.
std::string hexDigits(const unsigned char* bytes, std::size_t size);
// 64 lower-case hexadecimal digits of the SHA-256 digest of `bytes`; none when SHA-256 is unavailable.
std::optional<std::string> sha256Hex(std::string_view bytes);

}  // namespace vek
