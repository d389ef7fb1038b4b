#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "fake_desktop/fake_window_server.h"
#include "platform/screen_capture.h"

namespace vek::testing {

// How window captures behave.
struct FakeCaptureScript {
    bool accessAllowed = true;
    // Captures wait until deliverPendingCaptures (a slow capture) instead of finishing inside the call.
    bool deferred = false;
    std::optional<std::string> contentError;  // shareable content fails with this description
    bool contentFailsWithoutError = false;    // shareable content fails with no error value
    std::optional<std::string> imageError;    // the image fails with this description
    bool imageFailsWithoutError = false;
    double pointPixelScale = 1;
    // Changes the captured pixel size (the window changed while capturing).
    std::optional<std::int64_t> imageWidthOverride;
    std::optional<std::int64_t> imageHeightOverride;
};

// Captures of the fake desktop: the shareable windows are the window server's, images are flat grey.
//
// Thread-safe; completions are called without the lock (on the calling thread, or on the thread that
// delivers deferred captures).
class FakeScreenCapture final : public ScreenCapture {
public:
    explicit FakeScreenCapture(FakeWindowServer& windows);

    void setCaptureScript(FakeCaptureScript script);
    std::size_t pendingCaptures() const;
    // Finishes every deferred capture (content or image step) on the calling thread.
    void deliverPendingCaptures();
    std::size_t captureRequests() const;

    bool accessAllowed() override;
    void shareableContent(std::function<void(ShareableContentResult)> completion) override;
    CaptureSurface surface(const ShareableWindow& window) override;
    void captureImage(const ShareableWindow& window, std::int64_t pixelWidth, std::int64_t pixelHeight,
                      std::function<void(CaptureImageResult)> completion) override;

private:
    CaptureImageResult makeImage(std::int64_t width, std::int64_t height) const;

    FakeWindowServer& windows_;
    mutable std::mutex lock_;
    FakeCaptureScript script_;
    std::deque<std::function<void()>> pending_;
    std::size_t requests_ = 0;
};

}  // namespace vek::testing
