#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/accessibility_service.h"

namespace vek {

// What one getState observed: an application as a whole (no window number) or one of its windows. An
// absent window number is a scope of its own, distinct from every number, so a whole-application
// snapshot and a window snapshot of the same handle live side by side.
struct SnapshotScope {
    std::string appHandle;
    std::optional<std::uint32_t> windowID;

    friend bool operator==(const SnapshotScope&, const SnapshotScope&) = default;
};

// One live snapshot: the id handed to the controlling program and the elements its indices name.
// Invariant: stored under a key equal to `scope`.
struct NativeSnapshot {
    std::string id;
    SnapshotScope scope;
    std::map<std::int64_t, AXElement> elements;
};

}  // namespace vek

template <>
struct std::hash<vek::SnapshotScope> {
    std::size_t operator()(const vek::SnapshotScope& scope) const noexcept {
        std::size_t seed = std::hash<std::string>{}(scope.appHandle);
        // The absent window mixes in a value no present window number produces.
        std::size_t window = scope.windowID ? std::hash<std::uint32_t>{}(*scope.windowID) : ~std::size_t{0};
        return seed ^ (window + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    }
};
