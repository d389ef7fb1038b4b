/*
 * Fetches the root window's pixels from the X server over xcb, reorders them and has libspng write
 * them to the given path as an RGB PNG. A step that fails leaves through refuse(), which prints
 * the reason and supplies the false for the caller. The connection, image reply, file and encoder
 * sit in unique_ptrs, so an early return releases whatever was acquired by then.
 */
#include "e2e/desktop_screenshot.h"

#include <spng.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace vek::e2e {
namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct ContextFreer {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

bool refuse(const char* why) {
    std::fprintf(stderr, "desktop screenshot: %s\n", why);
    return false;
}

}  // namespace

bool saveDesktopScreenshot(const std::string& path) {
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(xcb_connect(nullptr, nullptr));
    // xcb_connect reports failure through an error state, not a null pointer, and even a failed
    // connection has to be disconnected.
    if (xcb_connection_has_error(connection.get()))
        return refuse("no display");
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    if (screen->root_depth != 24)
        return refuse("only 24-bit screens are supported");

    // Depth 24 travels as 32 bits a pixel, blue first, on every server this runs against.
    int bitsPerPixel = 0;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == 24)
            bitsPerPixel = formats.data->bits_per_pixel;
    }
    // The size check and the copy below step 4 bytes a pixel with blue at the lowest address, so
    // another layout is turned away here.
    if (bitsPerPixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return refuse("unexpected pixel layout");
    }

    auto cookie = xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                screen->width_in_pixels, screen->height_in_pixels, ~0u);
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(connection.get(), cookie, nullptr), &std::free);
    if (!image)
        return refuse("the server gave no image");
    const std::uint8_t* pixels = xcb_get_image_data(image.get());
    std::size_t width = screen->width_in_pixels;
    std::size_t height = screen->height_in_pixels;
    if (static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < width * height * 4) {
        return refuse("short image");
    }

    std::vector<std::uint8_t> rgb(width * height * 3);
    // Drops the unused fourth byte and swaps blue and red: the bytes 10 20 30 0 become 30 20 10.
    for (std::size_t i = 0; i < width * height; ++i) {
        rgb[i * 3 + 0] = pixels[i * 4 + 2];
        rgb[i * 3 + 1] = pixels[i * 4 + 1];
        rgb[i * 3 + 2] = pixels[i * 4 + 0];
    }

    // Opened only once the pixels are converted, because "wb" empties an existing file; the
    // failures above leave it untouched.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return refuse("cannot write the file");
    // Declared after the file, so it is destroyed first, while the stream it writes to is still
    // open.
    std::unique_ptr<spng_ctx, ContextFreer> context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context || spng_set_png_file(context.get(), file.get()) != 0)
        return refuse("cannot start the encoder");
    spng_ihdr header{};
    header.width = static_cast<std::uint32_t>(width);
    header.height = static_cast<std::uint32_t>(height);
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    if (spng_set_ihdr(context.get(), &header) != 0 ||
        spng_encode_image(context.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
        return refuse("encoding failed");
    }
    return true;
}

}  // namespace vek::e2e
