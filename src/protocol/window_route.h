#pragma once

#include <cstdint>

#include "protocol/process_identity.h"
#include "protocol/window_bounds.h"

namespace vek {

// Where pointer input goes: the process that must still own the window, the window, and its frame when
// the route was built (so a move or resize since then is detected before posting). A plain value.
struct WindowRoute {
    ProcessIdentity owner;
    std::uint32_t windowID = 0;
    WindowBounds bounds;

    friend bool operator==(const WindowRoute&, const WindowRoute&) = default;
};

}  // namespace vek
