#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/window_bounds.h"

namespace vek {

// One node of an accessibility tree as the snapshot text sees it. A plain value; the projection fills
// every field from one read of the node, the formatter only reads it.
struct AXTextNode {
    std::optional<std::int64_t> index;  // absent for nodes shown without an index
    std::string role = "AXUnknown";
    std::optional<std::string> title;
    std::optional<std::string> value;
    std::optional<std::string> description;
    std::vector<std::string> actions;  // raw names, platform order
    std::optional<bool> enabled;
    std::optional<bool> valueWritable;      // value roles only
    std::optional<bool> selectionWritable;  // text roles only
    std::optional<bool> selected;
    std::optional<std::pair<std::int64_t, std::int64_t>> selectedRange;  // location, length; UTF-16 units
    std::optional<std::string> selectedText;
    std::optional<std::string> subrole;
    std::optional<std::string> placeholder;
    std::optional<std::string> help;
    std::optional<std::string> identifier;
    std::optional<std::string> url;
    std::optional<bool> focused;
    std::optional<bool> expanded;
    std::optional<WindowBounds> bounds;  // global points
    bool invalidSelection = false;       // the selected range does not fit the value

    // Roles whose text and selection mean something to an agent.
    static constexpr std::array<std::string_view, 4> textRoles = {"AXTextField", "AXTextArea", "AXComboBox",
                                                                  "AXStaticText"};
    // Roles that carry a value an agent may set.
    static constexpr std::array<std::string_view, 8> valueRoles = {
        "AXTextField", "AXTextArea",    "AXComboBox", "AXSlider",
        "AXStepper",   "AXIncrementor", "AXCheckBox", "AXRadioButton"};

    static bool isTextRole(std::string_view role);
    static bool isValueRole(std::string_view role);

    // Something an agent could read off the node: a text, a meaningful subrole or a notable state.
    bool hasMeaning() const;
    // A bare container that only groups its children: it gets no line and its children take its level.
    bool transparent() const;
};

}  // namespace vek
