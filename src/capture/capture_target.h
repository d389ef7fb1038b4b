#pragma once

#include <string>

#include "protocol/process_identity.h"
#include "protocol/window_info.h"

namespace vek {

// The window a screenshot captures, as the worker verified it before the capture. It travels from the
// worker to the capture on the main thread and back to the worker, which checks that the process and the
// window are still the ones verified here. A plain value.
struct CaptureTarget {
    std::string appHandle;
    ProcessIdentity process;
    WindowInfo window;
};

}  // namespace vek
