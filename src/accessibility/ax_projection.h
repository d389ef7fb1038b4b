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
};

}  // namespace vek
