#include "platform/linux/x11_screen_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <atomic>
#include <cstring>

#include "platform/linux/x11_pixels.h"

namespace vek {

namespace {

std::string xError(const char* what, const xcb_generic_error_t* error) {
    return std::string(what) + " failed (X error " + std::to_string(error ? error->error_code : 0) + ")";
}

bool extensionPresent(xcb_connection_t* connection, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
    return data != nullptr && data->present != 0;
}

// Bits per pixel of a depth in the server's Z-format images; 0 when the server lists none.
std::uint8_t bitsPerPixel(const xcb_setup_t* setup, std::uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         xcb_format_next(&formats)) {
        if (formats.data->depth == depth) {
            return formats.data->bits_per_pixel;
        }
    }
    return 0;
}

}  // namespace

// A System V shared memory segment attached to the server, reused across captures and grown on demand.
// The id is removed as soon as both sides are attached, so the memory goes when the last one detaches
// (also when the helper dies).
struct X11ScreenCapture::Segment {
    xcb_connection_t* connection = nullptr;
    xcb_shm_seg_t id = 0;
    std::uint8_t* memory = nullptr;
    std::size_t size = 0;

    ~Segment() {
        if (id != 0) {
            xcb_shm_detach(connection, id);
            xcb_flush(connection);
        }
        if (memory != nullptr) {
            ::shmdt(memory);
        }
    }

    // None when the server cannot attach it (a remote display): the caller falls back to plain replies.
    static std::unique_ptr<Segment> attach(xcb_connection_t* connection, std::size_t size) {
        int shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shmid < 0) {
            return nullptr;
        }
        void* address = ::shmat(shmid, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            ::shmctl(shmid, IPC_RMID, nullptr);
            return nullptr;
        }
        auto segment = std::make_unique<Segment>();
        segment->connection = connection;
        segment->memory = static_cast<std::uint8_t*>(address);
        segment->size = size;
        xcb_shm_seg_t id = xcb_generate_id(connection);
        XcbError error(xcb_request_check(
            connection, xcb_shm_attach_checked(connection, id, static_cast<std::uint32_t>(shmid), 0)));
        ::shmctl(shmid, IPC_RMID, nullptr);
        if (error) {
            return nullptr;
        }
        segment->id = id;
        return segment;
    }
};

X11ScreenCapture::X11ScreenCapture(X11Display& display, WindowServer& windows)
    : display_(display), windows_(windows) {
    // Redirected from the start, so that windows covered by others have repainted their own pixmaps long
    // before anyone captures them.
    queue_.enqueue([this] { prepared(); });
}

X11ScreenCapture::~X11ScreenCapture() = default;

std::shared_ptr<X11Connection> X11ScreenCapture::prepared() {
    std::shared_ptr<X11Connection> x = display_.connection();
    if (!x || x == prepared_) {
        return x;
    }
    segment_.reset();  // attached to the old connection, which is gone
    prepared_ = x;
    xcb_connection_t* c = x->get();
    bool composite = false;
    if (extensionPresent(c, &xcb_composite_id)) {
        // NameWindowPixmap needs 0.2.
        XcbReply<xcb_composite_query_version_reply_t> version(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        if (version && (version->major_version > 0 || version->minor_version >= 2)) {
            // Automatic redirection: the server still paints the screen; each top-level window (now and
            // later) just keeps its contents in a pixmap of its own. It ends with our connection.
            XcbError error(xcb_request_check(c, xcb_composite_redirect_subwindows_checked(
                                                    c, x->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
            composite = !error;
        }
    }
    composite_ = composite;
    bool sharedMemory = false;
    if (extensionPresent(c, &xcb_shm_id)) {
        XcbReply<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        sharedMemory = version != nullptr;
    }
    sharedMemory_ = sharedMemory;
    return x;
}

bool X11ScreenCapture::accessAllowed() {
    std::shared_ptr<X11Connection> x = display_.connection();
    if (!x || !x->healthy()) {
        return false;
    }
    // The display answers: one cheap round trip.
    xcb_connection_t* c = x->get();
    XcbReply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return focus != nullptr;
}

void X11ScreenCapture::shareableContent(std::function<void(ShareableContentResult)> completion) {
    queue_.enqueue([this, completion = std::move(completion)] {
        ShareableContentResult result;
        std::shared_ptr<X11Connection> x = prepared();
        if (!x || !x->healthy()) {
            result.errorDescription = "The X display is not reachable";
            completion(std::move(result));
            return;
        }
        std::optional<std::vector<RawWindowEntry>> entries = windows_.windowList();
        if (!entries) {
            result.errorDescription = "The X display did not list its windows";
            completion(std::move(result));
            return;
        }
        std::vector<ShareableWindow> windows;
        for (const RawWindowEntry& entry : *entries) {
            if (!entry.number || !entry.bounds || !entry.isOnScreen.value_or(false)) {
                continue;
            }
            const RawWindowBounds& bounds = *entry.bounds;
            windows.push_back(ShareableWindow{*entry.number, entry.ownerPID, bounds.x.value_or(0),
                                              bounds.y.value_or(0), bounds.width.value_or(0),
                                              bounds.height.value_or(0)});
        }
        result.windows = std::move(windows);
        completion(std::move(result));
    });
}

CaptureSurface X11ScreenCapture::surface(const ShareableWindow& window) {
    return CaptureSurface{window.width, window.height, 1};
}

void X11ScreenCapture::captureImage(const ShareableWindow& window, std::int64_t pixelWidth,
                                    std::int64_t pixelHeight,
                                    std::function<void(CaptureImageResult)> completion) {
    queue_.enqueue([this, window, pixelWidth, pixelHeight, completion = std::move(completion)] {
        CaptureImageResult result;
        try {
            result = grab(window, pixelWidth, pixelHeight);
        } catch (const std::exception& error) {
            result = CaptureImageResult();
            result.errorDescription = error.what();
        }
        completion(std::move(result));
    });
}

CaptureImageResult X11ScreenCapture::grab(const ShareableWindow& window, std::int64_t pixelWidth,
                                          std::int64_t pixelHeight) {
    auto failed = [](std::string description) {
        CaptureImageResult failure;
        failure.errorDescription = std::move(description);
        return failure;
    };
    std::shared_ptr<X11Connection> x = prepared();
    if (!x || !x->healthy()) {
        return failed("The X display is not reachable");
    }
    if (pixelWidth > 0x7fff || pixelHeight > 0x7fff) {
        return failed("Window is too large to capture");
    }
    xcb_connection_t* c = x->get();

    // The top-level window (the window manager's frame, or the client itself without one). Each step asks
    // for the window's place in the tree and, in the same round trip, for what the capture needs of it
    // should it be the top-level one.
    xcb_window_t top = window.windowID;
    XcbReply<xcb_get_geometry_reply_t> geometry;
    XcbReply<xcb_get_window_attributes_reply_t> attributes;
    XcbReply<xcb_translate_coordinates_reply_t> origin;
    for (int depth = 0;; ++depth) {
        auto treeCookie = xcb_query_tree(c, top);
        auto geometryCookie = xcb_get_geometry(c, top);
        auto attributesCookie = xcb_get_window_attributes(c, top);
        auto originCookie = xcb_translate_coordinates(c, top, x->root(), 0, 0);
        XcbError error;
        auto tree = readReply(c, xcb_query_tree_reply, treeCookie, &error);
        if (tree && depth < 64 && tree->parent != tree->root && tree->parent != XCB_WINDOW_NONE) {
            xcb_discard_reply(c, geometryCookie.sequence);
            xcb_discard_reply(c, attributesCookie.sequence);
            xcb_discard_reply(c, originCookie.sequence);
            top = tree->parent;
            continue;
        }
        geometry.reset(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        attributes.reset(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
        origin.reset(xcb_translate_coordinates_reply(c, originCookie, nullptr));
        if (!tree) {
            return failed(xError("Reading the window tree", error.get()));
        }
        break;
    }
    if (!geometry || !attributes || !origin) {
        return failed("Window disappeared during capture");
    }
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
        return failed("Window is not viewable");
    }

    // The outer bounds inside the top-level window; whatever lies outside it is not the window's (a
    // frame that changed meanwhile shows as an image of another size).
    std::int64_t left = static_cast<std::int64_t>(window.x) - origin->dst_x;
    std::int64_t topEdge = static_cast<std::int64_t>(window.y) - origin->dst_y;
    std::int64_t right = std::min<std::int64_t>(left + pixelWidth, geometry->width);
    std::int64_t bottom = std::min<std::int64_t>(topEdge + pixelHeight, geometry->height);
    left = std::max<std::int64_t>(left, 0);
    topEdge = std::max<std::int64_t>(topEdge, 0);
    if (right <= left || bottom <= topEdge) {
        return failed("Window frame does not cover its bounds");
    }
    auto width = static_cast<std::uint16_t>(right - left);
    auto height = static_cast<std::uint16_t>(bottom - topEdge);

    CaptureImageResult result;
    result.image.emplace();
    std::optional<std::string> error;
    if (composite_) {
        // Naming the pixmap and reading it go out together (one round trip): when naming failed, the read
        // fails too, and naming's own error is the one reported.
        xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_void_cookie_t naming = xcb_composite_name_window_pixmap_checked(c, top, pixmap);
        error = readPixels(*x, pixmap, static_cast<std::int16_t>(left), static_cast<std::int16_t>(topEdge),
                           width, height, geometry->depth, *result.image);
        XcbError named(xcb_request_check(c, naming));
        if (named) {
            return failed(xError("Naming the window pixmap", named.get()));
        }
        xcb_free_pixmap(c, pixmap);
        xcb_flush(c);
        result.route = sharedMemory_ ? "composite-shm" : "composite";
    } else {
        error = readPixels(*x, top, static_cast<std::int16_t>(left), static_cast<std::int16_t>(topEdge),
                           width, height, geometry->depth, *result.image);
        result.route = sharedMemory_ ? "getimage-shm" : "getimage";
    }
    if (error) {
        return failed(*error);
    }
    return result;
}

std::optional<std::string> X11ScreenCapture::readPixels(X11Connection& connection, xcb_drawable_t drawable,
                                                        std::int16_t x, std::int16_t y, std::uint16_t width,
                                                        std::uint16_t height, std::uint8_t depth,
                                                        CapturedImage& image) {
    xcb_connection_t* c = connection.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (bitsPerPixel(setup, depth) != 32 || (depth != 24 && depth != 32)) {
        return "Unsupported window pixel format (depth " + std::to_string(depth) + ")";
    }
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    const std::uint8_t* source = nullptr;
    XcbReply<xcb_get_image_reply_t> plain;

    if (sharedMemory_) {
        if (!segment_ || segment_->size < pixels * 4) {
            segment_.reset();
            // Room for a somewhat larger window next time, rounded to whole pages.
            segment_ = Segment::attach(c, (pixels * 4 + pixels + 4095) / 4096 * 4096);
        }
        if (segment_) {
            XcbError error;
            auto reply = readReply(c, xcb_shm_get_image_reply,
                                   xcb_shm_get_image(c, drawable, x, y, width, height, ~0u,
                                                     XCB_IMAGE_FORMAT_Z_PIXMAP, segment_->id, 0),
                                   &error);
            if (!reply) {
                return xError("Reading the window image", error.get());
            }
            source = segment_->memory;
        } else {
            sharedMemory_ = false;  // the server cannot reach our memory (a remote display)
        }
    }
    if (source == nullptr) {
        XcbError error;
        plain = readReply(c, xcb_get_image_reply,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u),
                          &error);
        if (!plain) {
            return xError("Reading the window image", error.get());
        }
        if (static_cast<std::size_t>(xcb_get_image_data_length(plain.get())) < pixels * 4) {
            return "The window image came back short";
        }
        source = xcb_get_image_data(plain.get());
    }

    // A depth-24 window has no alpha.
    const bool alpha = depth == 32;
    image.width = width;
    image.height = height;
    image.channels = alpha ? 4 : 3;
    image.rgba.resize(pixels * static_cast<std::size_t>(image.channels));
    convertServerPixels(source, pixels, alpha, setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST,
                        image.rgba.data());
    return std::nullopt;
}

}  // namespace vek
