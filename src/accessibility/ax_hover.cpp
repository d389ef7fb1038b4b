/*
 * Handles a hover by climbing from the hit element through its parents, looking for the element
 * already revealed or else the nearest one that can show an alternate UI. The earlier reveal is
 * then hidden before the new one is shown, and `revealed_` carries the element and window number
 * on to the next call.
 */
#include "accessibility/ax_hover.h"

#include <algorithm>
#include <vector>

namespace vek {

bool AXHover::move(const std::optional<AXElement>& element, const WindowRoute& route, AXAccess& access) {
    std::optional<AXElement> candidate;
    if (element) {
        std::vector<AXElement> seen;
        AXElement current = *element;
        while (true) {
            if (std::find(seen.begin(), seen.end(), current) != seen.end()) {
                throw NativeFailure::hoverAncestryCycle();
            }
            seen.push_back(current);
            // Hovering inside the revealed element performs no action, even if a candidate was
            // found further down.
            if (revealed_ && revealed_->second == route.windowID && revealed_->first == current) {
                return true;
            }
            if (!candidate) {
                std::vector<std::string> actions = access.actions(current);
                bool alternates =
                    std::find(actions.begin(), actions.end(), "AXShowAlternateUI") != actions.end() &&
                    std::find(actions.begin(), actions.end(), "AXShowDefaultUI") != actions.end();
                // An absent enabled state passes; only an explicit false rules the element out.
                if (alternates && AXAccess::booleanValue(access.attribute(current, axname::kEnabled),
                                                         axname::kEnabled) != false) {
                    candidate = current;
                }
            }
            std::optional<std::string> role = access.role(current);
            if (role == "AXWindow" || role == "AXSheet" || role == "AXApplication") {
                break;
            }
            AXAccess::Value parent = access.attribute(current, axname::kParent);
            if (!parent) {
                break;
            }
            current = AXAccess::elementValue(parent, axname::kParent);
        }
    }
    bool hidPrevious = false;
    if (revealed_) {
        AXElement previous = revealed_->first;
        // Cleared before the call, so a failure there does not leave a stale reveal to be hidden
        // again.
        revealed_.reset();
        access.perform(previous, "AXShowDefaultUI");
        hidPrevious = true;
    }
    if (candidate) {
        access.perform(*candidate, "AXShowAlternateUI");
        // Recorded only once the action has succeeded.
        revealed_ = std::pair{*candidate, route.windowID};
        return true;
    }
    return hidPrevious;
}

}  // namespace vek
