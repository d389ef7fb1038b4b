// PNG encoding of captured windows. Speed matters more than the last percent of size: a window image is
// mostly flat colour, which the "up" filter and a fast zlib level already compress well, and the reply
// carries it as Base64 anyway.
#include <spng.h>

#include <cstdlib>
#include <memory>

#include "capture/window_capture.h"

namespace vek {

namespace {

struct SpngFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

}  // namespace

CapturedPNG WindowCapture::encode(const CapturedImage& image) {
    const bool rgb = image.channels == 3;
    if ((!rgb && image.channels != 4) || image.width <= 0 || image.height <= 0 || image.width > 0x7fffffff ||
        image.height > 0x7fffffff ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                                 static_cast<std::size_t>(image.channels)) {
        throw NativeFailure("NATIVE_ERROR", "PNG encoding failed");
    }
    std::unique_ptr<spng_ctx, SpngFree> context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context) {
        throw NativeFailure("NATIVE_ERROR", "Cannot create PNG encoder");
    }
    spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(context.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(context.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);

    spng_ihdr header{};
    header.width = static_cast<std::uint32_t>(image.width);
    header.height = static_cast<std::uint32_t>(image.height);
    header.bit_depth = 8;
    header.color_type = rgb ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_ihdr(context.get(), &header) != 0) {
        throw NativeFailure("NATIVE_ERROR", "Cannot create PNG encoder");
    }
    if (spng_encode_image(context.get(), image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE) != 0) {
        throw NativeFailure("NATIVE_ERROR", "PNG encoding failed");
    }
    std::size_t length = 0;
    int error = 0;
    std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(context.get(), &length, &error),
                                                       &std::free);
    if (!buffer || error != 0) {
        throw NativeFailure("NATIVE_ERROR", "PNG encoding failed");
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
    return CapturedPNG{std::vector<std::uint8_t>(bytes, bytes + length), image.width, image.height};
}

}  // namespace vek
