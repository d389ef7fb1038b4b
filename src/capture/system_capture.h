#pragma once

#include <memory>

#include "base/native_serial_executor.h"
#include "capture/native_platform.h"
#include "capture/window_capture.h"
#include "platform/screen_capture.h"

namespace vek {

// The system capture sequence behind WindowCapture: find the target among the shareable windows of its
// process, check the process and the capture surface against the geometry the worker verified, take one
// image of the expected pixel size, and encode it on the "qor.vek.png" queue. Every check and stage
// happens in this order, and each stage is marked on the trace.
//
// Threads: start() on any thread; the steps continue on the capture service's completion thread and on
// the encoder queue. Owner: shared by the WindowCapture's starter and every sequence still running.
class SystemCapture : public std::enable_shared_from_this<SystemCapture> {
public:
    SystemCapture(ScreenCapture& screen, NativePlatform platform);

    // A starter for WindowCapture that runs this sequence.
    static WindowCapture::Starter starter(std::shared_ptr<SystemCapture> system);

    void start(CaptureRequest request, WindowCapture::Completion completion);

private:
    struct Run;
    void shareableContentArrived(std::shared_ptr<Run> run, ShareableContentResult content);
    void imageArrived(std::shared_ptr<Run> run, CaptureImageResult image);
    void encodeImage(const std::shared_ptr<Run>& run, const CapturedImage& image);
    // "NATIVE_ERROR" when capturing is allowed, else "PERMISSION_DENIED", with the service's description.
    NativeFailure captureFailure(const std::optional<std::string>& description);

    ScreenCapture& screen_;
    NativePlatform platform_;
    NativeSerialExecutor encoder_{"qor.vek.png"};
};

}  // namespace vek
