// The accessibility frame of one window, which window geometry checks compare with the window server's
// two reads: a tree that places the window elsewhere than the screen does is reported, not acted on.
#include "accessibility/ax_access.h"

namespace vek {

std::optional<WindowBounds> AXAccess::windowBounds(std::uint32_t windowID, const ProcessIdentity& owner) {
    AXElement application = service().applicationElement(owner.pid);
    std::vector<AXElement> candidates =
        childValues(attribute(application, axname::kWindows), axname::kWindows);
    if (Value focused = attribute(application, axname::kFocusedWindow)) {
        AXElement window = elementValue(focused, axname::kFocusedWindow);
        if (std::find(candidates.begin(), candidates.end(), window) == candidates.end()) {
            candidates.push_back(window);
        }
    }
    for (const AXElement& candidate : candidates) {
        std::optional<std::string> candidateRole = role(candidate);
        if (candidateRole != "AXWindow" && candidateRole != "AXSheet") {
            continue;
        }
        if (this->windowID(candidate) == windowID) {
            return bounds(candidate);
        }
        for (const AXElement& child :
             childValues(attribute(candidate, axname::kChildren), axname::kChildren)) {
            if (role(child) == "AXSheet" && this->windowID(child) == windowID) {
                return bounds(child);
            }
        }
    }
    return std::nullopt;
}

}  // namespace vek
