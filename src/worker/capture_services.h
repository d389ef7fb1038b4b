#pragma once

#include "platform/platform.h"
#include "worker/operation_driver.h"

namespace vek {

// Fills the capture members of the main-thread services: one WindowCapture for the process over the
// platform's screen capture, and the busy check that screenshot requests pass before they queue. The
// platform's services must outlive `services` and every capture still running.
void addCaptureServices(ExecutionServices& services, Platform platform);

}  // namespace vek
