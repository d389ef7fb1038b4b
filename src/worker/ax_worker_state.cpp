// getState: an indexed accessibility snapshot of an application or one of its windows. The checks after
// the projection are repeated because the walk can take up to the element budget times the messaging
// timeout: the process, the session, the permission and the window may all have changed meanwhile, and
// a snapshot stored then would name elements of a view that no longer exists.
#include "protocol/cancellation_latch.h"
#include "protocol/request_parameters.h"
#include "worker/ax_worker.h"
#include "worker/empty_tree_hint.h"

namespace vek {

JSONValue AXWorker::getState(const std::string& handle, const ProcessIdentity& identity,
                             const RequestParameters& params) {
    std::optional<std::uint32_t> windowID = params.optionalWindowID();
    if (windowID) {
        native_.ownedWindow(identity.pid, *windowID);
    }
    const std::int64_t maxElements = params.integer("maxElements", 1, 10000);
    const std::int64_t maxDepth = params.integer("maxDepth", 1, 100);
    const bool includeMenus = params.optionalBoolean("includeMenus").value_or(false);
    const bool details = params.optionalBoolean("details").value_or(false);

    AXProjection projection;
    try {
        projection = ax().project(identity, windowID, maxElements, maxDepth, includeMenus, details);
    } catch (const NativeFailure& failure) {
        if (failure.accessibilityError() == axerror::kInvalidElement) {
            throw NativeFailure::treeChangedDuringObservation(axerror::kInvalidElement);
        }
        throw;
    }

    validateIdentity(handle);
    requireSession();
    if (!platform_.accessibility.isProcessTrusted()) {
        throw NativeFailure::accessibilityPermission();
    }
    cancellation_->check();

    std::vector<WindowInfo> windows;
    bool listed = false;
    for (WindowInfo& window : native_.windows(false)) {
        if (window.pid == identity.pid) {
            listed = listed || (windowID && window.windowID == *windowID);
            windows.push_back(std::move(window));
        }
    }
    if (windowID && !listed) {
        // Not among the listed windows: on another layer, or gone or foreign, which fails here.
        native_.ownedWindow(identity.pid, *windowID);
    }

    bool showsWindows = false;
    for (const WindowInfo& window : windows) {
        showsWindows = showsWindows || (window.isOnScreen && (!windowID || window.windowID == *windowID));
    }
    std::optional<std::string> hint = emptyTreeHint(projection, showsWindows);

    std::string snapshotID = identifier("snapshot");
    SnapshotScope scope{handle, windowID};
    storeSnapshot(NativeSnapshot{snapshotID, scope, projection.elements});
    JSONValue::Array windowValues;
    windowValues.reserve(windows.size());
    for (const WindowInfo& window : windows) {
        if (!windowID || window.windowID == *windowID) {
            recordObservedBounds(handle, window.windowID, window.bounds);
        }
        windowValues.push_back(window.json());
    }

    JSONValue::Object result{
        {"appHandle", JSONValue(handle)},
        {"pid", JSONValue(identity.pid)},
        {"windowId", windowID ? JSONValue(*windowID) : JSONValue()},
        {"focusedWindowId",
         projection.focusedWindowID ? JSONValue(*projection.focusedWindowID) : JSONValue()},
        {"snapshotId", JSONValue(snapshotID)},
        {"tree", JSONValue(std::move(projection.text))},
        {"elements", JSONValue(JSONValue::Array(std::move(projection.nodes)))},
        {"windows", JSONValue(std::move(windowValues))},
        {"truncated", JSONValue(projection.truncated)},
    };
    if (hint) {
        result.emplace("hint", JSONValue(std::move(*hint)));
    }
    return result;
}

}  // namespace vek
