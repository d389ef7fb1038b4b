/*
 * Turns clicks, scrolls and drags at window-local points into complete input events, then posts
 * them with pauses to the process that owns the window. These gestures share one order: validate
 * the arguments, check that the poster can route to windows, build the events, then open a
 * GestureScope and post. Cancellation is a callback that throws, so it is called again between
 * steps, and code that holds a button down must catch it to release first. Hover stands apart: it
 * uses the poster it is given and moves the real pointer after checking process, session lock,
 * window and front.
 */
#include "input/window_pointer_input.h"

#include <cmath>
#include <utility>

#include "input/keyboard_input.h"
#include "protocol/native_failure.h"

namespace vek {

namespace {

struct ButtonTypes {
    InputEventType down;
    InputEventType up;
    InputEventType dragged;
};

// Button 2 and above share the "other" types, so the number itself must also travel in the event's
// button fields.
ButtonTypes buttonTypes(std::uint32_t button) {
    switch (button) {
        case 0:
            return {InputEventType::leftMouseDown, InputEventType::leftMouseUp,
                    InputEventType::leftMouseDragged};
        case 1:
            return {InputEventType::rightMouseDown, InputEventType::rightMouseUp,
                    InputEventType::rightMouseDragged};
        default:
            return {InputEventType::otherMouseDown, InputEventType::otherMouseUp,
                    InputEventType::otherMouseDragged};
    }
}

// Subtype 3 marks pointer events as coming from a pointing device that addresses a window (not a tablet).
constexpr std::int64_t kWindowSubtype = 3;

// Builds the events of one gesture, all routed to the route's window.
class EventBuilder {
public:
    // Keeps a reference to the route, which must outlive the builder. The start time is read once,
    // so all pointer events of a gesture carry the same one.
    EventBuilder(const WindowRoute& route, std::uint64_t flags, std::uint64_t startTime)
        : route_(route), flags_(flags), startTime_(static_cast<std::int64_t>(startTime)) {}

    InputEvent pointer(InputEventType type, std::uint32_t button, WindowPoint local, std::int64_t clickState,
                       std::int64_t buttonNumber, std::int64_t subtype,
                       std::optional<std::int64_t> eventNumber) const {
        InputEvent event = routed(local);
        event.type = type;
        event.mouseButton = button;
        event.flags = flags_;
        event.fields[eventfield::kClickState] = clickState;
        event.fields[eventfield::kMouseButtonNumber] = buttonNumber;
        event.fields[eventfield::kMouseSubtype] = subtype;
        event.fields[eventfield::kOperationStartNanoseconds] = startTime_;
        // Left clicks pass an event number; the other gestures leave the field unset, which
        // differs from setting it to zero.
        if (eventNumber) {
            event.fields[eventfield::kMouseEventNumber] = *eventNumber;
        }
        return event;
    }

    // Takes vertical before horizontal, the reverse of scroll's X, Y order. Flags and start time
    // are not set on wheel events.
    InputEvent wheel(WindowPoint local, std::int32_t vertical, std::int32_t horizontal) const {
        InputEvent event = routed(local);
        event.type = InputEventType::scrollWheel;
        event.scrollLinesVertical = vertical;
        event.scrollLinesHorizontal = horizontal;
        return event;
    }

private:
    InputEvent routed(WindowPoint local) const {
        InputEvent event;
        // The same point is stored in both coordinate systems: with the window's origin at (100,
        // 50), local (20, 30) gives location (120, 80) and windowLocation (20, 30).
        event.location = {route_.bounds.x + local.x, route_.bounds.y + local.y};
        event.windowLocation = EventPoint{local.x, local.y};
        auto window = static_cast<std::int64_t>(route_.windowID);
        event.fields[eventfield::kTargetProcessID] = route_.owner.pid;
        event.fields[eventfield::kTargetWindowNumber] = window;
        event.fields[eventfield::kWindowUnderPointer] = window;
        event.fields[eventfield::kWindowUnderPointerThatCanHandle] = window;
        return event;
    }

    const WindowRoute& route_;
    std::uint64_t flags_;
    std::int64_t startTime_;
};

}  // namespace

WindowPointerInput::WindowPointerInput(std::shared_ptr<const PIDEventPoster> poster,
                                       CancellationCheck checkCancellation)
    : poster_(std::move(poster)), checkCancellation_(std::move(checkCancellation)) {}

EventPoint WindowPointerInput::validate(WindowPoint point, const WindowRoute& route) {
    const WindowBounds& b = route.bounds;
    double x = b.x + point.x;
    double y = b.y + point.y;
    // The ranges are half-open: a window 800 wide accepts x = 0 and 799.5 but not 800. The last
    // two checks catch bounds that are themselves not finite.
    bool inside = std::isfinite(point.x) && std::isfinite(point.y) && point.x >= 0 && point.x < b.width &&
                  point.y >= 0 && point.y < b.height && std::isfinite(x) && std::isfinite(y);
    if (!inside) {
        throw NativeFailure::pointOutsideWindow();
    }
    return {x, y};
}

// Names match exactly, case included. For a drag this is the check that rejects an unknown button;
// click has already filtered the names.
std::uint32_t WindowPointerInput::buttonNumber(std::string_view button) {
    if (button == "left") {
        return 0;
    }
    if (button == "right") {
        return 1;
    }
    if (button == "middle") {
        return 2;
    }
    throw NativeFailure::unsupportedMouseButton();
}

// Called before a gesture opens, so a failure here leaves nothing posted and nothing to finish.
void WindowPointerInput::prepare() const {
    if (!poster_->sourceAvailable()) {
        throw NativeFailure::pointerSourceUnavailable();
    }
    if (!poster_->windowRoutingAvailable()) {
        throw NativeFailure::windowLocalRoutingUnavailable();
    }
}

void WindowPointerInput::postPair(const MousePair& pair, std::int32_t pid, double downInterval) {
    // Cancelling here throws before the down is posted, so no up is owed.
    checkCancellation_();
    poster_->postToProcess(pair.down, pid);
    poster_->pause(downInterval);
    std::optional<NativeFailure> remembered;
    try {
        checkCancellation_();
    } catch (const NativeFailure& failure) {
        // The failure is held back so that the up is posted first, then thrown to the caller.
        remembered = failure;
    }
    // Whatever happened, the button goes up again.
    poster_->postToProcess(pair.up, pid);
    if (remembered) {
        throw *remembered;
    }
}

void WindowPointerInput::click(const WindowRoute& route, WindowPoint point, std::string_view button,
                               int count, const std::vector<std::string>& modifiers) {
    checkCancellation_();
    validate(point, route);
    // Left takes one or two clicks, right and middle exactly one: "left" with 3 and "right" with 2
    // are both refused.
    bool left = button == "left" && (count == 1 || count == 2);
    bool other = (button == "right" || button == "middle") && count == 1;
    if (!left && !other) {
        throw NativeFailure::unsupportedButtonOrClickCount();
    }
    prepare();
    std::uint32_t number = buttonNumber(button);
    std::uint64_t flags = KeyboardInput::modifierFlags(modifiers);
    EventBuilder build(route, flags, poster_->uptimeNanoseconds());
    ButtonTypes types = buttonTypes(number);
    std::int32_t pid = route.owner.pid;

    if (left) {
        InputEvent move = build.pointer(InputEventType::mouseMoved, 0, point, 0, 0, kWindowSubtype, 2);
        std::vector<MousePair> pairs;
        // The click state counts up within the run: a double click builds pairs with states 1 and
        // 2, marking the second pair as a continuation, not a new single click.
        for (int k = 1; k <= count; ++k) {
            pairs.push_back({build.pointer(types.down, 0, point, k, 0, kWindowSubtype, 3),
                             build.pointer(types.up, 0, point, k, 0, kWindowSubtype, 3)});
        }
        // Opened after all building is done, so a failure while building does not reach the
        // backend's finishGesture.
        GestureScope gesture(*poster_);
        checkCancellation_();
        poster_->postToProcess(move, pid);
        poster_->pause(0.015);
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            // The gap belongs between pairs, not after the last. A double click's pauses add up to
            // 0.015 + 0.001 + 0.08 + 0.001 = 0.097 seconds.
            if (k > 0) {
                poster_->pause(0.08);
            }
            postPair(pairs[k], pid, 0.001);
        }
        // A cancellation seen here makes the call throw although the whole click has been posted.
        checkCancellation_();
        return;
    }
    InputEvent move = build.pointer(InputEventType::mouseMoved, 0, point, 0, 0, kWindowSubtype, std::nullopt);
    MousePair pair{build.pointer(types.down, number, point, 1, number, kWindowSubtype, std::nullopt),
                   build.pointer(types.up, number, point, 1, number, kWindowSubtype, std::nullopt)};
    GestureScope gesture(*poster_);
    checkCancellation_();
    poster_->postToProcess(move, pid);
    poster_->pause(0.012);
    postPair(pair, pid, 0.028);
    checkCancellation_();
}

void WindowPointerInput::scroll(const WindowRoute& route, WindowPoint point, std::int32_t deltaLinesX,
                                std::int32_t deltaLinesY) {
    checkCancellation_();
    validate(point, route);
    auto inRange = [](std::int32_t delta) { return delta >= -10 && delta <= 10; };
    // Both limits are inclusive, and one axis may be zero but not both: (0, -10) passes, (0, 0)
    // and (11, 0) fail.
    if (!inRange(deltaLinesX) || !inRange(deltaLinesY) || (deltaLinesX == 0 && deltaLinesY == 0)) {
        throw NativeFailure::scrollOutOfRange();
    }
    prepare();
    EventBuilder build(route, 0, poster_->uptimeNanoseconds());
    InputEvent move = build.pointer(InputEventType::mouseMoved, 0, point, 0, 0, kWindowSubtype, std::nullopt);
    InputEvent wheel = build.wheel(point, deltaLinesY, deltaLinesX);
    std::int32_t pid = route.owner.pid;

    GestureScope gesture(*poster_);
    checkCancellation_();
    poster_->postToProcess(move, pid);
    poster_->pause(0.012);
    // No button is held during a scroll, so this may throw without posting anything to clean up.
    checkCancellation_();
    poster_->postToProcess(wheel, pid);
    poster_->pause(0.03);
    checkCancellation_();
}

void WindowPointerInput::drag(const WindowRoute& route, WindowPoint from, WindowPoint to,
                              std::int64_t durationMs, std::int64_t steps, std::string_view button,
                              const std::vector<std::string>& modifiers) {
    checkCancellation_();
    // Checking both ends is enough: a straight line between two points of a rectangle stays inside
    // it, so the steps are not validated one by one.
    validate(from, route);
    validate(to, route);
    // At least one step also keeps the divisions by `steps` below from dividing by zero.
    if (durationMs < 1 || durationMs > 5000 || steps < 1 || steps > 240) {
        throw NativeFailure::dragOutOfRange();
    }
    prepare();
    std::uint32_t number = buttonNumber(button);
    std::uint64_t flags = KeyboardInput::modifierFlags(modifiers);
    EventBuilder build(route, flags, poster_->uptimeNanoseconds());
    ButtonTypes types = buttonTypes(number);
    auto event = [&](InputEventType type, WindowPoint at) {
        return build.pointer(type, number, at, 1, number, 0, std::nullopt);
    };
    InputEvent down = event(types.down, from);
    InputEvent initialRelease = event(types.up, from);
    std::vector<InputEvent> movements;
    std::vector<InputEvent> releases;
    // The lists run in parallel: releases[k] lets go where movements[k] arrives. From x = 10 to 50
    // in 4 steps gives 20, 30, 40, 50; the start is not repeated.
    for (std::int64_t k = 1; k <= steps; ++k) {
        double fraction = static_cast<double>(k) / static_cast<double>(steps);
        // The last step lands exactly on `to`, whatever the rounding of the fraction.
        WindowPoint at = k == steps ? to
                                    : WindowPoint{from.x + (to.x - from.x) * fraction,
                                                  from.y + (to.y - from.y) * fraction};
        movements.push_back(event(types.dragged, at));
        releases.push_back(event(types.up, at));
    }
    std::int32_t pid = route.owner.pid;
    // Milliseconds become seconds per step: 500 ms over 20 steps is 0.025. The fixed pauses come
    // on top, so that drag pauses for 0.666 seconds in all.
    double stepPause = static_cast<double>(durationMs) / static_cast<double>(steps) / 1000.0;

    GestureScope gesture(*poster_);
    checkCancellation_();
    // Stays outside the try: if this post throws, the button did not go down and no release is
    // due.
    poster_->postToProcess(down, pid);
    // Points at the up event that matches the pointer's last posted position. The vectors no
    // longer grow, so the address stays valid.
    const InputEvent* release = &initialRelease;
    auto releaseAndReport = [&] {
        poster_->postToProcess(*release, pid);
        poster_->pause(0.1);
    };
    try {
        poster_->pause(0.016);
        for (std::size_t k = 0; k < movements.size(); ++k) {
            checkCancellation_();
            poster_->postToProcess(movements[k], pid);
            // Advanced after the post succeeds: if the third movement is cancelled or fails, the
            // button is released at the second one's point.
            release = &releases[k];
            poster_->pause(stepPause);
        }
        poster_->pause(0.05);
        checkCancellation_();
    } catch (...) {
        releaseAndReport();
        throw;
    }
    // By now this is the last release, at `to`. It sits outside the try so that a failure here
    // does not trigger a second release.
    poster_->postToProcess(*release, pid);
    poster_->pause(0.1);
    checkCancellation_();
}

void WindowPointerInput::requireSystemPointerTarget(const WindowRoute& route,
                                                    std::optional<std::int32_t> frontPID,
                                                    std::optional<std::uint32_t> hitWindowID) {
    // An unknown front process or hit window counts as a mismatch, so the hover is refused rather
    // than attempted.
    if (frontPID && *frontPID == route.owner.pid && hitWindowID && *hitWindowID == route.windowID) {
        return;
    }
    throw NativeFailure::foregroundRequired(
        "System-pointer hover requires foreground PID " + std::to_string(route.owner.pid) +
        " and mouse-hit window " + std::to_string(route.windowID) + "; observed foreground PID " +
        (frontPID ? std::to_string(*frontPID) : std::string("unknown")) + " and mouse-hit window " +
        std::to_string(hitWindowID.value_or(0)) +
        ". Activate or raise the target explicitly, then observe again");
}

void WindowPointerInput::hover(const WindowRoute& route, WindowPoint point, const NativePlatform& native,
                               WindowServer& windowServer, const PIDEventPoster& poster,
                               const CancellationCheck& checkCancellation) {
    checkCancellation();
    EventPoint global = validate(point, route);
    native.verify(route.owner);
    NativePlatform::requireUnlocked(native.sessionLocked());
    WindowInfo window = native.ownedWindow(route.owner.pid, route.windowID);
    // The global point was computed from the route's bounds; if the window has since moved or
    // resized, it could mean another spot, so any difference stops the hover.
    if (!(window.bounds == route.bounds)) {
        throw NativeFailure::windowChangedBeforeHover();
    }
    if (!poster.sourceAvailable()) {
        throw NativeFailure::pointerMoveUnavailable();
    }
    InputEvent move;
    move.type = InputEventType::mouseMoved;
    move.location = global;
    // The window server's query is already in top-left coordinates here, so no flip is needed.
    std::optional<std::int32_t> front = native.frontPID();
    // Front process and hit window are read last, just before the post, to keep short the time in
    // which they can change.
    std::optional<std::uint32_t> hit = windowServer.windowNumberAt(global.x, global.y);
    requireSystemPointerTarget(route, front, hit);
    checkCancellation();
    poster.postToSystem(move);
    checkCancellation();
}

}  // namespace vek
