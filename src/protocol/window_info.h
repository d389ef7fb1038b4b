#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/json_value.h"
#include "protocol/window_bounds.h"

namespace vek {

// One on-screen window as the window server describes it. A plain value.
struct WindowInfo {
    std::uint32_t windowID = 0;  // the window server's window number
    std::int32_t pid = 0;        // owning process
    std::string appName;         // owner's name
    std::string title;           // empty when the window has none
    WindowBounds bounds;         // outer frame in global points
    bool isOnScreen = false;
    std::optional<bool> onCurrentSpace;  // absent when desktops could not be read
    // The window a dialog belongs to; not part of json().
    std::optional<std::uint32_t> transientFor;

    // windowId, pid, appName, title, bounds, isOnScreen, onCurrentSpace (null when unknown): all seven
    // members always present.
    JSONValue json() const;

    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

}  // namespace vek
