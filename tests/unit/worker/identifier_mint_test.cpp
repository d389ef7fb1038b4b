/*
 * Checks that ids are built as namespace, kind and number, with one counter for all kinds that
 * stops at the largest 64-bit value instead of wrapping.
 */
#include "worker/identifier_mint.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "native_failure_printer.h"
#include "protocol/native_failure.h"

namespace vek {
namespace {

// The fixed 4 and the [89AB] digit are the version and variant marks of a random UUID.
TEST(IdentifierMint, NamespaceIsACanonicalUpperCaseUUID) {
    IdentifierMint mint;
    static const std::regex canonical(
        "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    EXPECT_TRUE(std::regex_match(mint.identifierNamespace(), canonical)) << mint.identifierNamespace();
}

TEST(IdentifierMint, EveryMintHasItsOwnNamespace) {
    EXPECT_NE(IdentifierMint().identifierNamespace(), IdentifierMint().identifierNamespace());
}

TEST(IdentifierMint, KindsShareOneCounter) {
    IdentifierMint mint("NS", 0);
    EXPECT_EQ(mint.identifier("app"), "NS:app:1");
    EXPECT_EQ(mint.identifier("snapshot"), "NS:snapshot:2");
    EXPECT_EQ(mint.identifier("app"), "NS:app:3");
    EXPECT_EQ(mint.generation(), 3u);
}

TEST(IdentifierMint, LastNumberIsMintedOnceThenTheSpaceIsExhaustedWithoutChange) {
    constexpr auto last = std::numeric_limits<std::uint64_t>::max();
    // Starts one below the maximum, so exactly one number is left.
    IdentifierMint mint("NS", last - 1);
    EXPECT_EQ(mint.identifier("app"), "NS:app:18446744073709551615");
    // The second attempt shows that a failed mint leaves the counter at its maximum; a wrap to 0
    // would reissue old ids.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            mint.identifier("snapshot");
            FAIL() << "minted past the end";
        } catch (const NativeFailure& failure) {
            EXPECT_EQ(failure, NativeFailure("NATIVE_ERROR", "Native identity space exhausted"));
        }
        EXPECT_EQ(mint.generation(), last);
    }
}

}  // namespace
}  // namespace vek
