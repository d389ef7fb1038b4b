/*
 * Checks the project's own SHA-256 twice: against fixed digests, and against the Digest class for
 * each length from 0 to 200. The second test also feeds the same bytes through the incremental
 * interface, so buffering across calls must give the same result as one whole input.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/digest.h"

namespace vek {
namespace {

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Two blocks: the padding does not fit behind 56 bytes.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(sha256Hex(entry.input), entry.digest) << entry.input.size() << " bytes";
    }
}

// Every length around the block and padding boundaries, fed whole and in uneven pieces, against OpenSSL.
TEST(Sha256, AgreesWithOpenSSLAcrossBlockBoundariesAndPieces) {
    std::string bytes;
    for (std::size_t length = 0; length <= 200; ++length) {
        Digest reference(Digest::Algorithm::sha256);
        reference.update(bytes.data(), bytes.size());
        std::optional<std::string> expected = reference.finishHex();
        ASSERT_TRUE(expected);
        EXPECT_EQ(sha256Hex(bytes), *expected) << length;

        Sha256 pieces;
        // Piece sizes run 1, 4, 7, 3, 6, 9, 5, 8 and then repeat from 4, so block boundaries fall
        // at varying places inside a piece. The last piece is clipped to what is left, and length
        // 0 finishes without any update.
        for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece % 7 + 3) {
            pieces.update(bytes.data() + at, std::min(piece, bytes.size() - at));
        }
        std::array<unsigned char, 32> digest = pieces.finish();
        EXPECT_EQ(hexDigits(digest.data(), digest.size()), *expected) << length << " in pieces";
        // Grows the input only after its checks, so its size equals length at the top of each
        // round.
        bytes.push_back(static_cast<char>(length * 37 + 11));
    }
}

}  // namespace
}  // namespace vek
