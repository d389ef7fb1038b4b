#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vek {

// Owns one xcb reply (xcb allocates replies with malloc and leaves freeing them to the caller).
struct XcbFree {
    void operator()(void* reply) const { std::free(reply); }
};
template <class Reply>
using XcbReply = std::unique_ptr<Reply, XcbFree>;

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
};

// One connection to the X server, with its first screen's root and the interned atoms. xcb serialises
// requests itself, so the connection may be used from several threads at once; the object is immutable
// after construction apart from the timestamp window, which `serverTime` creates under the caller's lock.
// Owned through shared_ptr by the window server, which replaces it when the server went away.
class X11Connection {
public:
    // Connects to `display` (null: $DISPLAY); throws NativeFailure when the server cannot be reached.
    static std::shared_ptr<X11Connection> open(const char* display = nullptr);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return root_; }
    const X11Atoms& atoms() const { return atoms_; }
    const std::string& displayName() const { return displayName_; }
    bool hasResourceExtension() const { return hasResourceExtension_; }
    // False once the connection broke (server gone); the owner then opens a new one.
    bool healthy() const { return xcb_connection_has_error(connection_) == 0; }

    // A current server timestamp, for requests that window managers refuse with time 0; none when the server
    // did not answer within a short wait. Not thread-safe: the caller serialises calls.
    std::optional<xcb_timestamp_t> serverTime();

    // Property reads, capped at `maxItems` 32-bit units (or bytes for 8-bit data) so a huge property cannot
    // make us allocate without bound.
    xcb_get_property_cookie_t requestProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                              std::uint32_t maxItems) const;
    XcbReply<xcb_get_property_reply_t> property(xcb_get_property_cookie_t cookie) const;

    // Decoders of a property reply; empty or none when the reply is missing or of another format.
    static std::vector<std::uint32_t> cardinals(const xcb_get_property_reply_t* reply);
    static std::optional<std::uint32_t> cardinal(const xcb_get_property_reply_t* reply);
    static std::optional<std::string> text(const xcb_get_property_reply_t* reply);

private:
    X11Connection() = default;

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    X11Atoms atoms_;
    std::string displayName_;
    bool hasResourceExtension_ = false;
    xcb_window_t timestampWindow_ = XCB_WINDOW_NONE;
};

}  // namespace vek
