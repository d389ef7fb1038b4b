/*
 * Unpacks 4-byte server pixels into tightly packed 3- or 4-byte output, choosing the channel
 * offsets once from the byte order and undoing the alpha premultiplication pixel by pixel.
 */
#include "platform/linux/x11_pixels.h"

#include <algorithm>

namespace vek {

namespace {

std::uint8_t straighten(std::uint8_t premultiplied, std::uint8_t alpha) {
    // Adding half of alpha rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128.
    // Alpha must not be 0.
    const unsigned value = (premultiplied * 255u + alpha / 2u) / alpha;
    // A colour above its alpha would exceed 255 and wrap in the cast.
    return static_cast<std::uint8_t>(std::min(value, 255u));
}

}  // namespace

void convertServerPixels(const std::uint8_t* source, std::size_t pixels, bool alpha,
                         bool leastSignificantFirst, std::uint8_t* out) {
    const int b = leastSignificantFirst ? 0 : 3, g = leastSignificantFirst ? 1 : 2,
              r = leastSignificantFirst ? 2 : 1, a = leastSignificantFirst ? 3 : 0;
    if (!alpha) {
        for (std::size_t i = 0; i < pixels; ++i, source += 4, out += 3) {
            out[0] = source[r];
            out[1] = source[g];
            out[2] = source[b];
        }
        return;
    }
    for (std::size_t i = 0; i < pixels; ++i, source += 4, out += 4) {
        const std::uint8_t opacity = source[a];
        if (opacity == 255) {
            out[0] = source[r];
            out[1] = source[g];
            out[2] = source[b];
        } else if (opacity == 0) {
            // No colour can be recovered by dividing by zero.
            out[0] = out[1] = out[2] = 0;
        } else {
            out[0] = straighten(source[r], opacity);
            out[1] = straighten(source[g], opacity);
            out[2] = straighten(source[b], opacity);
        }
        out[3] = opacity;
    }
}

}  // namespace vek
