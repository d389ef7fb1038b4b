/*
 * Answers capture requests from a script and the window server's current entries. Each result is
 * computed when the request arrives, then either passed straight to its completion or, in deferred
 * mode, queued until deliverPendingCaptures runs. Completions run outside the lock, so they may
 * issue further requests.
 */
#include "fake_desktop/fake_screen_capture.h"

#include <utility>
#include <vector>

namespace vek::testing {

FakeScreenCapture::FakeScreenCapture(FakeWindowServer& windows) : windows_(windows) {}

void FakeScreenCapture::setCaptureScript(FakeCaptureScript script) {
    std::lock_guard guard(lock_);
    script_ = std::move(script);
}

std::size_t FakeScreenCapture::pendingCaptures() const {
    std::lock_guard guard(lock_);
    return pending_.size();
}

void FakeScreenCapture::deliverPendingCaptures() {
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard guard(lock_);
        // Swapping empties the queue before anything runs. A completion that makes another
        // deferred request adds to the fresh queue, which waits for the next delivery.
        pending.swap(pending_);
    }
    for (auto& deliver : pending) {
        deliver();
    }
}

std::size_t FakeScreenCapture::captureRequests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

bool FakeScreenCapture::accessAllowed() {
    std::lock_guard guard(lock_);
    return script_.accessAllowed;
}

void FakeScreenCapture::shareableContent(std::function<void(ShareableContentResult)> completion) {
    // Fetched before this object's lock is taken, so the lock is not held during a call into the
    // window server.
    auto entries = windows_.entries();
    ShareableContentResult result;
    {
        std::lock_guard guard(lock_);
        // Counts content requests only; captureImage leaves the number alone.
        ++requests_;
        // A scripted error takes precedence over the silent failure, in which neither windows nor
        // an error description is set.
        if (script_.contentError) {
            result.errorDescription = script_.contentError;
        } else if (!script_.contentFailsWithoutError) {
            std::vector<ShareableWindow> windows;
            for (const auto& entry : entries) {
                // An entry without a number cannot be listed, since a shareable window needs one;
                // missing bounds merely become 0.
                if (!entry.number) {
                    continue;
                }
                RawWindowBounds bounds = entry.bounds.value_or(RawWindowBounds{});
                windows.push_back(ShareableWindow{*entry.number, entry.ownerPID, bounds.x.value_or(0),
                                                  bounds.y.value_or(0), bounds.width.value_or(0),
                                                  bounds.height.value_or(0)});
            }
            result.windows = std::move(windows);
        }
        if (script_.deferred) {
            // The result is captured by value, so later changes to the script or the windows do
            // not alter a queued answer.
            pending_.push_back([completion, result] { completion(result); });
            return;
        }
    }
    completion(std::move(result));
}

CaptureSurface FakeScreenCapture::surface(const ShareableWindow& window) {
    std::lock_guard guard(lock_);
    return CaptureSurface{window.width, window.height, script_.pointPixelScale};
}

// Reads the script without locking, so the caller must hold the lock.
CaptureImageResult FakeScreenCapture::makeImage(std::int64_t width, std::int64_t height) const {
    CaptureImageResult result;
    if (script_.imageError) {
        result.errorDescription = script_.imageError;
        return result;
    }
    if (script_.imageFailsWithoutError) {
        return result;
    }
    CapturedImage image;
    // An override replaces the requested size on its axis alone: a request of 200 by 100 with a
    // width override of 50 gives 50 by 100.
    image.width = script_.imageWidthOverride.value_or(width);
    image.height = script_.imageHeightOverride.value_or(height);
    // Caps the pixel buffer so a test with absurd sizes cannot exhaust memory.
    if (image.width > 0 && image.height > 0 && image.width <= 8192 && image.height <= 8192) {
        // Four bytes per pixel, so 100 by 50 fills 20,000 bytes. A size outside the limits still
        // returns an image with its dimensions, but the buffer is not filled.
        image.rgba.assign(static_cast<std::size_t>(image.width * image.height * 4), 0x80);
    }
    result.image = std::move(image);
    return result;
}

// The window is ignored: the image depends only on the requested size and the script.
void FakeScreenCapture::captureImage(const ShareableWindow&, std::int64_t pixelWidth,
                                     std::int64_t pixelHeight,
                                     std::function<void(CaptureImageResult)> completion) {
    CaptureImageResult result;
    {
        std::lock_guard guard(lock_);
        result = makeImage(pixelWidth, pixelHeight);
        if (script_.deferred) {
            pending_.push_back([completion, result] { completion(result); });
            return;
        }
    }
    completion(std::move(result));
}

}  // namespace vek::testing
