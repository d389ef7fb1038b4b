#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/process_identity.h"

namespace vek {

// Bringing an application, or one window element of a snapshot ("AXRaise"), to the front: the worker
// plans, the coordinator activates on the main thread. With `index` the plan raises that element;
// without it the plan only activates. A plain value.
struct ForegroundPlan {
    std::string appHandle;
    ProcessIdentity identity;
    std::optional<std::string> snapshotID;
    std::optional<std::int64_t> index;
    std::optional<std::uint32_t> targetWindowID;
    std::optional<std::string> role;
    std::optional<bool> main;
    std::optional<bool> minimized;
};

}  // namespace vek
