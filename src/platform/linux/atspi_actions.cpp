/*
 * Turns the action names and key bindings that toolkits report into AX terms, working on strings
 * alone with no state and no bus traffic. Names are compared in lower case, and the role matters
 * only for "activate". A binding is first cut down to its accelerator, then split into modifiers
 * and key in either of two notations. The last two functions tell whether a toolkit's answer about
 * its actions can be used as it came.
 */
#include "platform/linux/atspi_actions.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace vek {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which the
    // bytes of UTF-8 text can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

std::string axActionName(std::string_view atspiName, std::string_view axRole) {
    const std::string name = lower(atspiName);
    const bool textRole = axRole == "AXTextField" || axRole == "AXTextArea" || axRole == "AXComboBox";
    // Must come before the press names below, which also hold "activate" and would turn a text
    // field's confirm into AXPress.
    if (name == "activate" && textRole) {
        return "AXConfirm";
    }
    if (name == "click" || name == "press" || name == "activate" || name == "toggle" || name == "push" ||
        name == "jump" || name == "select" || name == "open") {
        return "AXPress";
    }
    if (name == "showmenu" || name == "show menu" || name == "menu" || name == "popup" ||
        name == "showcontextmenu") {
        return "AXShowMenu";
    }
    // Qt says Increase and Decrease (spin boxes, sliders, scroll bars).
    if (name == "increment" || name == "increase") {
        return "AXIncrement";
    }
    if (name == "decrement" || name == "decrease") {
        return "AXDecrement";
    }
    // Qt offers SetFocus on nearly every widget. Focus is the element's settable AXFocused, as elsewhere;
    // listed, it would give every Qt label an index and every line an action that means nothing more.
    if (name == "setfocus") {
        return {};
    }
    if (name == "scroll to" || name == "scrolltovisible") {
        return "AXScrollToVisible";
    }
    // Returned in its original spelling, not the lowered copy, so that the name can be handed back
    // to the application.
    return std::string(atspiName);
}

AXKeyBinding axKeyBinding(std::string_view binding) {
    // The three-part form "mnemonic;path;accelerator": the accelerator is the shortcut.
    if (std::count(binding.begin(), binding.end(), ';') == 2) {
        // "f;;<Control>q" becomes "<Control>q"; "f;;" leaves nothing, and the result is then an
        // empty character with mask 8.
        binding = binding.substr(binding.rfind(';') + 1);
    }
    AXKeyBinding result;
    if (binding.empty()) {
        return result;
    }
    bool command = false;
    int extra = 0;
    std::string key;
    // An unknown modifier name is dropped without failing the binding.
    auto modifier = [&](std::string name) {
        name = lower(name);
        if (name == "control" || name == "ctrl" || name == "primary") {
            command = true;
        } else if (name == "shift") {
            extra |= 1;
        } else if (name == "alt" || name == "mod1" || name == "meta") {
            extra |= 2;
        } else if (name == "super") {
            extra |= 4;
        }
    };
    std::string_view rest = binding;
    if (rest.starts_with('<')) {
        while (rest.starts_with('<')) {
            std::size_t close = rest.find('>');
            if (close == std::string_view::npos) {
                return result;
            }
            modifier(std::string(rest.substr(1, close - 1)));
            rest.remove_prefix(close + 1);
        }
        key = std::string(rest);
    } else {
        std::size_t start = 0;
        // In "Ctrl++" the first '+' is at 4 of 6 characters, so "Ctrl" is a modifier and start
        // becomes 5; the next '+' is the last character, so the key is "+".
        while (true) {
            std::size_t plus = rest.find('+', start);
            // "Ctrl++" names the plus key: a '+' at the end is the key itself.
            if (plus == std::string_view::npos || plus + 1 == rest.size()) {
                key = std::string(rest.substr(start));
                break;
            }
            modifier(std::string(rest.substr(start, plus - start)));
            start = plus + 1;
        }
    }
    if (key.empty()) {
        return result;
    }
    // Only a single byte is lowered; names such as "F5" and multi-byte characters stay as they
    // are.
    result.character = key.size() == 1 ? lower(key) : key;
    // "<Control><Shift>V" gives "v" with mask 1, "<Alt>x" gives 2 + 8 = 10, and a bare "F5" gives
    // 8.
    result.modifiers = extra | (command ? 0 : 8);
    return result;
}

bool atspiActionUnnamed(std::string_view name) {
    return name.find_first_not_of(';') == std::string_view::npos;
}

bool atspiActionsNeedNaming(const std::vector<std::pair<std::string, std::string>>& actions) {
    return actions.empty() || std::any_of(actions.begin(), actions.end(), [](const auto& action) {
               return atspiActionUnnamed(action.first) || (action.first == action.second);
           });
}

}  // namespace vek
