#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vek {

// A window that the capture service can capture.
struct ShareableWindow {
    std::uint32_t windowID = 0;
    std::optional<std::int32_t> ownerPID;
    double x = 0;  // frame in global points
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const ShareableWindow&, const ShareableWindow&) = default;
};

// The content filter of one window: the size it captures and its point-to-pixel scale (1 on X11).
struct CaptureSurface {
    double contentWidth = 0;
    double contentHeight = 0;
    double pointPixelScale = 1;
};

// Pixels of one capture: 8 bits per sample, RGBA (4 channels) or, for a window without an alpha channel,
// RGB (3 channels); rows tightly packed (width * channels bytes).
struct CapturedImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    int channels = 4;
    std::vector<std::uint8_t> rgba;
};

// Either the windows or, when they are missing, the service's description of its error (itself
// possibly missing).
struct ShareableContentResult {
    std::optional<std::vector<ShareableWindow>> windows;
    std::optional<std::string> errorDescription;
};
struct CaptureImageResult {
    std::optional<CapturedImage> image;
    std::optional<std::string> errorDescription;
    // How the pixels were taken, for the trace (X11: "composite-shm", "composite", "getimage-shm",
    // "getimage"); none when the service does not say.
    std::optional<std::string> route;
};

// The screen capture service (XComposite or GetImage on Linux). Thread: any thread. Completions run on a
// backend thread (or on the caller's, before the call returns) exactly once each; callers must not block
// in them.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // Whether capturing is allowed; never prompts (Linux: the display answers).
    virtual bool accessAllowed() = 0;
    virtual void shareableContent(std::function<void(ShareableContentResult)> completion) = 0;
    virtual CaptureSurface surface(const ShareableWindow& window) = 0;
    // One still image of a window at the given pixel size, without cursor or shadow.
    virtual void captureImage(const ShareableWindow& window, std::int64_t pixelWidth,
                              std::int64_t pixelHeight,
                              std::function<void(CaptureImageResult)> completion) = 0;
};

}  // namespace vek
