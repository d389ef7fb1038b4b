#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek {

// The AX name of an AT-SPI action. Pressing in every toolkit's spelling is AXPress ("activate" on a text
// field is AXConfirm, as Return there confirms); an action with no AX equivalent keeps its own name, which
// performAction accepts back. Empty for an action that is not listed at all (Qt's SetFocus: focus is the
// settable AXFocused).
std::string axActionName(std::string_view atspiName, std::string_view axRole);

// The command character and modifier mask of a menu item's key binding, in AX terms: Control (or
// <Primary>) is the Linux shortcut key, so it counts as the command key (mask 0); Shift adds 1, Alt 2.
// Bindings come as "<Control>v", "<Primary>v", "Ctrl+V" or "mnemonic;path;accelerator".
struct AXKeyBinding {
    std::string character;
    int modifiers = 8;  // no command key
};
AXKeyBinding axKeyBinding(std::string_view binding);

// Whether an action name read from an application names no action: empty, or made of semicolons only
// (Firefox's empty key binding "mnemonic;path;accelerator" where a name belongs).
bool atspiActionUnnamed(std::string_view name);

// Whether the (name, key binding) pairs that GetActions gave for an object with the Action interface are
// not to be trusted, so the count and each name are asked one by one: none at all (Firefox on some
// objects), an unnamed one (Chromium names every action ""), or a name that is its own key binding
// (Firefox answers every part of an entry with the key binding: "<Alt>F;" for its File menu's "click").
bool atspiActionsNeedNaming(const std::vector<std::pair<std::string, std::string>>& actions);

}  // namespace vek
