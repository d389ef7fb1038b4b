/*
 * Answers questions about X11 windows (order, frames, owners, desktops, focus) with requests on
 * the display's connection, and asks the window manager to activate one. The central path is
 * windowList, which takes its order from clientsFrontToBack, sends a batch of requests for the
 * windows and then turns the replies into entries; windowNumberAt hit-tests that list. The owner
 * lookup prefers the PID known to the server and falls back to the window's own property, both in
 * the list and in windowPID. Apart from sessionFacts, a query without a connection gives none or
 * false. The owner-naming callback can be replaced while a list is being built, so it is shared
 * under a lock.
 */
#include "platform/linux/x11_window_server.h"

#include <xcb/res.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "protocol/native_failure.h"

namespace vek {

namespace {

// Caps on what one property read may bring back: the client list (in windows) and a title (in 32-bit units,
// so 16 KiB). Real desktops stay far below both; a hostile client cannot make us allocate more.
constexpr std::uint32_t kMaxClients = 8192;
constexpr std::uint32_t kMaxTitleUnits = 4096;
constexpr std::uint32_t kMaxAtomList = 64;
// The _NET_WM_DESKTOP value of a window shown on all desktops; it is not a desktop index and must
// be tested before adding 1.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
// Source indication 2: a pager or other direct user action; window managers honour it without focus
// stealing prevention when the timestamp is current.
constexpr std::uint32_t kSourcePager = 2;

// Accepts 1 to INT32_MAX. Zero names no process, and a larger value such as 0x80000000 would turn
// negative in the cast.
std::optional<std::int32_t> asPID(std::optional<std::uint32_t> value) {
    if (!value || *value == 0 || *value > static_cast<std::uint32_t>(INT32_MAX)) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

// WM_NAME in the STRING encoding is Latin-1; the title we report is UTF-8.
std::string latin1ToUTF8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // A byte from 0x80 up becomes two UTF-8 bytes, the top two bits in the first and the
            // low six in the second: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The cookies of one window's outstanding requests, held from windowList's sending loop to its
// reading loop. clientIDs is set only when the connection has the resource extension, so it alone
// needs a check before its reply is read.
struct WindowRequests {
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_get_window_attributes_cookie_t attributes{};
    xcb_get_geometry_cookie_t geometry{};
    xcb_translate_coordinates_cookie_t origin{};
    xcb_get_property_cookie_t extents{};
    xcb_get_property_cookie_t pid{};
    xcb_get_property_cookie_t netName{};
    xcb_get_property_cookie_t wmName{};
    xcb_get_property_cookie_t type{};
    xcb_get_property_cookie_t state{};
    xcb_get_property_cookie_t wmClass{};
    xcb_get_property_cookie_t transientFor{};
    std::optional<xcb_res_query_client_ids_cookie_t> clientIDs;
};

// WM_CLASS is two zero-terminated strings, instance then class; in 32-bit units, far more than any
// class name needs.
constexpr std::uint32_t kMaxClassUnits = 64;

// The class part of WM_CLASS, else its instance part; none when the window has neither.
std::optional<std::string> windowClassOf(const xcb_get_property_reply_t* reply) {
    auto text = X11Connection::text(reply);
    if (!text) {
        return std::nullopt;
    }
    // "xterm\0XTerm\0" splits into instance "xterm" and class "XTerm", whose trailing zero is cut
    // below. Without a zero byte, substr(0, npos) takes the whole text as the instance and the
    // class stays empty.
    auto zero = text->find('\0');
    std::string instance = text->substr(0, zero);
    std::string windowClass = zero == std::string::npos ? std::string() : text->substr(zero + 1);
    if (auto end = windowClass.find('\0'); end != std::string::npos) {
        windowClass.resize(end);
    }
    if (!windowClass.empty()) {
        return windowClass;
    }
    return instance.empty() ? std::nullopt : std::optional(instance);
}

// Sends the query without waiting for the answer, so that callers can put other requests in the
// same round trip; clientPID collects the reply.
xcb_res_query_client_ids_cookie_t requestClientPID(xcb_connection_t* connection, xcb_window_t window) {
    xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    return xcb_res_query_client_ids(connection, 1, &wanted);
}

std::optional<std::int32_t> clientPID(xcb_connection_t* connection,
                                      xcb_res_query_client_ids_cookie_t cookie) {
    auto reply = readReply(connection, xcb_res_query_client_ids_reply, cookie);
    if (!reply) {
        return std::nullopt;
    }
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem > 0;
         xcb_res_client_id_value_next(&ids)) {
        // The first id that carries a PID value decides, even when asPID then rejects the number.
        // The length is checked because the value is read straight from the reply.
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(ids.data) >= 1) {
            return asPID(*xcb_res_client_id_value_value(ids.data));
        }
    }
    return std::nullopt;
}

// Layer 0 holds what a user works in (normal, dialog, utility windows and windows without a type); docks get
// their own layer and transient overlays another, so the default window list leaves them out.
std::optional<std::int64_t> layerOf(const X11Atoms& atoms, const std::vector<std::uint32_t>& types,
                                    bool& desktop) {
    // A desktop window has no layer, so it is reported through this flag along with an empty
    // result; the caller must test the flag before using the layer.
    desktop = false;
    for (auto type : types) {
        if (type == atoms.typeDesktop) {
            desktop = true;
            return std::nullopt;
        }
        if (type == atoms.typeDock) {
            return windowlayer::kDock;
        }
        if (type == atoms.typeToolbar || type == atoms.typeMenu || type == atoms.typeSplash ||
            type == atoms.typeDropdownMenu || type == atoms.typePopupMenu || type == atoms.typeTooltip ||
            type == atoms.typeNotification || type == atoms.typeCombo || type == atoms.typeDnd) {
            return windowlayer::kOverlay;
        }
        // An empty atom decides nothing, and the loop goes on to the next preference.
        if (type != XCB_ATOM_NONE) {
            // The first type the window manager knows decides (EWMH lists them by preference); normal,
            // dialog, utility and unknown ones are ordinary windows.
            return windowlayer::kNormal;
        }
    }
    return windowlayer::kNormal;
}

}  // namespace

X11WindowServer::X11WindowServer(ProcProcessTable& processes, SessionLocks& locks, X11Display& display)
    : processes_(processes), locks_(locks), display_(display) {}

// Callers hold the returned pointer for their whole exchange, which keeps that connection object
// alive even if the display opens a new one meanwhile.
std::shared_ptr<X11Connection> X11WindowServer::connection() {
    return display_.connection();
}

// The stacking list comes first because it holds the real z-order. The plain client list is in
// mapping order under EWMH, so reversing it puts the newest window first, which only approximates
// the stacking. Whichever list gets a reply first ends the search.
std::vector<xcb_window_t> X11WindowServer::clientsFrontToBack(X11Connection& x) {
    const auto& atoms = x.atoms();
    for (xcb_atom_t list : {atoms.netClientListStacking, atoms.netClientList}) {
        auto reply = x.property(x.requestProperty(x.root(), list, XCB_ATOM_WINDOW, kMaxClients));
        if (reply) {
            auto windows = X11Connection::cardinals(reply.get());
            // EWMH lists bottom to top; the window list is front to back.
            std::reverse(windows.begin(), windows.end());
            return windows;
        }
    }
    // No EWMH window manager: the root's children, also bottom to top.
    XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
    // A failed query yields an empty list, so windowList then reports no windows rather than a
    // failure.
    if (!tree) {
        return {};
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int count = std::min(xcb_query_tree_children_length(tree.get()), static_cast<int>(kMaxClients));
    // The children lie inside the reply's memory, so they are copied out before the reply is freed
    // on return.
    std::vector<xcb_window_t> windows(children, children + count);
    std::reverse(windows.begin(), windows.end());
    return windows;
}

// None means there was no connection; a list without windows is returned empty. Entries keep the
// front-to-back order of the client list, which windowNumberAt depends on.
std::optional<std::vector<RawWindowEntry>> X11WindowServer::windowList() {
    auto x = connection();
    if (!x) {
        return std::nullopt;
    }
    auto* c = x->get();
    const auto& atoms = x->atoms();
    auto windows = clientsFrontToBack(*x);
    std::shared_ptr<const OwnerNaming> naming;
    {
        // Copying the pointer keeps this callback alive if setOwnerNaming swaps in another, and
        // lets it run later without the lock held, so a slow callback does not block the setter.
        std::lock_guard lock(namingLock_);
        naming = naming_;
    }

    // Every request of every window goes out before the first reply is read: one round trip in all.
    std::vector<WindowRequests> requests;
    requests.reserve(windows.size());
    for (auto window : windows) {
        WindowRequests r;
        r.window = window;
        r.attributes = xcb_get_window_attributes(c, window);
        r.geometry = xcb_get_geometry(c, window);
        r.origin = xcb_translate_coordinates(c, window, x->root(), 0, 0);
        r.extents = x->requestProperty(window, atoms.netFrameExtents, XCB_ATOM_CARDINAL, 4);
        r.pid = x->requestProperty(window, atoms.netWmPid, XCB_ATOM_CARDINAL, 1);
        r.netName = x->requestProperty(window, atoms.netWmName, atoms.utf8String, kMaxTitleUnits);
        // WM_NAME may come in STRING or another encoding, so the type is left open here; the type
        // in the reply later picks the conversion.
        r.wmName = x->requestProperty(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kMaxTitleUnits);
        r.type = x->requestProperty(window, atoms.netWmWindowType, XCB_ATOM_ATOM, kMaxAtomList);
        r.state = x->requestProperty(window, atoms.netWmState, XCB_ATOM_ATOM, kMaxAtomList);
        r.wmClass = x->requestProperty(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kMaxClassUnits);
        r.transientFor = x->requestProperty(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
        if (x->hasResourceExtension()) {
            // Sent with the rest of the batch, so the server's PID costs no extra round trip per
            // window.
            r.clientIDs = requestClientPID(c, window);
        }
        requests.push_back(r);
    }

    std::vector<RawWindowEntry> entries;
    entries.reserve(requests.size());
    for (auto& r : requests) {
        // Replies are always collected, even for a window we skip, so no cookie is left behind.
        auto attributes = readReply(c, xcb_get_window_attributes_reply, r.attributes);
        auto geometry = readReply(c, xcb_get_geometry_reply, r.geometry);
        auto origin = readReply(c, xcb_translate_coordinates_reply, r.origin);
        auto extents = x->property(r.extents);
        auto pidProperty = x->property(r.pid);
        auto netName = x->property(r.netName);
        auto wmName = x->property(r.wmName);
        auto type = x->property(r.type);
        auto state = x->property(r.state);
        auto wmClass = x->property(r.wmClass);
        auto transientFor = x->property(r.transientFor);
        std::optional<std::int32_t> resourcePID;
        if (r.clientIDs) {
            resourcePID = clientPID(c, *r.clientIDs);
        }

        if (!attributes || !geometry || !origin) {
            continue;  // destroyed since the list was read
        }
        if (attributes->override_redirect) {
            continue;  // menus and tooltips outside the window manager's control (root-children fallback)
        }
        bool desktop = false;
        auto layer = layerOf(atoms, X11Connection::cardinals(type.get()), desktop);
        if (desktop) {
            continue;  // desktop elements are never listed
        }

        RawWindowEntry entry;
        entry.number = r.window;
        // The server works out the resource extension's PID itself, while _NET_WM_PID is whatever
        // the client wrote, so the property counts only when the server gives no usable PID.
        entry.ownerPID = resourcePID ? resourcePID : asPID(X11Connection::cardinal(pidProperty.get()));
        entry.layer = layer;
        // The outer frame: the client's area in root coordinates grown by the decorations the window manager
        // reports, so window-local points start at the frame's corner as the accessibility frame does.
        auto frame = X11Connection::cardinals(extents.get());
        double left = 0, right = 0, top = 0, bottom = 0;
        // The extents come as left, right, top, bottom. A client area at (100, 130) of 800 x 600
        // with extents 2, 2, 30, 2 gives a frame at (98, 100) of 804 x 632. With fewer than four
        // values the client area itself serves as the frame.
        if (frame.size() >= 4) {
            left = frame[0];
            right = frame[1];
            top = frame[2];
            bottom = frame[3];
        }
        entry.bounds =
            RawWindowBounds{double(origin->dst_x) - left, double(origin->dst_y) - top,
                            double(geometry->width) + left + right, double(geometry->height) + top + bottom};
        // The naming callback goes first, with the window class as a hint; the process table fills
        // in when there is no callback or it has no name. Without a PID the owner's name stays
        // unset.
        if (entry.ownerPID) {
            if (naming) {
                entry.ownerName = (*naming)(*entry.ownerPID, windowClassOf(wmClass.get()));
            }
            if (!entry.ownerName) {
                entry.ownerName = processes_.processName(*entry.ownerPID);
            }
        }
        if (auto title = X11Connection::text(netName.get())) {
            entry.name = std::move(title);
        } else if (auto legacy = X11Connection::text(wmName.get())) {
            // Only the STRING type is converted; text of another type is passed on as it came.
            entry.name = wmName->type == XCB_ATOM_STRING ? latin1ToUTF8(*legacy) : *legacy;
        }
        bool hidden = false;
        for (auto atom : X11Connection::cardinals(state.get())) {
            hidden = hidden || atom == atoms.netWmStateHidden;
        }
        // Viewable means that the window and all its ancestors are mapped. That alone is not
        // enough, since some window managers keep minimised windows mapped and mark them with the
        // hidden state instead.
        entry.isOnScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;
        if (auto owner = X11Connection::cardinal(transientFor.get()); owner && *owner != XCB_WINDOW_NONE) {
            entry.transientFor = *owner;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// An empty function clears the naming. A list already in progress keeps the callback it started
// with; the change shows from the next one.
void X11WindowServer::setOwnerNaming(OwnerNaming naming) {
    std::lock_guard lock(namingLock_);
    naming_ = naming ? std::make_shared<const OwnerNaming>(std::move(naming)) : nullptr;
}

SessionFacts X11WindowServer::sessionFacts() {
    SessionFacts facts;
    if (auto x = connection()) {
        // Any cheap request with a reply would do: what matters is that the server answers, not
        // which window has the focus.
        XcbReply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr));
        facts.displayReachable = focus != nullptr;
    }
    // The lock facts do not depend on the X connection, so they are collected even when the
    // display cannot be reached.
    facts.loginManagerLocked = locks_.loginManagerLocked();
    facts.screenSaverActive = locks_.screenSaverActive();
    return facts;
}

std::optional<std::vector<RawSpaceNumber>> X11WindowServer::spacesOfWindow(std::uint32_t window) {
    auto x = connection();
    if (!x) {
        return std::nullopt;
    }
    auto desktop = X11Connection::cardinal(
        x->property(x->requestProperty(window, x->atoms().netWmDesktop, XCB_ATOM_CARDINAL, 1)).get());
    if (!desktop) {
        return std::nullopt;
    }
    // Desktop d is space d + 1, so that 0 never names a space.
    if (*desktop != kAllDesktops) {
        // Widened before the addition so that a large index cannot wrap: desktop 2 gives space 3.
        return std::vector<RawSpaceNumber>{static_cast<std::int64_t>(*desktop) + 1};
    }
    auto count = X11Connection::cardinal(
        x->property(x->requestProperty(x->root(), x->atoms().netNumberOfDesktops, XCB_ATOM_CARDINAL, 1))
            .get());
    // A window on every desktop is in every space; the count is capped like any list we read.
    if (!count || *count == 0 || *count > kMaxClients) {
        return std::nullopt;
    }
    // With four desktops this gives spaces 1, 2, 3 and 4.
    std::vector<RawSpaceNumber> spaces;
    for (std::uint32_t d = 0; d < *count; ++d) {
        spaces.push_back(static_cast<std::int64_t>(d) + 1);
    }
    return spaces;
}

// The name belongs to the connection and is the same for whichever window is asked about; the
// geometry request is there to get an error, and so none, for an id that no longer exists.
std::optional<std::string> X11WindowServer::displayOfWindow(std::uint32_t window) {
    auto x = connection();
    if (!x) {
        return std::nullopt;
    }
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(x->get(), xcb_get_geometry(x->get(), window), nullptr));
    if (!geometry) {
        return std::nullopt;
    }
    return x->displayName();
}

std::optional<std::uint64_t> X11WindowServer::currentSpaceOfDisplay(const std::string& display) {
    auto x = connection();
    // Only this connection's own display name is answered, the same string that displayOfWindow
    // returns.
    if (!x || display != x->displayName()) {
        return std::nullopt;
    }
    auto current = X11Connection::cardinal(
        x->property(x->requestProperty(x->root(), x->atoms().netCurrentDesktop, XCB_ATOM_CARDINAL, 1)).get());
    if (!current) {
        return std::nullopt;
    }
    // The same numbering as in spacesOfWindow, so the two results can be compared: desktop 0 is
    // space 1.
    return static_cast<std::uint64_t>(*current) + 1;
}

// The same preference as in windowList, for a single window. The client ID query goes out before
// the property request is waited for, so both share a round trip, and the property's reply is
// collected even when the server's PID wins.
std::optional<std::int32_t> X11WindowServer::windowPID(X11Connection& x, xcb_window_t window) {
    std::optional<xcb_res_query_client_ids_cookie_t> clientIDs;
    if (x.hasResourceExtension()) {
        clientIDs = requestClientPID(x.get(), window);
    }
    auto property = x.property(x.requestProperty(window, x.atoms().netWmPid, XCB_ATOM_CARDINAL, 1));
    if (clientIDs) {
        if (auto pid = clientPID(x.get(), *clientIDs)) {
            return pid;
        }
    }
    return asPID(X11Connection::cardinal(property.get()));
}

std::optional<std::int32_t> X11WindowServer::windowPID(std::uint32_t window) {
    auto x = connection();
    if (!x) {
        return std::nullopt;
    }
    return windowPID(*x, window);
}

// Gives the client's area in root coordinates without the window manager's decorations, unlike the
// bounds in windowList. The toolkit's margins are reported beside the area and are not subtracted
// from it.
std::optional<X11ClientArea> X11WindowServer::clientArea(std::uint32_t window) {
    auto x = connection();
    if (!x) {
        return std::nullopt;
    }
    auto* c = x->get();
    auto geometryCookie = xcb_get_geometry(c, window);
    auto originCookie = xcb_translate_coordinates(c, window, x->root(), 0, 0);
    auto marginsCookie = x->requestProperty(window, x->atoms().gtkFrameExtents, XCB_ATOM_CARDINAL, 4);
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, originCookie, nullptr));
    // Read before the early return below, so that its reply is collected even when the window is
    // gone.
    auto margins = X11Connection::cardinals(x->property(marginsCookie).get());
    if (!geometry || !origin) {
        return std::nullopt;
    }
    X11ClientArea area{double(origin->dst_x), double(origin->dst_y), double(geometry->width),
                       double(geometry->height), std::nullopt};
    // Fewer than four values leave the margins unset, which callers can tell apart from margins of
    // zero.
    if (margins.size() >= 4) {
        area.toolkitMargins = X11ClientArea::Margins{double(margins[0]), double(margins[1]),
                                                     double(margins[2]), double(margins[3])};
    }
    return area;
}

// Goes from the active window to its owner, so it gives none when no window is active and also
// when the active one has no known PID.
std::optional<std::int32_t> X11WindowServer::frontProcessPID() {
    auto x = connection();
    if (!x) {
        return std::nullopt;
    }
    std::optional<xcb_window_t> active = x->activeWindow();
    if (!active) {
        return std::nullopt;
    }
    return windowPID(*x, *active);
}

// Builds a fresh list for each call and returns the first match, which is the frontmost because of
// the list's order. The layer is not looked at, so a dock can be the answer too.
std::optional<std::uint32_t> X11WindowServer::windowNumberAt(double x, double y) {
    auto list = windowList();
    if (!list) {
        return std::nullopt;
    }
    for (const auto& entry : *list) {
        if (!entry.isOnScreen.value_or(false) || !entry.bounds || !entry.number) {
            continue;
        }
        const auto& b = *entry.bounds;
        // Left and top edges count as inside, right and bottom ones do not: a frame at x 98 of
        // width 804 covers 98 up to but not including 902, so adjoining windows never both match.
        // The four values are read unchecked because windowList sets them together with the
        // bounds.
        if (x >= *b.x && y >= *b.y && x < *b.x + *b.width && y < *b.y + *b.height) {
            return entry.number;
        }
    }
    return std::nullopt;
}

// True means that the requests were written out on a healthy connection, not that the window is
// now active: that is up to the window manager, and errors for a vanished window are not waited
// for.
bool X11WindowServer::activateWindow(std::uint32_t window) {
    auto x = connection();
    if (!x) {
        return false;
    }
    // Without a server time the message carries XCB_CURRENT_TIME, which a window manager may treat
    // as no timestamp at all.
    std::optional<xcb_timestamp_t> time = display_.serverTime();
    auto active = X11Connection::cardinal(
        x->property(x->requestProperty(x->root(), x->atoms().netActiveWindow, XCB_ATOM_WINDOW, 1)).get());

    // Zeroed as a whole, so the data words not set below go out as 0.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = x->atoms().netActiveWindow;
    message.data.data32[0] = kSourcePager;
    message.data.data32[1] = time.value_or(XCB_CURRENT_TIME);
    message.data.data32[2] = active.value_or(XCB_WINDOW_NONE);
    // Sent to the root with both substructure masks, as EWMH asks, because the window manager
    // listens there; the window itself is named inside the message.
    xcb_send_event(x->get(), 0, x->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    // A restack request as well: some window managers activate without raising.
    std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x->get(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // xcb_flush returns a positive number on success. Without the flush both requests could stay
    // in the output buffer.
    return xcb_flush(x->get()) > 0 && x->healthy();
}

}  // namespace vek
