// The worker's side of a screenshot: the checks before the capture, which fix the window and its bounds,
// and the checks after it, which make sure the image still shows that window of that process at those
// bounds before it is handed out and the bounds are recorded for coordinate input.
#include <openssl/evp.h>

#include "capture/capture_completion.h"
#include "capture/capture_target.h"
#include "capture/screenshot_trace.h"
#include "protocol/cancellation_latch.h"
#include "protocol/request_parameters.h"
#include "worker/ax_worker.h"

namespace vek {

namespace {

void mark(const ScreenshotTrace* trace, std::string_view stage) {
    if (trace != nullptr) {
        trace->mark(stage);
    }
}

// Standard Base64 with padding and no line breaks. EVP_EncodeBlock takes an int length, so large images
// go through in slices whose length is a multiple of 3 (no padding inside the text).
std::string base64(const std::vector<std::uint8_t>& bytes) {
    constexpr std::size_t slice = 3 * 1024 * 1024;
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += slice) {
        std::size_t length = std::min(slice, bytes.size() - offset);
        int produced = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                       bytes.data() + offset, static_cast<int>(length));
        written += static_cast<std::size_t>(produced);
    }
    text.resize(written);
    return text;
}

}  // namespace

DriverOutcome AXWorker::screenshot(const std::string& handle, const ProcessIdentity& identity,
                                   const RequestParameters& params, const ScreenshotTrace* trace) {
    mark(trace, "screen-permission.begin");
    if (!platform_.screenCapture.accessAllowed()) {
        throw NativeFailure::screenRecordingPermission();
    }
    mark(trace, "screen-permission.end");
    mark(trace, "geometry.before.begin");
    std::uint32_t windowID = params.windowID();
    WindowInfo window = coordinateWindow(identity, windowID, trace);
    mark(trace, "geometry.before.end");
    return DriverOutcome::capture(
        std::make_shared<const CaptureTarget>(CaptureTarget{handle, identity, window}));
}

JSONValue AXWorker::finishCapture(const CaptureTarget& target, const CapturedPNG& image,
                                  const ScreenshotTrace* trace) {
    executor_.checkIsolated();
    mark(trace, "postflight.begin");
    cancellation_->check();
    ProcessIdentity identity = validateIdentity(target.appHandle);
    if (identity != target.process) {
        throw NativeFailure::captureIdentityChanged();
    }
    requireSession();
    if (!platform_.screenCapture.accessAllowed()) {
        throw NativeFailure::screenRecordingPermission();
    }
    mark(trace, "geometry.after.begin");
    WindowInfo window = coordinateWindow(identity, target.window.windowID, trace);
    mark(trace, "geometry.after.end");
    if (window.bounds != target.window.bounds) {
        throw NativeFailure::windowChangedDuringCapture();
    }
    recordObservedBounds(target.appHandle, window.windowID, window.bounds);

    mark(trace, "base64.begin");
    std::string data = base64(image.bytes);
    mark(trace, "base64.end");
    mark(trace, "postflight.end");
    return JSONValue::Object{
        {"mimeType", JSONValue("image/png")},
        {"data", JSONValue(std::move(data))},
        {"pixelWidth", JSONValue(static_cast<double>(image.width))},
        {"pixelHeight", JSONValue(static_cast<double>(image.height))},
        {"bounds", window.bounds.json()},
        {"coordinateSpace", JSONValue("window-points")},
        {"windowId", JSONValue(static_cast<double>(window.windowID))},
    };
}

}  // namespace vek
