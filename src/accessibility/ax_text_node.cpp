/*
 * Decides from a node's own fields whether it deserves a line in the snapshot or can give way to
 * its children.
 */
#include "accessibility/ax_text_node.h"

#include <algorithm>

#include "accessibility/text_predicates.h"

namespace vek {

namespace {

constexpr std::array<std::string_view, 2> containerRoles = {"AXGroup", "AXScrollArea"};
constexpr std::array<std::string_view, 3> incidentalActions = {"AXShowMenu", "AXScrollToVisible", "AXCancel"};
constexpr std::array<std::string_view, 2> meaninglessSubroles = {"AXUnknown", "AXHostingView"};

}  // namespace

bool AXTextNode::isTextRole(std::string_view role) {
    return oneOf(role, textRoles);
}

bool AXTextNode::isValueRole(std::string_view role) {
    return oneOf(role, valueRoles);
}

bool AXTextNode::hasMeaning() const {
    if (nonEmpty(title) || nonEmpty(value) || nonEmpty(description) || nonEmpty(placeholder) ||
        nonEmpty(help) || nonEmpty(identifier) || nonEmpty(url)) {
        return true;
    }
    if (nonEmpty(subrole) && !oneOf(*subrole, meaninglessSubroles)) {
        return true;
    }
    // Only departures from the ordinary count: disabled, selected or focused. An expanded state
    // counts even when false, since it shows that the node can be opened.
    return enabled == false || selected == true || focused == true || expanded.has_value();
}

bool AXTextNode::transparent() const {
    // Only a confirmed writable state keeps a container visible; unknown does not.
    if (!oneOf(role, containerRoles) || hasMeaning() || valueWritable == true || selectionWritable == true) {
        return false;
    }
    // Also true for a container without actions.
    return std::all_of(actions.begin(), actions.end(),
                       [](const std::string& action) { return oneOf(action, incidentalActions); });
}

}  // namespace vek
