/*
 * Checks the conversion of a server's premultiplied pixels to straight colour, one pixel per case.
 * Every case runs in both byte orders and must give the same bytes.
 */
#include "platform/linux/x11_pixels.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

namespace vek {
namespace {

// The expected bytes are red, green, blue, followed by alpha only when the flag is set.
struct PixelCase {
    const char* name;
    std::array<std::uint8_t, 4> argb;  // as the server holds it: premultiplied
    bool alpha;
    std::vector<std::uint8_t> expected;
};

// The test framework finds this by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const PixelCase& c, std::ostream* out) {
    *out << c.name;
}

class ServerPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(ServerPixels, ComeOutAsStraightColourInEitherByteOrder) {
    const PixelCase& c = GetParam();
    const std::array<std::uint8_t, 4> lsbFirst = {c.argb[3], c.argb[2], c.argb[1], c.argb[0]};
    for (bool leastSignificantFirst : {true, false}) {
        const std::array<std::uint8_t, 4>& source = leastSignificantFirst ? lsbFirst : c.argb;
        // Sized from the expected bytes, so their number must agree with the alpha flag: three
        // without, four with.
        std::vector<std::uint8_t> out(c.expected.size());
        convertServerPixels(source.data(), 1, c.alpha, leastSignificantFirst, out.data());
        EXPECT_EQ(out, c.expected) << (leastSignificantFirst ? "LSB first" : "MSB first");
    }
}

// Straight colour is the stored value times 255 divided by alpha: 0x40 at alpha 0x80 is 127.5,
// rounded up to 0x80. 0x20 at alpha 0x10 would be 510 and is held at 255. Alpha 0 cannot be
// divided by and gives zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerPixels,
    ::testing::Values(
        PixelCase{"OpaqueWithoutAlpha", {0xff, 10, 20, 30}, false, {10, 20, 30}},
        PixelCase{"DepthTwentyFourIgnoresTheUnusedByte", {0x00, 10, 20, 30}, false, {10, 20, 30}},
        PixelCase{"OpaqueWithAlpha", {0xff, 10, 20, 30}, true, {10, 20, 30, 0xff}},
        PixelCase{"HalfTransparentWhiteStaysWhite", {0x80, 0x80, 0x80, 0x80}, true, {255, 255, 255, 0x80}},
        PixelCase{"HalfTransparentRed", {0x80, 0x40, 0x00, 0x00}, true, {0x80, 0, 0, 0x80}},
        PixelCase{"FullyTransparentIsBlack", {0x00, 0x00, 0x00, 0x00}, true, {0, 0, 0, 0}},
        PixelCase{"OutOfRangeColourIsClamped", {0x10, 0x20, 0x10, 0x00}, true, {255, 255, 0, 0x10}}),
    [](const ::testing::TestParamInfo<PixelCase>& pixelCase) { return std::string(pixelCase.param.name); });

}  // namespace
}  // namespace vek
