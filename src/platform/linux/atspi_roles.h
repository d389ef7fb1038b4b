#pragma once

#include <cstdint>
#include <string>

#include "platform/linux/atspi_node.h"

namespace vek {

// The AX role and subrole an AT-SPI object shows, so that every rule above the platform (value roles, text
// roles, window roles, the snapshot text) reads the same names on Linux. One table; docs/linux-platform.md
// carries it for readers.
struct AXRoleNames {
    std::string role;
    std::string subrole;  // empty when there is none
};

// `parentRole` is the AT-SPI role of the object's parent (a menu directly in a menu bar is a menu bar item).
AXRoleNames axRoleNames(const AtspiNode& node, std::uint32_t parentRole);
// Windows, dialogs and frames: what the window rules (window numbers, AXWindows, AXRaise) apply to.
bool isAtspiWindowRole(std::uint32_t role);

}  // namespace vek
