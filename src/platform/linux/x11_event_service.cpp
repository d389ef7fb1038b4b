#include "platform/linux/x11_event_service.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "protocol/native_failure.h"

namespace vek {

namespace {

using Clock = std::chrono::steady_clock;

// How long the window manager gets to bring a window in front or focus it; generous, because a loaded
// desktop answers slowly and a refusal is final.
constexpr auto kActivationWait = std::chrono::milliseconds(2000);
constexpr auto kActivationPoll = std::chrono::milliseconds(5);
// How long an application gets to answer the ping that proves it has read our keys.
constexpr auto kPingWait = std::chrono::milliseconds(1000);
constexpr auto kPingSlice = std::chrono::milliseconds(20);
// Without a ping protocol, the application gets this long before a temporary binding goes.
constexpr auto kSettleFallback = std::chrono::milliseconds(100);
// How long the window manager gets to pass on a press it holds (see awaitPointerDelivery); it handles its
// events in turn, and a backlog of keyboard-mapping notices costs it tens of milliseconds each.
constexpr auto kDeliveryWait = std::chrono::milliseconds(5000);
constexpr auto kDeliveryPoll = std::chrono::microseconds(500);

constexpr xcb_keysym_t kShiftL = 0xffe1;
constexpr xcb_keysym_t kControlL = 0xffe3;
constexpr xcb_keysym_t kAltL = 0xffe9;

bool isKey(InputEventType type) {
    return type == InputEventType::keyDown || type == InputEventType::keyUp;
}

std::uint8_t xButton(std::uint32_t button) {
    switch (button) {
        case 0:
            return 1;
        case 1:
            return 3;
        default:
            return 2;
    }
}

// The core state bit of a button (buttons 1 to 5 have one).
std::uint16_t buttonMask(std::uint8_t button) {
    return button >= 1 && button <= 5 ? static_cast<std::uint16_t>(XCB_BUTTON_MASK_1 << (button - 1)) : 0;
}

std::int16_t coordinate(double value) {
    return static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}

char32_t firstScalar(const std::u16string& text) {
    if (text.empty()) {
        return 0;
    }
    char16_t first = text[0];
    if (first >= 0xD800 && first <= 0xDBFF && text.size() > 1 && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
        return 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) +
               (static_cast<char32_t>(text[1]) - 0xDC00);
    }
    return first;
}

std::vector<char32_t> scalarsOf(std::u16string_view text) {
    std::vector<char32_t> result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            result.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                             (static_cast<char32_t>(text[i + 1]) - 0xDC00));
            ++i;
        } else {
            result.push_back(unit);
        }
    }
    return result;
}

NativeFailure notInFront(std::uint32_t window, std::int32_t pid, const EventPoint& point,
                         std::optional<std::uint32_t> hit) {
    return NativeFailure::foregroundRequired("Window " + std::to_string(window) + " of PID " +
                                             std::to_string(pid) + " could not be brought in front at (" +
                                             std::to_string(std::lround(point.x)) + ", " +
                                             std::to_string(std::lround(point.y)) + "); " +
                                             (hit ? "window " + std::to_string(*hit) + " stays on top there"
                                                  : std::string("no window of it is found there")) +
                                             ". Move or close what covers it, then observe again");
}

}  // namespace

X11EventService::X11EventService(X11Display& display, WindowServer& windows)
    : display_(display), x_(display.connection()), windows_(windows) {
    if (x_) {
        atoms_.wmProtocols = internAtom(x_->get(), "WM_PROTOCOLS");
        atoms_.netWmPing = internAtom(x_->get(), "_NET_WM_PING");
    }
}

X11EventService::~X11EventService() {
    finishGesture();
}

bool X11EventService::hasXTest() const {
    if (!x_ || !x_->healthy()) {
        return false;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x_->get(), &xcb_test_id);
    return extension && extension->present;
}

bool X11EventService::sourceAvailable() {
    std::lock_guard guard(lock_);
    return hasXTest();
}

bool X11EventService::windowRoutingAvailable() {
    std::lock_guard guard(lock_);
    return hasXTest();
}

std::uint64_t X11EventService::uptimeNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void X11EventService::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(x_->get(), type, detail, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? x_->root() : XCB_NONE, x, y, 0);
}

bool X11EventService::topmostAt(xcb_window_t window, const EventPoint& point) {
    // The root's mapped child at the point, topmost first (TranslateCoordinates' child), against the
    // window's own top-level ancestor (the window manager's frame, or the window itself): a few round
    // trips where the window list costs requests for every window and property.
    xcb_connection_t* c = x_->get();
    auto hitCookie =
        xcb_translate_coordinates(c, x_->root(), x_->root(), coordinate(point.x), coordinate(point.y));
    xcb_window_t top = window;
    for (int depth = 0; depth < 64; ++depth) {
        XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr));
        if (!tree) {
            xcb_discard_reply(c, hitCookie.sequence);
            return false;
        }
        if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) {
            break;
        }
        top = tree->parent;
    }
    XcbReply<xcb_translate_coordinates_reply_t> hit(xcb_translate_coordinates_reply(c, hitCookie, nullptr));
    return hit && hit->child == top;
}

void X11EventService::bringWindowToPoint(std::uint32_t window, std::int32_t pid, const EventPoint& point) {
    if (topmostAt(window, point)) {
        return;
    }
    std::optional<std::uint32_t> hit = windows_.windowNumberAt(point.x, point.y);
    if (hit == window) {
        return;
    }
    if (!windows_.activateWindow(window)) {
        throw notInFront(window, pid, point, hit);
    }
    auto deadline = Clock::now() + kActivationWait;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(kActivationPoll);
        if (topmostAt(window, point)) {
            return;
        }
    }
    hit = windows_.windowNumberAt(point.x, point.y);
    if (hit == window) {
        return;
    }
    throw notInFront(window, pid, point, hit);
}

void X11EventService::focusProcess(std::int32_t pid) {
    auto activeWindow = [&]() -> std::optional<xcb_window_t> {
        auto active = X11Connection::cardinal(
            x_->property(x_->requestProperty(x_->root(), x_->atoms().netActiveWindow, XCB_ATOM_WINDOW, 1))
                .get());
        if (!active || *active == XCB_WINDOW_NONE) {
            return std::nullopt;
        }
        return *active;
    };
    if (windows_.frontProcessPID() == pid) {
        focusedWindow_ = activeWindow();
        return;
    }
    std::optional<std::uint32_t> candidate;
    if (auto list = windows_.windowList()) {
        for (const auto& entry : *list) {
            if (entry.ownerPID == pid && entry.isOnScreen.value_or(false) && entry.number &&
                entry.layer.value_or(0) == 0) {
                candidate = entry.number;
                break;
            }
        }
    }
    if (!candidate) {
        throw NativeFailure::foregroundRequired("PID " + std::to_string(pid) +
                                                " has no window on screen to receive keyboard input; show "
                                                "it, then retry");
    }
    if (windows_.activateWindow(*candidate)) {
        auto deadline = Clock::now() + kActivationWait;
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(kActivationPoll);
            if (windows_.frontProcessPID() == pid) {
                focusedWindow_ = activeWindow();
                return;
            }
        }
    }
    auto front = windows_.frontProcessPID();
    throw NativeFailure::foregroundRequired("Keyboard input for PID " + std::to_string(pid) +
                                            " needs its window " + std::to_string(*candidate) +
                                            " focused, but the window manager kept PID " +
                                            (front ? std::to_string(*front) : std::string("unknown")) +
                                            " in front. Activate the application, then retry");
}

void X11EventService::postToProcess(const InputEvent& event, std::int32_t pid) {
    std::lock_guard guard(lock_);
    if (!hasXTest()) {
        throw NativeFailure::nativeError("The X display does not accept synthetic input (XTest is missing)");
    }
    if (isKey(event.type)) {
        if (focusedPID_ != pid) {
            focusProcess(pid);
            focusedPID_ = pid;
        }
        postKey(event);
    } else {
        if (auto window = event.field(eventfield::kTargetWindowNumber)) {
            std::pair<std::int64_t, std::uint32_t> target{
                event.field(eventfield::kOperationStartNanoseconds).value_or(0),
                static_cast<std::uint32_t>(*window)};
            if (verifiedPointerTarget_ != target) {
                bringWindowToPoint(target.second, pid, event.location);
                verifiedPointerTarget_ = target;
            }
        }
        if (!savedPointer_) {
            XcbReply<xcb_query_pointer_reply_t> pointer(
                xcb_query_pointer_reply(x_->get(), xcb_query_pointer(x_->get(), x_->root()), nullptr));
            if (pointer) {
                savedPointer_ = std::pair{pointer->root_x, pointer->root_y};
            }
        }
        postPointer(event);
    }
    xcb_flush(x_->get());
}

void X11EventService::postToSystem(const InputEvent& event) {
    std::lock_guard guard(lock_);
    if (!hasXTest()) {
        return;
    }
    fake(XCB_MOTION_NOTIFY, 0, coordinate(event.location.x), coordinate(event.location.y));
    xcb_flush(x_->get());
}

void X11EventService::moveTo(const EventPoint& point) {
    std::pair target{coordinate(point.x), coordinate(point.y)};
    if (pointerAt_ != target) {
        fake(XCB_MOTION_NOTIFY, 0, target.first, target.second);
        pointerAt_ = target;
    }
}

xcb_keycode_t X11EventService::modifierKeycode(xcb_keysym_t keysym) {
    auto placement = placementOf(keysym, true);
    if (!placement) {
        throw NativeFailure::nativeError("The keyboard map has no modifier key for keysym " +
                                         std::to_string(keysym));
    }
    return placement->keycode;
}

void X11EventService::syncModifiers(std::uint64_t flags) {
    std::map<xcb_keysym_t, bool> wanted = {
        {kShiftL, (flags & eventflag::kShift) != 0},
        {kControlL, (flags & (eventflag::kControl | eventflag::kCommand)) != 0},
        {kAltL, (flags & eventflag::kAlternate) != 0},
    };
    for (const auto& [keysym, down] : wanted) {
        auto held = pointerModifiers_.find(keysym);
        if (down && held == pointerModifiers_.end()) {
            xcb_keycode_t keycode = modifierKeycode(keysym);
            fake(XCB_KEY_PRESS, keycode);
            pointerModifiers_[keysym] = keycode;
        } else if (!down && held != pointerModifiers_.end()) {
            fake(XCB_KEY_RELEASE, held->second);
            pointerModifiers_.erase(held);
        }
    }
}

void X11EventService::postPointer(const InputEvent& event) {
    syncModifiers(event.flags);
    moveTo(event.location);
    std::uint8_t button = xButton(event.mouseButton);
    switch (event.type) {
        case InputEventType::leftMouseDown:
        case InputEventType::rightMouseDown:
        case InputEventType::otherMouseDown:
            fake(XCB_BUTTON_PRESS, button);
            heldButtons_.insert(button);
            break;
        case InputEventType::leftMouseUp:
        case InputEventType::rightMouseUp:
        case InputEventType::otherMouseUp:
            fake(XCB_BUTTON_RELEASE, button);
            heldButtons_.erase(button);
            releasedButtonMask_ |= buttonMask(button);
            break;
        case InputEventType::scrollWheel: {
            // Wheel 1 positive scrolls up (button 4), wheel 2 positive scrolls left (button 6).
            auto clicks = [&](std::int32_t lines, std::uint8_t positive, std::uint8_t negative) {
                std::uint8_t wheel = lines > 0 ? positive : negative;
                for (std::int32_t i = 0; i < std::abs(lines); ++i) {
                    fake(XCB_BUTTON_PRESS, wheel);
                    fake(XCB_BUTTON_RELEASE, wheel);
                    releasedButtonMask_ |= buttonMask(wheel);
                }
            };
            clicks(event.scrollLinesVertical, 4, 5);
            clicks(event.scrollLinesHorizontal, 6, 7);
            break;
        }
        default:
            break;  // moves and drags: the pointer is already there
    }
}

void X11EventService::postKey(const InputEvent& event) {
    std::optional<xcb_keysym_t> keysym;
    if (!event.unicodeText.empty()) {
        keysym = keysymForScalar(firstScalar(event.unicodeText));
    } else {
        keysym = keysymForKeyCode(event.keyCode);
    }
    if (!keysym) {
        return;  // fn: no key on X11
    }
    bool down = event.type == InputEventType::keyDown;
    if (down) {
        auto placement = placementOf(*keysym, true);
        if (!placement) {
            throw NativeFailure::nativeError("No free keycode is left to type keysym " +
                                             std::to_string(*keysym));
        }
        if (!event.unicodeText.empty()) {
            ++typed_;
        }
        bool shiftHeld = pointerModifiers_.count(kShiftL) > 0;
        if (placement->shifted && !shiftHeld) {
            fake(XCB_KEY_PRESS, modifierKeycode(kShiftL));
            shiftedFor_.insert(placement->keycode);
        }
        fake(XCB_KEY_PRESS, placement->keycode);
        heldKeys_.insert(placement->keycode);
        return;
    }
    auto placement = placementOf(*keysym, false);
    if (!placement) {
        return;
    }
    fake(XCB_KEY_RELEASE, placement->keycode);
    heldKeys_.erase(placement->keycode);
    if (shiftedFor_.erase(placement->keycode) > 0) {
        fake(XCB_KEY_RELEASE, modifierKeycode(kShiftL));
    }
}

X11KeyboardMap& X11EventService::keyboardMap() {
    if (!map_) {
        map_ = X11KeyboardMap::read(x_->get());
        if (!map_) {
            throw NativeFailure::nativeError("The X display did not answer its keyboard map");
        }
    }
    return *map_;
}

std::optional<KeyPlacement> X11EventService::placementOf(xcb_keysym_t keysym, bool mayBind) {
    if (auto found = bound_.find(keysym); found != bound_.end()) {
        return KeyPlacement{found->second, false};
    }
    X11KeyboardMap& map = keyboardMap();
    if (auto placement = map.find(keysym)) {
        return placement;
    }
    if (!mayBind) {
        return std::nullopt;
    }
    // Not announced, or the announced batch did not fit: bind this key and what follows it.
    std::vector<xcb_keysym_t> wanted{keysym};
    for (std::size_t i = std::min(typed_, prepared_.size()); i < prepared_.size(); ++i) {
        xcb_keysym_t next = prepared_[i];
        if (std::find(wanted.begin(), wanted.end(), next) == wanted.end() && !map.find(next)) {
            wanted.push_back(next);
        }
    }
    if (map.spareKeycodes().empty() && !bound_.empty()) {
        settle();
        unbindAll();
    }
    bindBatch(wanted);
    if (auto found = bound_.find(keysym); found != bound_.end()) {
        return KeyPlacement{found->second, false};
    }
    return std::nullopt;
}

void X11EventService::bindBatch(const std::vector<xcb_keysym_t>& wanted) {
    X11KeyboardMap& map = keyboardMap();
    std::vector<xcb_keycode_t> spare = map.spareKeycodes();
    std::vector<xcb_keycode_t> used;
    for (std::size_t i = 0; i < wanted.size() && i < spare.size(); ++i) {
        map.bind(spare[i], wanted[i]);
        bound_[wanted[i]] = spare[i];
        used.push_back(spare[i]);
    }
    writeRows(used);
}

void X11EventService::unbindAll() {
    if (bound_.empty() || !map_) {
        bound_.clear();
        return;
    }
    std::vector<xcb_keycode_t> keycodes;
    for (const auto& [keysym, keycode] : bound_) {
        map_->clear(keycode);
        keycodes.push_back(keycode);
    }
    bound_.clear();
    std::sort(keycodes.begin(), keycodes.end());
    writeRows(keycodes);
}

void X11EventService::writeRows(const std::vector<xcb_keycode_t>& keycodes) {
    if (keycodes.empty()) {
        return;
    }
    // Each mapping change is broadcast to every client, so contiguous keycodes go in one request; rows
    // between our keycodes are never rewritten (another client may own them).
    std::vector<xcb_void_cookie_t> cookies;
    std::size_t begin = 0;
    while (begin < keycodes.size()) {
        std::size_t end = begin + 1;
        while (end < keycodes.size() && keycodes[end] == keycodes[end - 1] + 1) {
            ++end;
        }
        xcb_keycode_t first = keycodes[begin];
        xcb_keycode_t last = keycodes[end - 1];
        std::vector<xcb_keysym_t> rows = map_->rows(first, last);
        cookies.push_back(xcb_change_keyboard_mapping_checked(x_->get(),
                                                              static_cast<std::uint8_t>(last - first + 1),
                                                              first, map_->keysymsPerKeycode(), rows.data()));
        begin = end;
    }
    for (auto cookie : cookies) {
        if (XcbError error{xcb_request_check(x_->get(), cookie)}) {
            int code = error->error_code;
            map_.reset();  // our copy no longer matches the server
            throw NativeFailure::nativeError("The X display refused a keyboard mapping change (X error " +
                                             std::to_string(code) + ")");
        }
    }
}

void X11EventService::prepareText(std::u16string_view text) {
    std::lock_guard guard(lock_);
    if (!hasXTest()) {
        return;
    }
    prepared_.clear();
    typed_ = 0;
    for (char32_t scalar : scalarsOf(text)) {
        prepared_.push_back(keysymForScalar(scalar));
    }
    X11KeyboardMap& map = keyboardMap();
    std::vector<xcb_keysym_t> wanted;
    for (xcb_keysym_t keysym : prepared_) {
        if (!bound_.count(keysym) && !map.find(keysym) &&
            std::find(wanted.begin(), wanted.end(), keysym) == wanted.end()) {
            wanted.push_back(keysym);
        }
    }
    bindBatch(wanted);
    xcb_flush(x_->get());
}

void X11EventService::settle() {
    if (!focusedWindow_ || !awaitEventsRead(*focusedWindow_)) {
        // Nothing to ask: a round trip proves the server has delivered the keys, and the pause lets the
        // application read them.
        xcb_connection_t* c = x_->get();
        XcbReply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(kSettleFallback);
    }
}

bool X11EventService::awaitEventsRead(xcb_window_t window) {
    xcb_connection_t* c = x_->get();
    bool pings = false;
    if (atoms_.netWmPing != XCB_ATOM_NONE) {
        auto protocols = x_->property(x_->requestProperty(window, atoms_.wmProtocols, XCB_ATOM_ATOM, 64));
        for (std::uint32_t atom : X11Connection::cardinals(protocols.get())) {
            pings = pings || atom == atoms_.netWmPing;
        }
    }
    if (!pings) {
        return false;
    }
    // The application answers a ping only after it has read every event queued before it, and it reads
    // them in order. It answers by sending the message to the root window, for clients that select
    // SubstructureNotify there (GTK) or StructureNotify (Qt, whose answer would otherwise never reach us:
    // every Qt text with a temporary binding waited the full second).
    X11RootEvents rootEvents =
        display_.selectRootEvents(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    static std::atomic<std::uint32_t> serial = 0;
    std::uint32_t stamp = display_.serverTime().value_or(0x40000000u + ++serial);
    X11EventWaiter answer = display_.expect([this, stamp](const xcb_generic_event_t& event) {
        if ((event.response_type & 0x7f) != XCB_CLIENT_MESSAGE) {
            return false;
        }
        const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
        return message.type == atoms_.wmProtocols && message.data.data32[0] == atoms_.netWmPing &&
               message.data.data32[1] == stamp;
    });
    xcb_client_message_event_t ping{};
    ping.response_type = XCB_CLIENT_MESSAGE;
    ping.format = 32;
    ping.window = window;
    ping.type = atoms_.wmProtocols;
    ping.data.data32[0] = atoms_.netWmPing;
    ping.data.data32[1] = stamp;
    ping.data.data32[2] = window;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ping));
    xcb_flush(c);
    auto deadline = Clock::now() + kPingWait;
    while (!answer.wait(kPingSlice) && Clock::now() < deadline) {
        // A window that the events closed (a click on its Close button) never answers.
        XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        if (!attributes) {
            break;
        }
    }
    return true;
}

void X11EventService::releaseEverything() noexcept {
    try {
        for (xcb_keycode_t keycode : heldKeys_) {
            fake(XCB_KEY_RELEASE, keycode);
        }
        heldKeys_.clear();
        if (!shiftedFor_.empty()) {
            shiftedFor_.clear();
            fake(XCB_KEY_RELEASE, modifierKeycode(kShiftL));
        }
        for (std::uint8_t button : heldButtons_) {
            fake(XCB_BUTTON_RELEASE, button);
            releasedButtonMask_ |= buttonMask(button);
        }
        heldButtons_.clear();
        for (const auto& [keysym, keycode] : pointerModifiers_) {
            fake(XCB_KEY_RELEASE, keycode);
        }
        pointerModifiers_.clear();
    } catch (...) {
    }
}

void X11EventService::awaitPointerDelivery() noexcept {
    // A window manager that focuses on a plain click (openbox's default) grabs that press synchronously:
    // the server freezes the pointer at the press and holds every later pointer event until the window
    // manager has handled it and replays it to the application. Keys are never held, and requests to the
    // application through other channels (accessibility actions) are not either, so a key typed right
    // after the click would reach the application before the click, whenever the window manager is busy
    // (each keyboard-mapping change makes openbox grab all its keys again, tens of milliseconds). The
    // gesture therefore ends only when the server has processed our last release, which it does only
    // after the held press went on to the application: the button shows up again in the pointer state.
    if (releasedButtonMask_ == 0) {
        return;
    }
    try {
        xcb_connection_t* c = x_->get();
        auto deadline = Clock::now() + kDeliveryWait;
        while (true) {
            XcbReply<xcb_query_pointer_reply_t> pointer(
                xcb_query_pointer_reply(c, xcb_query_pointer(c, x_->root()), nullptr));
            if (!pointer || (pointer->mask & releasedButtonMask_) == 0 || Clock::now() >= deadline) {
                return;
            }
            std::this_thread::sleep_for(kDeliveryPoll);
        }
    } catch (...) {
    }
}

void X11EventService::finishGesture() noexcept {
    std::lock_guard guard(lock_);
    if (!x_ || !x_->healthy()) {
        return;
    }
    releaseEverything();
    try {
        if (!bound_.empty()) {
            xcb_flush(x_->get());
            settle();
            unbindAll();
        }
    } catch (...) {
        bound_.clear();
    }
    xcb_flush(x_->get());
    awaitPointerDelivery();
    if (savedPointer_) {
        // A toolkit that handles a press and release only after the pointer has left again can lose
        // the click (Qt's tool buttons, about one in two when all three arrive in one read): the pointer
        // goes back only once the application has read the gesture.
        if (releasedButtonMask_ != 0 && verifiedPointerTarget_) {
            try {
                awaitEventsRead(verifiedPointerTarget_->second);
            } catch (...) {
            }
        }
        fake(XCB_MOTION_NOTIFY, 0, savedPointer_->first, savedPointer_->second);
        xcb_flush(x_->get());
    }
    releasedButtonMask_ = 0;
    verifiedPointerTarget_.reset();
    focusedPID_.reset();
    focusedWindow_.reset();
    savedPointer_.reset();
    pointerAt_.reset();
    map_.reset();
    prepared_.clear();
    typed_ = 0;
}

}  // namespace vek
