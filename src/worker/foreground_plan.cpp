/*
 * Decides whether a raise still has work to do, and renders a foreground observation as JSON.
 */
#include "worker/foreground_plan.h"

namespace vek {

namespace {

template <class T>
JSONValue numberOrNull(const std::optional<T>& value) {
    // The members passed here are 32-bit integers, which a double holds exactly.
    return value ? JSONValue(static_cast<double>(*value)) : JSONValue();
}

}  // namespace

JSONValue ForegroundObservation::json() const {
    JSONValue::Object object;
    object["frontPid"] = numberOrNull(frontPid);
    object["focusedWindowId"] = numberOrNull(focusedWindowId);
    object["frontWindowId"] = numberOrNull(frontWindowId);
    object["frontWindowPid"] = numberOrNull(frontWindowPid);
    return JSONValue(std::move(object));
}

bool shouldRaise(const ForegroundPlan& plan, const ForegroundObservation& before) {
    // Anything unknown counts as not in front: an empty optional equals neither true nor false, so
    // an unread main or minimized state leads to a raise. With target window 7 of pid 40, a front
    // window 7 owned by pid 41 also does.
    bool inFront = plan.targetWindowID && plan.role == "AXWindow" && plan.main == true &&
                   plan.minimized == false && before.frontPid && *before.frontPid == plan.identity.pid &&
                   before.focusedWindowId && *before.focusedWindowId == *plan.targetWindowID &&
                   before.frontWindowId && *before.frontWindowId == *plan.targetWindowID &&
                   before.frontWindowPid && *before.frontWindowPid == *before.frontPid;
    return !inFront;
}

}  // namespace vek
