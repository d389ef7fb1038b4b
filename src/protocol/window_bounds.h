#pragma once

#include "protocol/json_value.h"

namespace vek {

// A rectangle in global display points, origin at the top left of the primary screen. Equality is exact
// IEEE comparison with no tolerance: a window that moved by a fraction of a point has moved.
struct WindowBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // {"x":…,"y":…,"width":…,"height":…}, all four always present.
    JSONValue json() const;

    friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

}  // namespace vek
