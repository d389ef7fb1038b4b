/*
 * Computes SHA-256 incrementally: update() cuts the input into 64-byte blocks, compress() mixes
 * each block into state_, and finish() pads the last one and reads the digest out of state_.
 * Between calls block_ holds the buffered_ bytes, always fewer than 64, that do not fill a block
 * yet. finish() sends its padding through update() too, which changes the state, so an object
 * serves one message. sha256Hex() wraps the whole sequence for input that is already in memory.
 */
#include "base/sha256.h"

#include <bit>
#include <cstring>

namespace vek {
namespace {

constexpr std::array<std::uint32_t, 64> roundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t bigEndianWord(const unsigned char* bytes) {
    // The bytes are widened to unsigned before the shift; as plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {
}

void Sha256::compress(const unsigned char* block) {
    std::array<std::uint32_t, 64> schedule{};
    for (std::size_t index = 0; index < 16; ++index) {
        schedule[index] = bigEndianWord(block + index * 4);
    }
    // Each later word depends on words 2, 7, 15 and 16 places back, so the schedule is filled in
    // ascending order. Sums wrap at 32 bits, as the algorithm requires.
    for (std::size_t index = 16; index < 64; ++index) {
        std::uint32_t early = schedule[index - 15];
        std::uint32_t late = schedule[index - 2];
        std::uint32_t sigma0 = std::rotr(early, 7) ^ std::rotr(early, 18) ^ (early >> 3);
        std::uint32_t sigma1 = std::rotr(late, 17) ^ std::rotr(late, 19) ^ (late >> 10);
        schedule[index] = schedule[index - 16] + sigma0 + schedule[index - 7] + sigma1;
    }
    // This copies the state: the rounds change the copies, and the old values are still needed for
    // the additions at the end.
    auto [a, b, c, d, e, f, g, h] = state_;
    for (std::size_t index = 0; index < 64; ++index) {
        std::uint32_t sum1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
        std::uint32_t choice = (e & f) ^ (~e & g);
        std::uint32_t first = h + sum1 + choice + roundConstants[index] + schedule[index];
        std::uint32_t sum0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
        std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t second = sum0 + majority;
        // The shift runs from h down to a so that each variable takes its neighbour's value from
        // before this round.
        h = g;
        g = f;
        f = e;
        e = d + first;
        d = c;
        c = b;
        b = a;
        a = first + second;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void Sha256::update(const void* bytes, std::size_t size) {
    const auto* input = static_cast<const unsigned char*>(bytes);
    length_ += size;
    if (buffered_ > 0) {
        // Tops up the partial block first. With 40 bytes buffered and 100 arriving, 24 complete
        // the block, 64 are compressed directly from the caller's memory and 12 are kept.
        std::size_t taken = std::min(size, block_.size() - buffered_);
        std::memcpy(block_.data() + buffered_, input, taken);
        buffered_ += taken;
        input += taken;
        size -= taken;
        if (buffered_ < block_.size()) {
            return;
        }
        compress(block_.data());
        buffered_ = 0;
    }
    for (; size >= block_.size(); input += block_.size(), size -= block_.size()) {
        compress(input);
    }
    if (size > 0) {
        std::memcpy(block_.data(), input, size);
        buffered_ = size;
    }
}

std::array<unsigned char, 32> Sha256::finish() {
    // Taken before the padding, because update() adds the padding bytes to length_ as well.
    std::uint64_t bits = length_ * 8;
    // A one bit, zeros up to 56 bytes of the last block, then the length in bits, big-endian.
    static constexpr unsigned char padding[64] = {0x80};
    // The count includes the leading 0x80 byte and runs from 1 to 64. With 3 bytes buffered it is
    // 53, which leaves room for the length in the same block; with 60 it is also 60, which fills
    // this block and 56 bytes of another.
    std::size_t zeros = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
    update(padding, zeros);
    unsigned char length[8];
    for (std::size_t index = 0; index < 8; ++index) {
        length[index] = static_cast<unsigned char>(bits >> (56 - 8 * index));
    }
    // These eight bytes complete the block exactly, so update() compresses it and state_ is final
    // before it is read below.
    update(length, sizeof length);
    std::array<unsigned char, 32> digest{};
    for (std::size_t index = 0; index < 8; ++index) {
        for (std::size_t byte = 0; byte < 4; ++byte) {
            digest[index * 4 + byte] = static_cast<unsigned char>(state_[index] >> (24 - 8 * byte));
        }
    }
    return digest;
}

std::string hexDigits(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t index = 0; index < size; ++index) {
        // The high half goes first and zeros are kept, so 0x0a gives "0a" and the text has two
        // digits for each byte.
        text.push_back(digits[bytes[index] >> 4]);
        text.push_back(digits[bytes[index] & 0x0f]);
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    std::array<unsigned char, 32> value = digest.finish();
    return hexDigits(value.data(), value.size());
}

}  // namespace vek
