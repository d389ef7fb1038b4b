#pragma once

#include "fake_desktop/fake_accessibility.h"
#include "fake_desktop/fake_code_signing.h"
#include "fake_desktop/fake_event_service.h"
#include "fake_desktop/fake_pasteboard.h"
#include "fake_desktop/fake_process_table.h"
#include "fake_desktop/fake_screen_capture.h"
#include "fake_desktop/fake_window_server.h"
#include "fake_desktop/fake_workspace.h"
#include "platform/platform.h"

namespace vek::testing {

// One scripted desktop behind every platform interface, for unit tests of every subsystem: one fake per
// service, each scripted through its own member. The services share what a desktop shares: a process
// that exits takes its windows, accessibility objects and running application with it; a launch starts
// a process; activation brings windows to the front; captures see the window server's windows.
//
// Thread-safe: every member may be called from any thread (the worker calls it from its executor while
// the test thread scripts).
class FakeDesktop final {
public:
    FakeDesktop() = default;
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    Platform platform() {
        return Platform{accessibility, events,    pasteboard,  windowServer,
                        processes,     workspace, codeSigning, screenCapture};
    }

    FakeProcessTable processes;
    FakeWindowServer windowServer{processes};
    FakeWorkspace workspace{processes, windowServer};
    FakeCodeSigning codeSigning{processes};
    FakeAccessibility accessibility{processes};
    FakeEventService events;
    FakePasteboard pasteboard;
    FakeScreenCapture screenCapture{windowServer};
};

}  // namespace vek::testing
