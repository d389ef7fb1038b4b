/*
 * Builds one shared window capture over the platform's screen capture; the service member and the
 * busy check hold the same object, so both see its state.
 */
#include "worker/capture_services.h"

#include "capture/system_capture.h"
#include "capture/window_capture.h"

namespace vek {

void addCaptureServices(ExecutionServices& services, Platform platform) {
    auto system = std::make_shared<SystemCapture>(platform.screenCapture, NativePlatform(platform));
    auto capture = std::make_shared<WindowCapture>(SystemCapture::starter(std::move(system)));
    services.capture = capture;
    services.requireCaptureAvailable = [capture] { capture->requireAvailable(); };
}

}  // namespace vek
