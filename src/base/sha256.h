#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vek {

// SHA-256 (FIPS 180-4) of small inputs: runtime keys, lock names, authorisation ids.
//
// The stdio client needs a digest of a few hundred bytes per start, and OpenSSL's initialisation (loading
// its providers and tables) cost it more than the rest of its request; this needs no library. Bulk
// digests of files (application executables) stay with `Digest`, whose OpenSSL code is several times
// faster on large inputs.
class Sha256 {
public:
    Sha256();
    void update(const void* bytes, std::size_t size);
    // The digest; the object is spent afterwards.
    std::array<unsigned char, 32> finish();

private:
    void compress(const unsigned char* block);

    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, 64> block_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;  // bytes hashed so far
};

// Lower-case hexadecimal digits of `bytes`.
std::string hexDigits(const unsigned char* bytes, std::size_t size);
// 64 lower-case hexadecimal digits of the SHA-256 digest of `bytes`.
std::string sha256Hex(std::string_view bytes);

}  // namespace vek
