#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/native_serial_executor.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_display.h"
#include "platform/screen_capture.h"
#include "platform/window_server.h"

namespace vek {

// Window capture on X11. The shareable windows are the window server's own list (same numbers, same
// outer frames, same owners as listWindows); windows that are not on screen (unmapped, minimised, on
// another desktop) are left out, so capturing them fails as unavailable.
//
// Pixels: with the Composite extension, every top-level window is redirected (automatically: the server
// keeps painting the screen itself) from the start, so each frame window keeps its own contents in an
// off-screen pixmap and an occluded window still captures what it shows, not what covers it. The image
// is read from NameWindowPixmap of the frame, cut to the outer bounds. Without Composite the frame's
// rectangle is read with GetImage, which shows whatever is on screen there. MIT-SHM carries the pixels
// when the server offers it (a local display); otherwise they come in the GetImage reply. Scale is 1.
//
// The redirection and the shared memory belong to one connection: after the display's connection was
// reopened they are set up again on the new one.
//
// Threads: any thread. The round trips run on the backend's own "qor.vek.capture" queue, where the
// completions are called, on the process's one X connection (xcb is thread-safe).
class X11ScreenCapture final : public ScreenCapture {
public:
    // Both must outlive the capture.
    X11ScreenCapture(X11Display& display, WindowServer& windows);
    ~X11ScreenCapture() override;
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    bool accessAllowed() override;
    void shareableContent(std::function<void(ShareableContentResult)> completion) override;
    CaptureSurface surface(const ShareableWindow& window) override;
    void captureImage(const ShareableWindow& window, std::int64_t pixelWidth, std::int64_t pixelHeight,
                      std::function<void(CaptureImageResult)> completion) override;

    bool hasComposite() const { return composite_; }
    bool hasSharedMemory() const { return sharedMemory_; }

private:
    struct Segment;
    // On the capture queue only.
    // The display's connection, with the redirection and the extensions' presence set up for it; null
    // when the display cannot be reached.
    std::shared_ptr<X11Connection> prepared();
    CaptureImageResult grab(const ShareableWindow& window, std::int64_t pixelWidth, std::int64_t pixelHeight);
    std::optional<std::string> readPixels(X11Connection& connection, xcb_drawable_t drawable, std::int16_t x,
                                          std::int16_t y, std::uint16_t width, std::uint16_t height,
                                          std::uint8_t depth, CapturedImage& image);

    X11Display& display_;
    WindowServer& windows_;
    std::atomic<bool> composite_{false};
    std::atomic<bool> sharedMemory_{false};  // cleared on the capture queue when attaching fails
    // Capture queue only.
    std::shared_ptr<X11Connection> prepared_;
    std::unique_ptr<Segment> segment_;
    // Declared last: destroyed first, so queued captures finish while the rest still exists.
    NativeSerialExecutor queue_{"qor.vek.capture"};
};

}  // namespace vek
