// Finding the application's own Paste command in its menu bar. The whole bar is searched and the search
// does not stop at the first match, so that two candidates are refused rather than guessed between.
#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "accessibility/ax_access.h"

namespace vek {

AXElement AXAccess::pasteCommand(std::int32_t pid, std::int64_t maxElements, std::int64_t maxDepth) {
    AXElement application = service().applicationElement(pid);
    // Held until the method returns, so it spans the whole search.
    std::unique_ptr<AXPrefetchScope> prefetch = service().prefetchTree(application, timeout_, maxElements);
    Value menuBarValue = attribute(application, axname::kMenuBar);
    if (!menuBarValue) {
        throw NativeFailure::unsupported("The application does not expose a Paste menu command");
    }
    AXElement menuBar = elementValue(menuBarValue, axname::kMenuBar);

    std::vector<std::pair<AXElement, std::int64_t>> stack{{menuBar, 0}};
    std::unordered_set<AXElement> visited;
    std::int64_t visits = 0;
    AXElement found;
    while (!stack.empty()) {
        auto [element, depth] = std::move(stack.back());
        stack.pop_back();
        // An element reached twice is skipped before the limit check, so repeats neither count as
        // visits nor trigger the exception.
        if (!visited.insert(element).second) {
            continue;
        }
        // A cut-off search could not prove that the match is the only one, so reaching a limit
        // throws instead of returning what was found. With maxElements 500, the 501st distinct
        // element throws; the menu bar itself is depth 0.
        if (visits >= maxElements || depth > maxDepth) {
            throw NativeFailure::unsupported("Paste menu discovery exceeded its observation limits");
        }
        if (role(element) == "AXMenuItem") {
            auto character =
                stringValue(attribute(element, axname::kMenuItemCmdChar), axname::kMenuItemCmdChar);
            if (character && (*character == "v" || *character == "V")) {
                Value modifiers = attribute(element, axname::kMenuItemCmdModifiers);
                // Missing modifiers or a value that is not a number leave this null, and the item
                // is passed over.
                const double* number = modifiers ? modifiers->get<double>() : nullptr;
                // Control alone (the primary shortcut modifier); any added modifier disqualifies the item.
                if (number && static_cast<std::int64_t>(*number) == 0) {
                    auto names = actions(element);
                    if (std::find(names.begin(), names.end(), axname::kPress) != names.end()) {
                        // `found` tests false until the first match is stored, so a second
                        // matching item ends the search with an error.
                        if (found) {
                            throw NativeFailure::unsupported(
                                "The application exposes ambiguous Paste commands");
                        }
                        found = element;
                    }
                }
            }
        }
        // Children are read for menu items too, which reaches submenus. The last child is popped
        // first, but the order cannot change which item is returned, since a result needs exactly
        // one match.
        for (AXElement& child : childValues(attribute(element, axname::kChildren), axname::kChildren)) {
            stack.emplace_back(std::move(child), depth + 1);
        }
        ++visits;
    }
    if (!found) {
        throw NativeFailure::unsupported("No standard Paste command is available");
    }
    return found;
}

}  // namespace vek
