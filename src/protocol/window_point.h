#pragma once

namespace vek {

// A point in window-local points, measured from the top-left corner of the window's bounds (its outer
// frame). What the controlling program sends as x and y.
struct WindowPoint {
    double x = 0;
    double y = 0;

    friend bool operator==(const WindowPoint&, const WindowPoint&) = default;
};

}  // namespace vek
