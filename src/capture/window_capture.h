#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/capture_completion.h"
#include "capture/capture_target.h"
#include "capture/screenshot_trace.h"
#include "platform/screen_capture.h"

namespace vek {

class CancellationLatch;
class TaskCancellation;

// What a system capture gets to work with: the window, the connection's latch, the calling task, the
// trace, and the capture's own cancellation flag (set once the caller was answered because it was
// cancelled; the system capture then stops at its next check and its frame is dropped anyway).
struct CaptureRequest {
    CaptureTarget target;
    std::shared_ptr<CancellationLatch> cancellation;
    std::shared_ptr<const TaskCancellation> task;  // may be null
    std::optional<ScreenshotTrace> trace;
    std::function<bool()> isCancelled;

    void mark(std::string_view stage) const {
        if (trace) {
            trace->mark(stage);
        }
    }
    // Whether the calling task or the connection was cancelled ("Helper operation cancelled").
    bool helperCancelled() const;
};

// Takes still images of application windows, one system capture at a time in the whole process. A
// cancelled caller is answered at once; the system capture it started runs on, its late frame is dropped,
// and until it has delivered, further captures fail with "CAPTURE_BUSY" while every other kind of native
// operation stays available.
//
// Threads: requireAvailable() from any thread; capture() awaited on the main context. The starter runs on
// the main context and completes from any thread.
// Owner: the serve process (one per process, shared by every connection).
class WindowCapture {
public:
    using Completion = std::function<void(CaptureResult)>;
    // Starts one system capture and calls `completion` exactly once, from any thread.
    using Starter = std::function<void(CaptureRequest request, Completion completion)>;

    explicit WindowCapture(Starter start);
    WindowCapture(const WindowCapture&) = delete;
    WindowCapture& operator=(const WindowCapture&) = delete;

    // Throws "CAPTURE_BUSY" while a system capture is outstanding.
    void requireAvailable() const;
    bool isBusy() const;

    asio::awaitable<CapturedPNG> capture(CaptureTarget target,
                                         std::shared_ptr<CancellationLatch> cancellation,
                                         std::optional<ScreenshotTrace> trace,
                                         std::shared_ptr<const TaskCancellation> task);

    static NativeFailure busyFailure();

    // The image as a PNG file, compressed for speed rather than size (RGB when the image has no alpha
    // channel). Throws "NATIVE_ERROR".
    static CapturedPNG encode(const CapturedImage& image);

private:
    struct Slot;

    Starter start_;
    std::shared_ptr<Slot> slot_;
};

}  // namespace vek
