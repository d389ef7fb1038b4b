// Bringing an application or window forward: the activate plan and its observations, the raise of a
// window element, and show, which restores a window without activating anything.
#include <limits>

#include "protocol/native_failure.h"
#include "protocol/request_parameters.h"
#include "worker/ax_worker.h"

namespace vek {

namespace {

// The front window: the first on-screen window of the normal layer, front to back.
std::optional<WindowInfo> frontWindow(const NativePlatform& native) {
    for (const WindowInfo& window : native.windows(false)) {
        if (window.isOnScreen) {
            return window;
        }
    }
    return std::nullopt;
}

}  // namespace

// Reads the state without changing it. The front window fields stay unset when no window is on
// screen, so the receiver must handle their absence.
ForegroundObservation AXWorker::foregroundObservation(const ForegroundPlan& plan) {
    executor_.checkIsolated();
    validateIdentity(plan.appHandle);
    requireSession();
    ForegroundObservation observation;
    std::optional<WindowInfo> front = frontWindow(native_);
    observation.frontPid = native_.frontPID();
    observation.focusedWindowId = ax().focusedWindowID(plan.identity.pid);
    if (front) {
        observation.frontWindowId = front->windowID;
        observation.frontWindowPid = front->pid;
    }
    return observation;
}

// Carries out the raise planned by performSecondaryAction. Process, session and accessibility
// permission are checked again because they may have changed since the plan was made.
void AXWorker::raise(const ForegroundPlan& plan) {
    executor_.checkIsolated();
    validateIdentity(plan.appHandle);
    requireSession();
    if (!platform_.accessibility.isProcessTrusted()) {
        throw NativeFailure::accessibilityPermission();
    }
    // A plan from activate sets neither field, so passing one here ends in raiseTargetGone, as
    // does an index the snapshot lacks.
    if (plan.snapshotID && plan.index) {
        const NativeSnapshot& found = snapshot(plan.appHandle, *plan.snapshotID);
        auto element = found.elements.find(*plan.index);
        if (element != found.elements.end()) {
            ax().perform(element->second, axname::kRaise);
            return;
        }
    }
    throw NativeFailure::raiseTargetGone();
}

DriverOutcome AXWorker::activate(const std::string& handle, const ProcessIdentity& identity) {
    auto plan = std::make_shared<ForegroundPlan>();
    plan->appHandle = handle;
    plan->identity = identity;
    return DriverOutcome::foreground(std::move(plan));
}

JSONValue AXWorker::show(const std::string& handle, const ProcessIdentity& identity,
                         const RequestParameters& params) {
    std::optional<std::uint32_t> windowID = params.optionalWindowID();
    // The returned window is not used; the call stands before the restore so that a window of
    // another process is refused before anything changes.
    if (windowID) {
        native_.ownedWindow(identity.pid, *windowID);
    }
    // Both readings must precede restoreWindow, since they are the baseline for foregroundChanged.
    std::optional<std::int32_t> frontBefore = native_.frontPID();
    std::optional<WindowInfo> windowBefore = frontWindow(native_);
    std::optional<std::uint32_t> restored = ax().restoreWindow(windowID, identity);
    // A failure from here on is reported although the restore has already been carried out.
    validateIdentity(handle);
    requireSession();
    std::optional<std::int32_t> frontAfter = native_.frontPID();
    std::optional<WindowInfo> windowAfter = frontWindow(native_);
    // Stays at its default value unless all four readings exist, so an unknown outcome is not
    // reported as false. With process 40 in front both times but window 7 before and window 9
    // after, the result is true.
    JSONValue changed;
    if (frontBefore && frontAfter && windowBefore && windowAfter) {
        changed = *frontBefore != *frontAfter || windowBefore->windowID != windowAfter->windowID;
    }
    JSONValue::Object object;
    object["dispatched"] = true;
    object["verified"] = false;
    object["windowId"] = restored ? JSONValue(static_cast<double>(*restored)) : JSONValue();
    object["foregroundChanged"] = changed;
    return JSONValue(std::move(object));
}

}  // namespace vek
