/*
 * Checks how property replies are decoded into numbers and text, and how a failed connection is
 * reported. No server is needed for the decoding: replies are assembled in memory and passed to
 * static functions. Wrong formats and null replies must come back as empty answers.
 */
#include "platform/linux/x11_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/native_failure.h"

namespace vek {
namespace {

// A property reply as xcb lays it out: the fixed header, then the value bytes.
std::vector<std::uint8_t> reply(std::uint8_t format, const void* value, std::uint32_t items) {
    // The format is the number of bits in an item, so three items of format 32 take 12 bytes.
    std::uint32_t bytes = items * (format / 8);
    std::vector<std::uint8_t> buffer(sizeof(xcb_get_property_reply_t) + bytes);
    xcb_get_property_reply_t header{};
    header.format = format;
    header.type = XCB_ATOM_CARDINAL;
    header.value_len = items;
    // The protocol counts the length in units of four bytes, rounded up: 7 bytes give 2.
    header.length = (bytes + 3) / 4;
    std::memcpy(buffer.data(), &header, sizeof header);
    std::memcpy(buffer.data() + sizeof header, value, bytes);
    return buffer;
}

// The pointer borrows the buffer, which has to outlive it. A temporary passed in lasts until the
// end of the full expression.
const xcb_get_property_reply_t* view(const std::vector<std::uint8_t>& buffer) {
    return reinterpret_cast<const xcb_get_property_reply_t*>(buffer.data());
}

TEST(X11Connection, DecodesCardinalsOnlyFromThirtyTwoBitProperties) {
    std::uint32_t values[] = {1, 2, 0xFFFFFFFF};
    auto cardinals = reply(32, values, 3);
    EXPECT_EQ(X11Connection::cardinals(view(cardinals)), (std::vector<std::uint32_t>{1, 2, 0xFFFFFFFF}));
    EXPECT_EQ(X11Connection::cardinal(view(cardinals)), 1u);

    // Four bytes would fill one 32-bit number exactly, so only the format can be the reason for
    // refusing them.
    auto text = reply(8, "abcd", 4);
    EXPECT_TRUE(X11Connection::cardinals(view(text)).empty());
    EXPECT_EQ(X11Connection::cardinal(view(text)), std::nullopt);
    EXPECT_EQ(X11Connection::cardinal(nullptr), std::nullopt);
}

TEST(X11Connection, TextDropsTrailingZeroBytesAndRefusesOtherFormats) {
    // The count of 7 covers five letters and the two written zeros, not the literal's own
    // terminator.
    auto title = reply(8, "Title\0\0", 7);
    EXPECT_EQ(X11Connection::text(view(title)), "Title");
    // A property that exists but is empty is an empty string, unlike a missing reply, which has no
    // value.
    auto empty = reply(8, "", 0);
    EXPECT_EQ(X11Connection::text(view(empty)), "");
    std::uint32_t number = 5;
    EXPECT_EQ(X11Connection::text(view(reply(32, &number, 1))), std::nullopt);
    EXPECT_EQ(X11Connection::text(nullptr), std::nullopt);
}

TEST(X11Connection, OpeningAnAbsentDisplayFailsWithANativeFailure) {
    try {
        X11Connection::open(":31999");
        FAIL();
    } catch (const NativeFailure& failure) {
        EXPECT_EQ(failure.code(), "NATIVE_ERROR");
        EXPECT_NE(failure.message().find(":31999"), std::string::npos);
    }
}

}  // namespace
}  // namespace vek
