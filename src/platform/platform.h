#pragma once

#include "platform/accessibility_service.h"
#include "platform/code_signing.h"
#include "platform/event_service.h"
#include "platform/pasteboard.h"
#include "platform/process_table.h"
#include "platform/screen_capture.h"
#include "platform/window_server.h"
#include "platform/workspace.h"

namespace vek {

// Every platform service the subsystems use. Wired once: by serve-mode start-up to the Linux backend, by
// tests to the fake desktop. The services outlive every object that holds this aggregate (they are owned
// by whoever wired them), so copies of it are cheap views. Which thread may call what is stated at each
// interface.
struct Platform {
    AccessibilityService& accessibility;
    EventService& events;
    Pasteboard& pasteboard;
    WindowServer& windowServer;
    ProcessTable& processes;
    Workspace& workspace;
    CodeSigning& codeSigning;
    ScreenCapture& screenCapture;
};

}  // namespace vek
