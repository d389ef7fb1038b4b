#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string_view>

namespace vek {

// Every method the helper answers, one row each (operation_table.cpp): what a request may carry, and
// what admission, the coordinator and the worker do before its handler runs. The worker's handler of a
// row is the case of its `Operation` in `AXWorker::execute`. Built once, on first use, and never changed;
// safe to read from any thread. Every name is a string literal, so the views never dangle.
using ParameterNames = std::set<std::string_view, std::less<>>;
using AllowedValues = std::set<std::string_view, std::less<>>;
// Enumerated parameter to its allowed strings.
using ParameterEnums = std::map<std::string_view, AllowedValues, std::less<>>;

enum class Operation {
    activate,
    click,
    drag,
    findApps,
    getApp,
    getCapabilities,
    getState,
    hover,
    launchApp,
    listApps,
    listWindows,
    paste,
    performSecondaryAction,
    pressKey,
    screenshot,
    scroll,
    selectText,
    setValue,
    show,
    typeText,
};

// What the request names, which the worker checks before the operation: nothing; an application handle
// (its process not yet verified); or a handle whose process must still be the one selected.
enum class OperationTarget { none, handle, application };

struct OperationRow {
    Operation operation;
    std::string_view method;
    ParameterNames parameters{};  // the only members params may have
    ParameterEnums enums{};       // members that take one of fixed strings (or an array of them)
    // Listed by getCapabilities. launchApp is not: it acts only on a handle that getApp returned.
    bool advertised = true;
    // The coordinator snapshots the running applications on the main thread before the worker runs.
    bool usesCatalog = false;
    // Answered while the session is locked or unknown.
    bool answersWhileLocked = false;
    OperationTarget target = OperationTarget::application;
    // Runs without the accessibility permission (pixels, handles and the window list need none).
    bool skipsAccessibilityCheck = false;
    // A window capture: traced, bounded by the screenshot timeout as well, and refused while an abandoned
    // capture is outstanding.
    bool captures = false;
    // Expires the snapshot and bounds it would replace as soon as its handle checks pass, even when it
    // fails later.
    bool expiresItsSnapshot = false;
    // Answered by the coordinator from the helper's services; should it reach the worker, it is checked
    // like an application operation and refused.
    bool answeredBeforeWorker = false;
};

// Every row, in method order.
std::span<const OperationRow> operationRows();
// The row of a method, or null for a method the helper does not answer.
const OperationRow* findOperation(std::string_view method);
// The methods getCapabilities reports, in method order.
std::span<const std::string_view> advertisedMethods();

}  // namespace vek
