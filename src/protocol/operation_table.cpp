#include "protocol/operation_table.h"

#include <array>

namespace vek {

const OperationFields& operationFields() {
    static const OperationFields fields{
        {"activate", {"appHandle"}},
        {"click",
         {"appHandle", "clickCount", "elementIndex", "modifiers", "mouseButton", "snapshotId", "windowId",
          "x", "y"}},
        {"drag",
         {"appHandle", "durationMs", "fromX", "fromY", "modifiers", "mouseButton", "snapshotId", "steps",
          "toX", "toY", "windowId"}},
        {"findApps", {"maxAppMatches", "query"}},
        {"getApp", {"selector"}},
        {"getCapabilities", {}},
        {"getState", {"appHandle", "details", "includeMenus", "maxDepth", "maxElements", "windowId"}},
        {"hover", {"appHandle", "elementIndex", "snapshotId", "windowId", "x", "y"}},
        {"launchApp", {"appHandle"}},
        {"listApps", {}},
        {"listWindows", {"appHandle"}},
        {"paste",
         {"appHandle", "format", "maxClipboardBytes", "maxDepth", "maxElements", "pasteReadTimeoutMs",
          "text"}},
        {"performSecondaryAction", {"action", "appHandle", "elementIndex", "snapshotId"}},
        {"pressKey", {"appHandle", "key", "modifiers"}},
        {"screenshot", {"appHandle", "windowId"}},
        {"scroll", {"appHandle", "deltaLinesX", "deltaLinesY", "snapshotId", "windowId", "x", "y"}},
        {"selectText",
         {"appHandle", "elementIndex", "prefix", "selectionType", "snapshotId", "suffix", "text"}},
        {"setValue", {"appHandle", "elementIndex", "snapshotId", "value"}},
        {"show", {"appHandle", "windowId"}},
        {"typeText", {"appHandle", "text"}},
    };
    return fields;
}

const StringEnums& operationStringEnums() {
    static const StringEnums enums = [] {
        const AllowedValues modifiers{"command", "control", "fn", "option", "shift"};
        const AllowedValues mouseButtons{"left", "middle", "right"};
        return StringEnums{
            {"click", {{"modifiers", modifiers}, {"mouseButton", mouseButtons}}},
            {"drag", {{"modifiers", modifiers}, {"mouseButton", mouseButtons}}},
            {"paste", {{"format", {"html", "text"}}}},
            {"pressKey", {{"modifiers", modifiers}}},
            {"selectText", {{"selectionType", {"cursor_after", "cursor_before", "text"}}}},
        };
    }();
    return enums;
}

std::span<const std::string_view> advertisedMethods() {
    static constexpr std::array<std::string_view, 19> methods{
        "activate", "click",      "drag",     "findApps",    "getApp",   "getCapabilities",
        "getState", "hover",      "listApps", "listWindows", "paste",    "performSecondaryAction",
        "pressKey", "screenshot", "scroll",   "selectText",  "setValue", "show",
        "typeText",
    };
    return methods;
}

bool isCatalogMethod(std::string_view method) {
    return method == "getApp" || method == "listApps" || method == "findApps" || method == "typeText" ||
           method == "pressKey";
}

}  // namespace vek
