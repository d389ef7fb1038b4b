#pragma once

#include <optional>

#include "protocol/window_bounds.h"

namespace vek {

// The comparisons that decide whether a window stayed where the controlling program saw it, with their
// messages: the window server's bounds before and after a step, the accessibility frame of the same
// window, and the size last observed. Pure functions; any thread.
class WindowGeometry {
public:
    // The bounds as a rectangle when all four values and both far edges are finite and the size is positive.
    static std::optional<WindowBounds> rectangle(const WindowBounds& bounds);
    // The smallest rectangle with whole-point origin and size that contains `bounds` (rounding outward).
    static WindowBounds integral(const WindowBounds& bounds);

    // Fails with WINDOW_CHANGED when the window server's bounds moved during the check (exact comparison,
    // NaN counts as moved), or when a usable accessibility frame disagrees with them after rounding both
    // outward to whole points.
    static void validate(const WindowBounds& before, const WindowBounds& after,
                         const std::optional<WindowBounds>& accessibility);
    // Fails with STALE_SNAPSHOT without an observation and with WINDOW_CHANGED when the size differs from
    // it; the position is not compared (validate covers it).
    static void validateObservedSize(const std::optional<WindowBounds>& observed,
                                     const WindowBounds& current);
};

}  // namespace vek
