#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vek {

// Owns one xcb reply (xcb allocates replies with malloc and leaves freeing them to the caller).
struct XcbFree {
    void operator()(void* reply) const { std::free(reply); }
};
template <class Reply>
using XcbReply = std::unique_ptr<Reply, XcbFree>;
// Owns an X error (xcb allocates them like replies).
using XcbError = XcbReply<xcb_generic_error_t>;

// Reads the reply to `cookie` with xcb's reply function `read`. The request's error, when it failed, goes
// to `error`, or is freed here for callers to whom a failure is no more than the missing reply.
template <class Reply, class Cookie>
XcbReply<Reply> readReply(xcb_connection_t* connection,
                          Reply* (*read)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie,
                          XcbError* error = nullptr) {
    xcb_generic_error_t* raw = nullptr;
    XcbReply<Reply> reply(read(connection, cookie, &raw));
    XcbError owned(raw);
    if (error != nullptr) {
        *error = std::move(owned);
    }
    return reply;
}

// Interns `names` in one round trip; XCB_ATOM_NONE for a name the server did not intern.
std::vector<xcb_atom_t> internAtoms(xcb_connection_t* connection, std::span<const std::string_view> names);
xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name);

// The atoms the window server reads, interned once per connection in one round trip.
struct X11Atoms {
    xcb_atom_t netClientList = XCB_ATOM_NONE;
    xcb_atom_t netClientListStacking = XCB_ATOM_NONE;
    xcb_atom_t netActiveWindow = XCB_ATOM_NONE;
    xcb_atom_t netCurrentDesktop = XCB_ATOM_NONE;
    xcb_atom_t netNumberOfDesktops = XCB_ATOM_NONE;
    xcb_atom_t netWmDesktop = XCB_ATOM_NONE;
    xcb_atom_t netWmPid = XCB_ATOM_NONE;
    xcb_atom_t netWmName = XCB_ATOM_NONE;
    xcb_atom_t netFrameExtents = XCB_ATOM_NONE;
    xcb_atom_t gtkFrameExtents = XCB_ATOM_NONE;
    xcb_atom_t netWmState = XCB_ATOM_NONE;
    xcb_atom_t netWmStateHidden = XCB_ATOM_NONE;
    xcb_atom_t netWmWindowType = XCB_ATOM_NONE;
    xcb_atom_t typeDesktop = XCB_ATOM_NONE;
    xcb_atom_t typeDock = XCB_ATOM_NONE;
    xcb_atom_t typeToolbar = XCB_ATOM_NONE;
    xcb_atom_t typeMenu = XCB_ATOM_NONE;
    xcb_atom_t typeSplash = XCB_ATOM_NONE;
    xcb_atom_t typeDropdownMenu = XCB_ATOM_NONE;
    xcb_atom_t typePopupMenu = XCB_ATOM_NONE;
    xcb_atom_t typeTooltip = XCB_ATOM_NONE;
    xcb_atom_t typeNotification = XCB_ATOM_NONE;
    xcb_atom_t typeCombo = XCB_ATOM_NONE;
    xcb_atom_t typeDnd = XCB_ATOM_NONE;
    xcb_atom_t utf8String = XCB_ATOM_NONE;
    xcb_atom_t timestampProbe = XCB_ATOM_NONE;
    xcb_atom_t pumpStop = XCB_ATOM_NONE;
};

// Receives every event and every error of unchecked requests that the connection reads, on its event
// thread. Must not block: the next event waits for it.
using X11EventHandler = std::function<void(const xcb_generic_event_t& event)>;

// One connection to the X server, with its first screen's root, the interned atoms, a small window of our
// own (input only, never mapped) and the connection's one event thread ("qor.vek.x11-events"). That thread
// is the only reader of events: it blocks in xcb_wait_for_event, which other threads' reply waits wake as
// well, so an event read while some thread awaited a reply is still handed on, and it gives every event
// to the handler given at opening. Nobody else polls for events, so nothing is drained and dropped.
//
// xcb serialises requests itself, so the connection may be used from several threads at once; the object
// is immutable after construction. Owned through shared_ptr by X11Display, which replaces it when the
// server went away.
class X11Connection {
public:
    // Connects to `display` (null: $DISPLAY) and starts the event thread; throws NativeFailure when the
    // server cannot be reached. `broken` runs once on the event thread when the connection breaks (the
    // server went away), never when it is closed by its owner.
    static std::shared_ptr<X11Connection> open(const char* display = nullptr, X11EventHandler events = {},
                                               std::function<void()> broken = {});
    // Ends the event thread, then disconnects.
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const;
    xcb_window_t root() const { return root_; }
    // Our own window: the target of property changes that ask for the server time, and of the message that
    // ends the event thread.
    xcb_window_t ownWindow() const { return ownWindow_; }
    const X11Atoms& atoms() const { return atoms_; }
    const std::string& displayName() const { return displayName_; }
    bool hasResourceExtension() const { return hasResourceExtension_; }
    // False once the connection broke (server gone); the owner then opens a new one.
    bool healthy() const { return xcb_connection_has_error(get()) == 0; }

    // Property reads, capped at `maxItems` 32-bit units (or bytes for 8-bit data) so a huge property cannot
    // make us allocate without bound.
    xcb_get_property_cookie_t requestProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                              std::uint32_t maxItems) const;
    XcbReply<xcb_get_property_reply_t> property(xcb_get_property_cookie_t cookie) const;

    // The window the window manager has made active (_NET_ACTIVE_WINDOW on the root window); none when
    // there is none or no window manager says.
    std::optional<xcb_window_t> activeWindow() const;

    // Decoders of a property reply; empty or none when the reply is missing or of another format.
    static std::vector<std::uint32_t> cardinals(const xcb_get_property_reply_t* reply);
    static std::optional<std::uint32_t> cardinal(const xcb_get_property_reply_t* reply);
    static std::optional<std::string> text(const xcb_get_property_reply_t* reply);

private:
    // What the event thread uses; shared with it, so that a connection released on that thread (by a
    // handler holding the last reference) can end the thread without joining itself.
    struct Pump;
    static void pumpEvents(std::shared_ptr<Pump> pump);

    X11Connection() = default;

    std::shared_ptr<Pump> pump_;
    std::thread thread_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_window_t ownWindow_ = XCB_WINDOW_NONE;
    X11Atoms atoms_;
    std::string displayName_;
    bool hasResourceExtension_ = false;
};

}  // namespace vek
