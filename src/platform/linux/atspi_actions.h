#pragma once

#include <string>
#include <string_view>

namespace vek {

// The AX name of an AT-SPI action. Pressing in every toolkit's spelling is AXPress ("activate" on a text
// field is AXConfirm, as Return there confirms); an action with no AX equivalent keeps its own name, which
// performAction accepts back.
std::string axActionName(std::string_view atspiName, std::string_view axRole);

// The command character and modifier mask of a menu item's key binding, in AX terms: Control (or
// <Primary>) is the Linux shortcut key, so it counts as the command key (mask 0); Shift adds 1, Alt 2.
// Bindings come as "<Control>v", "<Primary>v", "Ctrl+V" or "mnemonic;path;accelerator".
struct AXKeyBinding {
    std::string character;
    int modifiers = 8;  // no command key
};
AXKeyBinding axKeyBinding(std::string_view binding);

}  // namespace vek
