#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/event_service.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_keyboard_map.h"
#include "platform/window_server.h"

namespace vek {

// Input through XTest. X toolkits ignore events sent straight to a window (XSendEvent), so "posting to a
// process" means: make the target window the topmost window at the event's point (activate and raise
// it, then check with a window-at-point query), replay the event on the XTest device, and at the end of
// the gesture put the pointer back. Keys go to the focused window, so the recipient's window is activated
// and the focus checked first. Characters that no key of the current map produces are bound to spare
// keycodes for the gesture (one mapping change per batch) and unbound once the application has answered
// a _NET_WM_PING sent after the last key, so it cannot look a key up in the map after we undid it.
//
// Thread: any thread (the worker's executor posts, the main thread moves the system pointer); one lock
// serialises gestures. Owner: the serve backend; the requests go on the display's one connection (taken
// at construction) and events come through its pump.
class X11EventService final : public EventService {
public:
    X11EventService(X11Display& display, WindowServer& windows);
    ~X11EventService() override;
    X11EventService(const X11EventService&) = delete;
    X11EventService& operator=(const X11EventService&) = delete;

    bool sourceAvailable() override;
    bool windowRoutingAvailable() override;
    void postToProcess(const InputEvent& event, std::int32_t pid) override;
    void postToSystem(const InputEvent& event) override;
    std::uint64_t uptimeNanoseconds() override;
    void prepareText(std::u16string_view text) override;
    void finishGesture() noexcept override;

private:
    struct Atoms {
        xcb_atom_t wmProtocols = XCB_ATOM_NONE;
        xcb_atom_t netWmPing = XCB_ATOM_NONE;
    };

    bool hasXTest() const;
    bool topmostAt(xcb_window_t window, const EventPoint& point);
    void bringWindowToPoint(std::uint32_t window, std::int32_t pid, const EventPoint& point);
    void focusProcess(std::int32_t pid);
    void postPointer(const InputEvent& event);
    void postKey(const InputEvent& event);
    void moveTo(const EventPoint& point);
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
    void syncModifiers(std::uint64_t flags);
    std::optional<KeyPlacement> placementOf(xcb_keysym_t keysym, bool mayBind);
    void bindBatch(const std::vector<xcb_keysym_t>& wanted);
    void unbindAll();
    void writeRows(const std::vector<xcb_keycode_t>& keycodes);
    void settle();
    // Pings `window` and waits (bounded) for the answer, which comes once the application has read every
    // event queued for it before the ping; false, at once, when the window does not answer pings.
    bool awaitEventsRead(xcb_window_t window);
    X11KeyboardMap& keyboardMap();
    xcb_keycode_t modifierKeycode(xcb_keysym_t keysym);
    void releaseEverything() noexcept;
    void awaitPointerDelivery() noexcept;

    X11Display& display_;
    std::shared_ptr<X11Connection> x_;
    WindowServer& windows_;
    Atoms atoms_;
    std::recursive_mutex lock_;

    // The gesture in progress; reset by finishGesture.
    std::optional<std::pair<std::int64_t, std::uint32_t>> verifiedPointerTarget_;  // start time, window
    std::optional<std::int32_t> focusedPID_;
    std::optional<xcb_window_t> focusedWindow_;
    std::optional<std::pair<std::int16_t, std::int16_t>> savedPointer_;
    std::optional<std::pair<std::int16_t, std::int16_t>> pointerAt_;
    std::set<xcb_keycode_t> heldKeys_;
    std::set<std::uint8_t> heldButtons_;
    std::uint16_t releasedButtonMask_ = 0;  // core state bits of the buttons this gesture let go
    std::map<xcb_keysym_t, xcb_keycode_t> pointerModifiers_;  // modifier keysym held for pointer flags
    std::set<xcb_keycode_t> shiftedFor_;                      // keys typed with an added Shift
    std::optional<X11KeyboardMap> map_;
    std::map<xcb_keysym_t, xcb_keycode_t> bound_;  // temporary bindings of this gesture
    std::vector<xcb_keysym_t> prepared_;           // keysyms of the announced text, in typing order
    std::size_t typed_ = 0;                        // how many of them went down
};

}  // namespace vek
