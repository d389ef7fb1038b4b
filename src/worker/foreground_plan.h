#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/json_value.h"
#include "protocol/process_identity.h"
#include "protocol/window_point.h"
#include "protocol/window_route.h"

namespace vek {

// What activate and an AXRaise hand to the coordinator: the application, and for a raise the window
// element of a snapshot with what was read of it. A plain value.
struct ForegroundPlan {
    std::string appHandle;
    ProcessIdentity identity;
    std::optional<std::string> snapshotID;
    std::optional<std::int64_t> index;  // present only for a raise
    std::optional<std::uint32_t> targetWindowID;
    std::optional<std::string> role;
    std::optional<bool> main;
    std::optional<bool> minimized;
};

// The foreground as seen before and after activation. A plain value.
struct ForegroundObservation {
    std::optional<std::int32_t> frontPid;
    std::optional<std::uint32_t> focusedWindowId;
    std::optional<std::uint32_t> frontWindowId;
    std::optional<std::int32_t> frontWindowPid;

    // All four members, numbers or null.
    JSONValue json() const;
};

// False when the raise target is already the focused, main, unminimised front window of the front
// process: then neither activation nor raise is needed.
bool shouldRaise(const ForegroundPlan& plan, const ForegroundObservation& before);

// A hover the accessibility route could not serve: the coordinator moves the system pointer.
struct SystemPointerHover {
    WindowRoute route;
    WindowPoint point;
};

}  // namespace vek
