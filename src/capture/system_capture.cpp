/*
 * Carries a window capture through a chain of callbacks: list the shareable windows, match and
 * check the target, take the image, encode it as PNG. Each step receives the same shared Run, and
 * either starts the next step or delivers a result and ends the chain. Exceptions are caught
 * within each step and become a delivered failure, because no caller is left on the stack to
 * receive them. Cancellation is polled between steps, so a step already under way finishes first.
 */
#include "capture/system_capture.h"

#include <cmath>
#include <limits>

#include "protocol/cancellation_latch.h"

namespace vek {

// What one capture carries from step to step. Every pending callback holds it by shared_ptr, so it
// lives until the last of them is gone. The pixel size is set once the surface has been checked
// and is compared with the image that arrives later.
struct SystemCapture::Run {
    CaptureRequest request;
    WindowCapture::Completion completion;
    ShareableWindow window;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;

    void deliver(CaptureResult result) {
        // Exactly once: a second delivery would be a fault of this sequence, not of the caller.
        if (completion) {
            // The member is emptied before the call. If the callback throws inside one of the
            // steps, that step's catch block calls deliver() again, finds nothing to call and does
            // not report a second result.
            auto done = std::move(completion);
            completion = nullptr;
            done(std::move(result));
        }
    }
    bool cancelled() const { return request.isCancelled && request.isCancelled(); }
    // Reads the connection's latch alone, whereas request.helperCancelled() also looks at the
    // calling task.
    bool latchCancelled() const { return request.cancellation && request.cancellation->isCancelled(); }
};

SystemCapture::SystemCapture(ScreenCapture& screen, NativePlatform platform)
    : screen_(screen), platform_(platform) {}

WindowCapture::Starter SystemCapture::starter(std::shared_ptr<SystemCapture> system) {
    // The closure owns a share of the object, which start() needs: shared_from_this() throws when
    // no shared_ptr owns it.
    return [system](CaptureRequest request, WindowCapture::Completion completion) {
        system->start(std::move(request), std::move(completion));
    };
}

// Access is asked for when a failure is reported, not before the capture begins. The same
// description therefore becomes a permission failure or a general one according to the answer at
// that moment.
NativeFailure SystemCapture::captureFailure(const std::optional<std::string>& description) {
    std::string message = description.value_or("Window capture failed without an image");
    return screen_.accessAllowed() ? NativeFailure::nativeError(std::move(message))
                                   : NativeFailure::permissionDenied(std::move(message));
}

void SystemCapture::start(CaptureRequest request, WindowCapture::Completion completion) {
    auto run = std::make_shared<Run>();
    run->request = std::move(request);
    run->completion = std::move(completion);
    run->request.mark("shareable-content.begin");
    // Held by the callback so that the object outlives start() even when every other owner has let
    // go.
    auto self = shared_from_this();
    try {
        // The catch blocks below cover a throw from the request itself; what goes wrong after the
        // content arrives is handled within shareableContentArrived().
        screen_.shareableContent([self, run](ShareableContentResult content) {
            self->shareableContentArrived(run, std::move(content));
        });
    } catch (const NativeFailure& failure) {
        run->deliver(failure);
    } catch (const std::exception& error) {
        run->deliver(captureFailure(std::string(error.what())));
    }
}

void SystemCapture::shareableContentArrived(std::shared_ptr<Run> run, ShareableContentResult content) {
    try {
        const CaptureRequest& request = run->request;
        request.mark("shareable-content.end");
        // Tested before the content, so a cancelled capture reports the cancellation even when the
        // listing failed too.
        if (run->cancelled()) {
            return run->deliver(CaptureCompletion::cancelledFailure());
        }
        // No list at all means the listing failed. An empty list passes here and ends below as a
        // window that cannot be captured.
        if (!content.windows) {
            return run->deliver(captureFailure(content.errorDescription));
        }
        const ShareableWindow* found = nullptr;
        for (const ShareableWindow& window : *content.windows) {
            // Both must match: a window with the right number under another process is not the
            // target.
            if (window.windowID == request.target.window.windowID &&
                window.ownerPID == request.target.process.pid) {
                found = &window;
                break;
            }
        }
        if (found == nullptr) {
            return run->deliver(NativeFailure::windowNotCapturable());
        }
        // Copied because the list belongs to this call, while the run needs the window after it
        // returns.
        run->window = *found;
        if (request.helperCancelled()) {
            return run->deliver(NativeFailure::helperCancelled());
        }
        // A matching pid is not enough, since the system can give it to a new process. This throws
        // when the pid names another run, and the catch block below delivers that failure.
        platform_.verify(request.target.process);

        request.mark("capture-config.begin");
        CaptureSurface surface = screen_.surface(run->window);
        const WindowBounds& bounds = request.target.window.bounds;
        const ShareableWindow& frame = run->window;
        // Compared exactly, without tolerance: a window that moved by one point since its bounds
        // were read is refused, even if its size is the same. The surface is compared by size
        // alone.
        if (frame.x != bounds.x || frame.y != bounds.y || frame.width != bounds.width ||
            frame.height != bounds.height || surface.contentWidth != bounds.width ||
            surface.contentHeight != bounds.height) {
            return run->deliver(NativeFailure::captureSurfaceMismatch());
        }
        // Rounded up so that a partly covered pixel counts: 100.5 points at scale 1.5 are 150.75,
        // giving 151 pixels.
        double width = std::ceil(surface.contentWidth * surface.pointPixelScale);
        double height = std::ceil(surface.contentHeight * surface.pointPixelScale);
        // 2^63 is the first double above every int64; NaN fails every comparison.
        constexpr double limit = 9223372036854775808.0;
        // Must come before the casts below, because converting a double outside the range of int64
        // is undefined behaviour.
        if (!(width > 0 && width < limit && height > 0 && height < limit)) {
            return run->deliver(NativeFailure::invalidPixelDimensions());
        }
        run->pixelWidth = static_cast<std::int64_t>(width);
        run->pixelHeight = static_cast<std::int64_t>(height);
        request.mark("capture-config.end");

        request.mark("capture-image.begin");
        auto self = shared_from_this();
        screen_.captureImage(
            run->window, run->pixelWidth, run->pixelHeight,
            [self, run](CaptureImageResult image) { self->imageArrived(run, std::move(image)); });
    } catch (const NativeFailure& failure) {
        run->deliver(failure);
    } catch (const std::exception& error) {
        run->deliver(captureFailure(std::string(error.what())));
    }
}

void SystemCapture::imageArrived(std::shared_ptr<Run> run, CaptureImageResult result) {
    try {
        run->request.mark("capture-image.end");
        if (result.route) {
            // Which way the pixels came (on X11: whether the window's own contents or the screen's).
            run->request.mark("capture-image.via-" + *result.route);
        }
        if (run->cancelled()) {
            return run->deliver(CaptureCompletion::cancelledFailure());
        }
        if (!result.image) {
            return run->deliver(captureFailure(result.errorDescription));
        }
        // The size must be exactly the one computed from the surface. With 151 pixels expected, an
        // image 150 wide is refused rather than scaled or cropped.
        if (result.image->width != run->pixelWidth || result.image->height != run->pixelHeight) {
            return run->deliver(NativeFailure::capturePixelsChanged());
        }
        run->request.mark("png-encode.queued");
        // Copies of the queued job share this one pixel buffer instead of duplicating it.
        auto image = std::make_shared<CapturedImage>(std::move(*result.image));
        auto self = shared_from_this();
        // Compression runs on the encoder's queue, so the thread that delivered the image is
        // released at once.
        encoder_.enqueue([self, run, image]() mutable {
            self->encodeImage(run, *image);
            image.reset();  // the pixels go now, not when the job object does
        });
    } catch (const NativeFailure& failure) {
        run->deliver(failure);
    } catch (const std::exception& error) {
        run->deliver(captureFailure(std::string(error.what())));
    }
}

// The last step, on the encoder queue. Cancellation is tested before encoding, as the job may have
// waited behind others, and again afterwards, as compression takes time; a PNG finished after a
// cancellation is discarded.
void SystemCapture::encodeImage(const std::shared_ptr<Run>& run, const CapturedImage& image) {
    try {
        if (run->cancelled()) {
            return run->deliver(CaptureCompletion::cancelledFailure());
        }
        if (run->latchCancelled()) {
            return run->deliver(NativeFailure::helperCancelled());
        }
        run->request.mark("png-encode.begin");
        CapturedPNG png = WindowCapture::encode(image);
        run->request.mark("png-encode.end");
        if (run->cancelled()) {
            return run->deliver(CaptureCompletion::cancelledFailure());
        }
        if (run->latchCancelled()) {
            return run->deliver(NativeFailure::helperCancelled());
        }
        run->deliver(std::move(png));
    } catch (const NativeFailure& failure) {
        run->deliver(failure);
    } catch (const std::exception& error) {
        run->deliver(captureFailure(std::string(error.what())));
    }
}

}  // namespace vek
