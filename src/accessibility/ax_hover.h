#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "accessibility/ax_access.h"
#include "protocol/window_route.h"

namespace vek {

// Reveals hover-only controls through accessibility (the alternate-UI actions) instead of moving the
// pointer, and remembers what it revealed so the next hover elsewhere hides it again. AT-SPI applications
// offer no such actions in practice, so on Linux a hover normally falls back to the system pointer.
//
// Thread: the worker's serial executor. Owner: the worker, one per application handle.
class AXHover {
public:
    // True when the hover was handled through accessibility (revealed, kept, or a previous reveal hidden);
    // false when the caller must move the pointer.
    bool move(const std::optional<AXElement>& element, const WindowRoute& route, AXAccess& access);

    const std::optional<std::pair<AXElement, std::uint32_t>>& revealed() const { return revealed_; }

private:
    std::optional<std::pair<AXElement, std::uint32_t>> revealed_;
};

}  // namespace vek
