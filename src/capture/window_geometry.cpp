/*
 * Throws when a window's bounds differ between two readings, when its accessibility frame rounds
 * to another rectangle, or when its size is not the one last observed. validate compares the raw
 * readings first, then passes the frame and the later reading through rectangle, so that integral
 * rounds only finite values. Nothing is kept between calls.
 */
#include "capture/window_geometry.h"

#include <cmath>

#include "protocol/native_failure.h"

namespace vek {

std::optional<WindowBounds> WindowGeometry::rectangle(const WindowBounds& bounds) {
    bool finite = std::isfinite(bounds.x) && std::isfinite(bounds.y) && std::isfinite(bounds.width) &&
                  std::isfinite(bounds.height);
    if (!finite || !(bounds.width > 0) || !(bounds.height > 0)) {
        return std::nullopt;
    }
    // Two finite values can still add up to infinity, as 1e308 + 1e308 does.
    if (!std::isfinite(bounds.x + bounds.width) || !std::isfinite(bounds.y + bounds.height)) {
        return std::nullopt;
    }
    return bounds;
}

WindowBounds WindowGeometry::integral(const WindowBounds& bounds) {
    double left = std::floor(bounds.x);
    double top = std::floor(bounds.y);
    // Rounds the far edge, not the width. With x 10.6 and width 100.6 the edge 111.2 becomes 112
    // and the width 102; rounding the width alone to 101 would end at 111.
    double right = std::ceil(bounds.x + bounds.width);
    double bottom = std::ceil(bounds.y + bounds.height);
    return WindowBounds{left, top, right - left, bottom - top};
}

void WindowGeometry::validate(const WindowBounds& before, const WindowBounds& after,
                              const std::optional<WindowBounds>& accessibility) {
    // Written as "not equal" so that a NaN anywhere counts as a change.
    if (before.x != after.x || before.y != after.y || before.width != after.width ||
        before.height != after.height) {
        throw NativeFailure::windowChangedDuringCheck();
    }
    if (!accessibility) {
        return;
    }
    auto frame = rectangle(*accessibility);
    auto server = rectangle(after);
    if (!frame || !server) {
        return;  // nothing more can be checked
    }
    if (integral(*frame) == integral(*server)) {
        return;
    }
    throw NativeFailure::windowBoundsDisagree();
}

void WindowGeometry::validateObservedSize(const std::optional<WindowBounds>& observed,
                                          const WindowBounds& current) {
    if (!observed) {
        throw NativeFailure::windowNotObserved();
    }
    if (observed->width == current.width && observed->height == current.height) {
        return;
    }
    throw NativeFailure::windowSizeChanged();
}

}  // namespace vek
