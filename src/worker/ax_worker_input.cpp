// The pointer and keyboard actions: how a request names its target (an element of a snapshot or a point
// of an observed window), when a click is better done as the element's own action, and the results.
#include <algorithm>

#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/request_parameters.h"
#include "worker/application_discovery.h"
#include "worker/ax_worker.h"

namespace vek {

namespace {

bool offers(const std::vector<std::string>& actions, std::string_view name) {
    return std::find(actions.begin(), actions.end(), name) != actions.end();
}

}  // namespace

JSONValue AXWorker::hoverResult(const std::string& route, bool pointerMoved) {
    JSONValue::Object object;
    object["dispatched"] = true;
    object["verified"] = false;
    object["hoverRoute"] = route;
    object["systemPointerMoved"] = pointerMoved;
    return JSONValue(std::move(object));
}

// Built on first use. The poster is shared with keyboard(), and whichever of the two runs first
// creates it, so both send through one object with the same inputPause_.
WindowPointerInput& AXWorker::pointer() {
    if (!poster_) {
        poster_ = std::make_shared<const PIDEventPoster>(platform_.events, inputPause_);
    }
    if (!pointer_) {
        // The callback captures its own copy of cancellation_ instead of this, so it does not
        // depend on the worker's address.
        pointer_ = std::make_unique<WindowPointerInput>(poster_, [latch = cancellation_] { latch->check(); });
    }
    return *pointer_;
}

KeyboardInput& AXWorker::keyboard() {
    if (!poster_) {
        poster_ = std::make_shared<const PIDEventPoster>(platform_.events, inputPause_);
    }
    if (!keyboard_) {
        keyboard_ = std::make_unique<KeyboardInput>(poster_, textEventInterval_,
                                                    [latch = cancellation_] { latch->check(); });
    }
    return *keyboard_;
}

// Returns where pointer events should go, or nothing when a click was already carried out as the
// element's own action. That second outcome needs clicking to be true, and a caller passing false
// relies on this when it dereferences the result.
std::optional<AXWorker::PointerTarget> AXWorker::pointerTarget(const std::string& handle,
                                                               const ProcessIdentity& identity,
                                                               const RequestParameters& params,
                                                               bool clicking) {
    std::string button = params.optionalString("mouseButton").value_or("left");
    std::int64_t count = params.contains("clickCount") ? params.integer("clickCount", 1, 2) : 1;
    // The left button may click once or twice, right and middle only once: "right" with a
    // clickCount of 2 is refused.
    if (button != "left" && !((button == "right" || button == "middle") && count == 1)) {
        throw NativeFailure::unsupportedButtonOrClickCount();
    }
    std::vector<std::string> modifiers = params.modifiers();
    // Without an element the request is a point in window coordinates. The window must pass the
    // snapshot and observed-bounds checks first, because the point refers to what the caller saw
    // earlier.
    if (!params.contains("elementIndex")) {
        std::uint32_t windowID = params.windowID();
        coordinateSnapshot(handle, params, windowID);
        WindowInfo window = observedCoordinateWindow(handle, identity, windowID);
        WindowPoint point{params.number("x"), params.number("y")};
        return PointerTarget{WindowRoute{identity, window.windowID, window.bounds}, point, std::nullopt};
    }
    // An element and a point could name different places, so a mixed request fails instead of one
    // silently winning.
    if (params.contains("x") || params.contains("y") || params.contains("windowId")) {
        throw NativeFailure::elementAndCoordinates();
    }
    AXElement target = element(handle, params);
    if (clicking) {
        std::vector<std::string> actions = ax().actions(target);
        // Modifiers cannot be passed along with a named action, so a click that has them goes
        // through the pointer. A double click does too, which is why the left-button cases ask for
        // a count of 1.
        if (modifiers.empty()) {
            // A plain click is the element's own action where it has one: no pointer, no focus change.
            std::optional<std::string_view> action;
            if (button == "right" && offers(actions, "AXShowMenu")) {
                action = "AXShowMenu";
            } else if (button == "left" && count == 1 && offers(actions, "AXPress")) {
                action = "AXPress";
            } else if (button == "left" && count == 1 && offers(actions, "AXPick")) {
                action = "AXPick";
            }
            if (action) {
                ax().perform(target, *action);
                // An empty result tells click() that nothing is left to send; returning a target
                // here would click a second time.
                return std::nullopt;
            }
        }
        // Reached only by clicks that will use the pointer. Hovering skips it, so a disabled
        // element can still be hovered.
        ax().requireEnabled(target);
    }
    std::optional<WindowBounds> frame = ax().bounds(target);
    // Written as a negated comparison so that NaN is rejected along with zero and negative sizes.
    if (!frame || !(frame->width > 0) || !(frame->height > 0)) {
        throw NativeFailure::elementWithoutPointerBounds();
    }
    WindowInfo window = ax().enclosingWindow(target, identity);
    // The element's centre, moved from screen to window coordinates. A frame at x 300 with width
    // 80 in a window at x 100 gives 300 + 40 - 100 = 240.
    WindowPoint point{frame->x + frame->width * 0.5 - window.bounds.x,
                      frame->y + frame->height * 0.5 - window.bounds.y};
    return PointerTarget{WindowRoute{identity, window.windowID, window.bounds}, point, target};
}

JSONValue AXWorker::click(const std::string& handle, const ProcessIdentity& identity,
                          const RequestParameters& params) {
    std::optional<PointerTarget> target = pointerTarget(handle, identity, params, true);
    if (target) {
        // These defaults must stay the same as in pointerTarget, which validated the combination
        // but does not return it.
        std::string button = params.optionalString("mouseButton").value_or("left");
        int count = params.contains("clickCount") ? static_cast<int>(params.integer("clickCount", 1, 2)) : 1;
        pointer().click(target->route, target->point, button, count, params.modifiers());
    }
    return actionResult();
}

DriverOutcome AXWorker::hover(const std::string& handle, const ProcessIdentity& identity,
                              const RequestParameters& params) {
    // The dereference holds because clicking is false, and pointerTarget then either returns a
    // target or throws.
    PointerTarget target = *pointerTarget(handle, identity, params, false);
    EventPoint global = WindowPointerInput::validate(target.point, target.route);
    std::optional<AXElement> under = target.element;
    if (!under) {
        under = ax().element(global.x, global.y, identity);
        // An element found at the point may belong to another window lying above the target. It is
        // dropped, so the hover does not act on the wrong window.
        if (under && ax().windowID(*under) != target.route.windowID) {
            under.reset();
        }
    }
    // The helper is kept per application handle and created at the first hover, so later hovers of
    // that application reach the same object.
    AXHover& helper = hovers_[handle];
    if (helper.move(under, target.route, ax())) {
        return DriverOutcome::result(hoverResult("accessibility", false));
    }
    // When the helper declines, the pointer has not moved yet: the work leaves the worker as a
    // plan holding the route and the point.
    return DriverOutcome::hover(
        std::make_shared<const SystemPointerHover>(SystemPointerHover{target.route, target.point}));
}

JSONValue AXWorker::scroll(const std::string& handle, const ProcessIdentity& identity,
                           const RequestParameters& params) {
    std::uint32_t windowID = params.windowID();
    coordinateSnapshot(handle, params, windowID);
    WindowInfo window = observedCoordinateWindow(handle, identity, windowID);
    // An absent delta counts as 0, so a request may scroll along one axis only; a given one must
    // lie between -10 and 10 lines.
    auto delta = [&](std::string_view name) {
        return params.contains(name) ? static_cast<std::int32_t>(params.integer(name, -10, 10)) : 0;
    };
    std::int32_t deltaX = delta("deltaLinesX");
    std::int32_t deltaY = delta("deltaLinesY");
    WindowPoint point{params.number("x"), params.number("y")};
    pointer().scroll(WindowRoute{identity, window.windowID, window.bounds}, point, deltaX, deltaY);
    return actionResult();
}

JSONValue AXWorker::drag(const std::string& handle, const ProcessIdentity& identity,
                         const RequestParameters& params) {
    std::uint32_t windowID = params.windowID();
    // Called for its check alone. It comes before the window is resolved, and both come before any
    // event is posted.
    coordinateSnapshot(handle, params, windowID);
    WindowInfo window = observedCoordinateWindow(handle, identity, windowID);
    WindowPoint from{params.number("fromX"), params.number("fromY")};
    WindowPoint to{params.number("toX"), params.number("toY")};
    std::int64_t durationMs = params.integer("durationMs", 1, 5000);
    std::int64_t steps = params.integer("steps", 1, 240);
    std::string button = params.optionalString("mouseButton").value_or("left");
    std::vector<std::string> modifiers = params.modifiers();
    pointer().drag(WindowRoute{identity, window.windowID, window.bounds}, from, to, durationMs, steps, button,
                   modifiers);
    return actionResult();
}

ProcessIdentity AXWorker::keyboardRecipient(const ProcessIdentity& identity,
                                            const ApplicationCatalogSnapshot* catalog) {
    // The lookup gives a bundle identifier for a process, or nothing when there is no catalog or
    // the process is not in it. It captures the catalog as a plain pointer, so it must not outlive
    // this call.
    return ax().keyboardRecipient(identity, [catalog](std::int32_t pid) -> std::optional<std::string> {
        if (!catalog) {
            return std::nullopt;
        }
        auto application = catalog->application(pid);
        return application ? application->bundleID : std::nullopt;
    });
}

JSONValue AXWorker::typeText(const ProcessIdentity& identity, const RequestParameters& params,
                             const ApplicationCatalogSnapshot* catalog) {
    ProcessIdentity recipient = keyboardRecipient(identity, catalog);
    // The recipient can be a different process from the one execute() validated, so it is verified
    // itself before text is posted to its pid.
    native_.verify(recipient);
    std::string text = params.string("text");
    keyboard().typeText(text, recipient.pid);
    return actionResult();
}

JSONValue AXWorker::pressKey(const ProcessIdentity& identity, const RequestParameters& params,
                             const ApplicationCatalogSnapshot* catalog) {
    // The same order as in typeText: recipient, verification, then parameters and the key, so a
    // vanished recipient fails before anything is sent.
    ProcessIdentity recipient = keyboardRecipient(identity, catalog);
    native_.verify(recipient);
    std::string key = params.string("key");
    std::vector<std::string> modifiers = params.modifiers();
    keyboard().pressKey(key, modifiers, recipient.pid);
    return actionResult();
}

}  // namespace vek
