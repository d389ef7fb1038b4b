// The worker's window checks: a window is read from the window server twice around the accessibility
// frame, so that a window moving while it is checked, or one whose tree disagrees with the screen, is
// reported instead of acted on; coordinate input additionally needs the size the controlling program saw.
#include "capture/screenshot_trace.h"
#include "capture/window_geometry.h"
#include "worker/ax_worker.h"

namespace vek {

namespace {

void mark(const ScreenshotTrace* trace, std::string_view stage) {
    if (trace != nullptr) {
        trace->mark(stage);
    }
}

}  // namespace

WindowInfo AXWorker::coordinateWindow(const ProcessIdentity& identity, std::uint32_t windowID,
                                      const ScreenshotTrace* trace) {
    // A frame the accessibility backend took from the window server cannot disagree with it, and reading
    // it twice made up half of a screenshot's time (an AT-SPI walk of the application's windows each).
    return verifiedWindow(identity, windowID, trace,
                          !platform_.accessibility.windowFramesComeFromWindowServer());
}

WindowInfo AXWorker::observedCoordinateWindow(const std::string& handle, const ProcessIdentity& identity,
                                              std::uint32_t windowID) {
    WindowInfo window = verifiedWindow(identity, windowID, nullptr, true);
    WindowGeometry::validateObservedSize(observedBounds(handle, windowID), window.bounds);
    return window;
}

WindowInfo AXWorker::verifiedWindow(const ProcessIdentity& identity, std::uint32_t windowID,
                                    const ScreenshotTrace* trace, bool compareAccessibilityFrame) {
    mark(trace, "window-info.begin");
    WindowInfo first = native_.ownedWindow(identity.pid, windowID);
    mark(trace, "window-info.end");

    std::optional<WindowBounds> accessibility;
    if (compareAccessibilityFrame && platform_.accessibility.isProcessTrusted()) {
        mark(trace, "ax-geometry.begin");
        accessibility = accessibilityBounds(identity, windowID);
        mark(trace, "ax-geometry.end");
    }

    native_.verify(identity);

    mark(trace, "window-info.begin");
    WindowInfo second = native_.ownedWindow(identity.pid, windowID);
    mark(trace, "window-info.end");

    WindowGeometry::validate(first.bounds, second.bounds, accessibility);
    return second;
}

std::optional<WindowBounds> AXWorker::accessibilityBounds(const ProcessIdentity& identity,
                                                          std::uint32_t windowID) {
    if (accessibilityWindowBounds_) {
        return accessibilityWindowBounds_(windowID, identity);
    }
    return ax().windowBounds(windowID, identity);
}

}  // namespace vek
