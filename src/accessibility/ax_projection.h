#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility_service.h"
#include "protocol/json_value.h"

namespace vek {

// One projected tree: the snapshot text, a JSON object per indexed element (in index order), the
// indexed live elements (keys 0, 1, 2, … without gaps) and the focused window's number. A plain value.
struct AXProjection {
    std::string text;  // empty when a requested window has no accessibility element
    std::vector<JSONValue> nodes;
    std::map<std::int64_t, AXElement> elements;
    std::optional<std::uint32_t> focusedWindowID;
    bool truncated = false;
    // How much the walk found: the top-level elements it started from (windows, sheets and what else the
    // application lists), and the elements it read below them. Both zero for an application that shows
    // windows but has no tree (not on the accessibility bus, or not switched on).
    std::size_t roots = 0;
    std::int64_t descendants = 0;
};

}  // namespace vek
