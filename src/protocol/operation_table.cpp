/*
 * Holds the fixed table that says which methods exist and what each one accepts, and answers
 * lookups from it. The rows are built on the first call and kept for the rest of the process, so
 * the spans and row pointers handed out stay valid. Lookup is a binary search over the same rows
 * that the advertised list is filtered from, which makes row order part of the contract.
 */
#include "protocol/operation_table.h"

#include <algorithm>
#include <vector>

namespace vek {

namespace {

using Target = OperationTarget;

// Rows must stay in ascending byte order of `method`: findOperation searches by halves, and a row
// out of place could be missed although it is present. A field a row leaves out takes its default
// from OperationRow, so a new row is advertised, needs the accessibility permission and targets a
// verified application unless it says otherwise. Designators have to follow the declaration order
// of the struct.
std::vector<OperationRow> makeRows() {
    // Shared by each row that takes modifiers, so that they accept the same names.
    const AllowedValues modifiers{"command", "control", "fn", "option", "shift"};
    const AllowedValues mouseButtons{"left", "middle", "right"};
    return {
        {.operation = Operation::activate, .method = "activate", .parameters = {"appHandle"}},
        {.operation = Operation::click,
         .method = "click",
         .parameters = {"appHandle", "clickCount", "elementIndex", "modifiers", "mouseButton", "snapshotId",
                        "windowId", "x", "y"},
         .enums = {{"modifiers", modifiers}, {"mouseButton", mouseButtons}}},
        {.operation = Operation::drag,
         .method = "drag",
         .parameters = {"appHandle", "durationMs", "fromX", "fromY", "modifiers", "mouseButton", "snapshotId",
                        "steps", "toX", "toY", "windowId"},
         .enums = {{"modifiers", modifiers}, {"mouseButton", mouseButtons}}},
        {.operation = Operation::findApps,
         .method = "findApps",
         .parameters = {"maxAppMatches", "query"},
         .usesCatalog = true,
         .answeredBeforeWorker = true},
        {.operation = Operation::getApp,
         .method = "getApp",
         .parameters = {"selector"},
         .usesCatalog = true,
         .target = Target::none,
         .skipsAccessibilityCheck = true},
        {.operation = Operation::getCapabilities,
         .method = "getCapabilities",
         .answersWhileLocked = true,
         .target = Target::none,
         .skipsAccessibilityCheck = true},
        {.operation = Operation::getState,
         .method = "getState",
         .parameters = {"appHandle", "details", "includeMenus", "maxDepth", "maxElements", "windowId"},
         .expiresItsSnapshot = true},
        {.operation = Operation::hover,
         .method = "hover",
         .parameters = {"appHandle", "elementIndex", "snapshotId", "windowId", "x", "y"}},
        {.operation = Operation::launchApp,
         .method = "launchApp",
         .parameters = {"appHandle"},
         .advertised = false,
         .target = Target::handle,
         .skipsAccessibilityCheck = true},
        {.operation = Operation::listApps,
         .method = "listApps",
         .usesCatalog = true,
         .answersWhileLocked = true,
         .target = Target::none,
         .skipsAccessibilityCheck = true},
        {.operation = Operation::listWindows,
         .method = "listWindows",
         .parameters = {"appHandle"},
         .skipsAccessibilityCheck = true},
        {.operation = Operation::paste,
         .method = "paste",
         .parameters = {"appHandle", "format", "maxClipboardBytes", "maxDepth", "maxElements",
                        "pasteReadTimeoutMs", "text"},
         .enums = {{"format", {"html", "text"}}}},
        {.operation = Operation::performSecondaryAction,
         .method = "performSecondaryAction",
         .parameters = {"action", "appHandle", "elementIndex", "snapshotId"}},
        {.operation = Operation::pressKey,
         .method = "pressKey",
         .parameters = {"appHandle", "key", "modifiers"},
         .enums = {{"modifiers", modifiers}},
         .usesCatalog = true},
        {.operation = Operation::screenshot,
         .method = "screenshot",
         .parameters = {"appHandle", "windowId"},
         .skipsAccessibilityCheck = true,
         .captures = true},
        {.operation = Operation::scroll,
         .method = "scroll",
         .parameters = {"appHandle", "deltaLinesX", "deltaLinesY", "snapshotId", "windowId", "x", "y"}},
        {.operation = Operation::selectText,
         .method = "selectText",
         .parameters = {"appHandle", "elementIndex", "prefix", "selectionType", "snapshotId", "suffix",
                        "text"},
         .enums = {{"selectionType", {"cursor_after", "cursor_before", "text"}}}},
        {.operation = Operation::setValue,
         .method = "setValue",
         .parameters = {"appHandle", "elementIndex", "snapshotId", "value"}},
        {.operation = Operation::show, .method = "show", .parameters = {"appHandle", "windowId"}},
        {.operation = Operation::typeText,
         .method = "typeText",
         .parameters = {"appHandle", "text"},
         .usesCatalog = true},
    };
}

}  // namespace

std::span<const OperationRow> operationRows() {
    // Initialisation of a local static runs once even when several threads arrive together. The
    // vector is const afterwards, so its elements never move under a span.
    static const std::vector<OperationRow> rows = makeRows();
    return rows;
}

const OperationRow* findOperation(std::string_view method) {
    std::span<const OperationRow> rows = operationRows();
    // Finds the first row whose method is not less than the name, which need not be a match:
    // "getFoo" lands on getState, and "zoom" sorts after typeText and gives the end.
    auto found =
        std::lower_bound(rows.begin(), rows.end(), method,
                         [](const OperationRow& row, std::string_view name) { return row.method < name; });
    // The end test has to come first, since the end iterator must not be dereferenced. The
    // equality test then turns a near miss such as "getFoo" into null. The pointer refers into the
    // static table, so callers do not own it.
    return found != rows.end() && found->method == method ? &*found : nullptr;
}

std::span<const std::string_view> advertisedMethods() {
    // Filtered once from the table and kept, with row order preserved. The views refer to the
    // string literals in the rows, not to copies.
    static const std::vector<std::string_view> methods = [] {
        std::vector<std::string_view> advertised;
        for (const OperationRow& row : operationRows()) {
            // launchApp is left out here, yet findOperation still returns its row, so a request
            // for it is admitted.
            if (row.advertised) {
                advertised.push_back(row.method);
            }
        }
        return advertised;
    }();
    return methods;
}

}  // namespace vek
