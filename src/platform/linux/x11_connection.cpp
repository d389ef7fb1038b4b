/*
 * Opens an X connection, runs one thread that passes its events to a handler, and reads and
 * decodes window properties. Opening finds the root window, interns the atoms, creates a private
 * window and starts the thread last, when everything it reads is in place. Destruction sends that
 * window a message which ends the thread's loop. The xcb connection belongs to a Pump shared by
 * the object and the thread, and closes when the last of them lets go. Property requests and
 * replies are separate steps, so callers can send several before waiting.
 */
#include "platform/linux/x11_connection.h"

#include <pthread.h>
#include <xcb/res.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "protocol/native_failure.h"

namespace vek {

// The fields are filled before the thread starts and only read afterwards, so they need no lock.
struct X11Connection::Pump {
    explicit Pump(xcb_connection_t* c) : connection(c) {}
    ~Pump() { xcb_disconnect(connection); }
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    xcb_connection_t* const connection;
    xcb_window_t ownWindow = XCB_WINDOW_NONE;
    xcb_atom_t stop = XCB_ATOM_NONE;
    X11EventHandler events;
    std::function<void()> broken;
};

xcb_connection_t* X11Connection::get() const {
    return pump_->connection;
}

// Takes its own reference, so the connection outlives the X11Connection while this loop runs. The
// stop message returns directly and skips `broken`; only a lost connection reaches it.
void X11Connection::pumpEvents(std::shared_ptr<Pump> pump) {
    pthread_setname_np(pthread_self(), "qor.vek.x11-ev");
    // Null only once the connection broke: then no event can come any more.
    while (XcbReply<xcb_generic_event_t> event{xcb_wait_for_event(pump->connection)}) {
        // The top bit marks events made by SendEvent. Our stop message arrives as 161 (33 with
        // that bit set), and the mask brings it back to 33, XCB_CLIENT_MESSAGE.
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
            if (message->window == pump->ownWindow && message->type == pump->stop) {
                return;
            }
        }
        // Calling an empty std::function would throw, and both handlers are optional.
        if (pump->events) {
            pump->events(*event);
        }
    }
    if (pump->broken) {
        pump->broken();
    }
}

std::shared_ptr<X11Connection> X11Connection::open(const char* display, X11EventHandler events,
                                                   std::function<void()> broken) {
    // xcb_connect fills this from the display string: ":0.1" gives 1, ":0" gives 0.
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display, &screenNumber);
    // xcb_connect never returns null; a failed connection is an error object that must still be freed.
    if (int error = xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        const char* name = display ? display : std::getenv("DISPLAY");
        throw NativeFailure::nativeError("Cannot connect to the X display " +
                                         std::string(name ? name : "(unset)") + " (xcb error " +
                                         std::to_string(error) + ")");
    }
    std::shared_ptr<X11Connection> result(new X11Connection());
    // From here the Pump owns the connection, so the throws below close it as `result` is
    // destroyed.
    result->pump_ = std::make_shared<Pump>(connection);
    const char* name = display ? display : std::getenv("DISPLAY");
    result->displayName_ = name ? name : "";

    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Screen 1 of two takes one step and leaves `rem` at 1. With a single screen that step leaves
    // 0, which is the error below.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem <= 0) {
        throw NativeFailure::nativeError("The X display has no screen " + std::to_string(screenNumber));
    }
    result->root_ = screens.data->root;

    // All atoms in one round trip: send every request, then collect.
    std::pair<xcb_atom_t*, std::string_view> wanted[] = {
        {&result->atoms_.netClientList, "_NET_CLIENT_LIST"},
        {&result->atoms_.netClientListStacking, "_NET_CLIENT_LIST_STACKING"},
        {&result->atoms_.netActiveWindow, "_NET_ACTIVE_WINDOW"},
        {&result->atoms_.netCurrentDesktop, "_NET_CURRENT_DESKTOP"},
        {&result->atoms_.netNumberOfDesktops, "_NET_NUMBER_OF_DESKTOPS"},
        {&result->atoms_.netWmDesktop, "_NET_WM_DESKTOP"},
        {&result->atoms_.netWmPid, "_NET_WM_PID"},
        {&result->atoms_.netWmName, "_NET_WM_NAME"},
        {&result->atoms_.netFrameExtents, "_NET_FRAME_EXTENTS"},
        {&result->atoms_.gtkFrameExtents, "_GTK_FRAME_EXTENTS"},
        {&result->atoms_.netWmState, "_NET_WM_STATE"},
        {&result->atoms_.netWmStateHidden, "_NET_WM_STATE_HIDDEN"},
        {&result->atoms_.netWmWindowType, "_NET_WM_WINDOW_TYPE"},
        {&result->atoms_.typeDesktop, "_NET_WM_WINDOW_TYPE_DESKTOP"},
        {&result->atoms_.typeDock, "_NET_WM_WINDOW_TYPE_DOCK"},
        {&result->atoms_.typeToolbar, "_NET_WM_WINDOW_TYPE_TOOLBAR"},
        {&result->atoms_.typeMenu, "_NET_WM_WINDOW_TYPE_MENU"},
        {&result->atoms_.typeSplash, "_NET_WM_WINDOW_TYPE_SPLASH"},
        {&result->atoms_.typeDropdownMenu, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"},
        {&result->atoms_.typePopupMenu, "_NET_WM_WINDOW_TYPE_POPUP_MENU"},
        {&result->atoms_.typeTooltip, "_NET_WM_WINDOW_TYPE_TOOLTIP"},
        {&result->atoms_.typeNotification, "_NET_WM_WINDOW_TYPE_NOTIFICATION"},
        {&result->atoms_.typeCombo, "_NET_WM_WINDOW_TYPE_COMBO"},
        {&result->atoms_.typeDnd, "_NET_WM_WINDOW_TYPE_DND"},
        {&result->atoms_.utf8String, "UTF8_STRING"},
        {&result->atoms_.timestampProbe, "_VEK_TIMESTAMP_PROBE"},
        {&result->atoms_.pumpStop, "_VEK_EVENT_PUMP_STOP"},
    };
    // Sent ahead of the atom requests and read after them, so the version costs no round trip of
    // its own.
    auto resourceCookie = xcb_res_query_version(connection, 1, 2);
    std::vector<std::string_view> names;
    for (const auto& [atom, atomName] : wanted) {
        names.push_back(atomName);
    }
    std::vector<xcb_atom_t> atoms = internAtoms(connection, names);
    // internAtoms returns one atom per name in the same order, so index i in both lists means the
    // same entry.
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        *wanted[i].first = atoms[i];
    }
    auto resource = readReply(connection, xcb_res_query_version_reply, resourceCookie);
    // Client pids need X-Resource 1.2.
    result->hasResourceExtension_ =
        resource &&
        (resource->server_major > 1 || (resource->server_major == 1 && resource->server_minor >= 2));
    // On a broken connection the replies are just missing, which would pass for absent atoms and
    // no extension, so the connection itself is checked.
    if (!result->healthy()) {
        throw NativeFailure::nativeError("The X display closed the connection during set-up");
    }

    // Property changes on our own window carry the server time; it is never mapped.
    result->ownWindow_ = xcb_generate_id(connection);
    // The values must follow the order of the mask bits: override-redirect first (1, so window
    // managers leave the window alone), then the event mask.
    std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, result->ownWindow_, result->root_, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_flush(connection);
    // These four must be set before the thread starts, because it reads them without a lock.
    result->pump_->ownWindow = result->ownWindow_;
    result->pump_->stop = result->atoms_.pumpStop;
    result->pump_->events = std::move(events);
    result->pump_->broken = std::move(broken);
    // The thread gets the Pump and not the X11Connection, so it does not keep the object alive and
    // the destructor can run.
    result->thread_ = std::thread(&X11Connection::pumpEvents, result->pump_);
    return result;
}

// There is no thread to end when open() threw before starting it; releasing the Pump then closes
// the connection.
X11Connection::~X11Connection() {
    if (!thread_.joinable()) {
        return;
    }
    // With an empty event mask the server delivers a message to the client that created the window: us.
    // A broken connection needs no message; its event thread has ended already.
    xcb_client_message_event_t stop{};
    stop.response_type = XCB_CLIENT_MESSAGE;
    stop.format = 32;
    stop.window = ownWindow_;
    stop.type = atoms_.pumpStop;
    xcb_send_event(get(), 0, ownWindow_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&stop));
    // xcb buffers requests. Without the flush the message might never leave, and the join below
    // would wait for ever.
    xcb_flush(get());
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Released by a handler on the event thread: it ends at the message and drops the connection.
        thread_.detach();
    } else {
        thread_.join();
    }
}

// Sends every request before waiting for the first reply, so 27 names cost about one round trip
// instead of 27. A failed request still fills its slot, which keeps the result aligned with
// `names`.
std::vector<xcb_atom_t> internAtoms(xcb_connection_t* connection, std::span<const std::string_view> names) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(names.size());
    for (std::string_view name : names) {
        // The 0 asks the server to create an atom that does not exist yet. The length is passed
        // along, so a name needs no terminating zero.
        cookies.push_back(
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    }
    std::vector<xcb_atom_t> atoms;
    atoms.reserve(cookies.size());
    for (auto cookie : cookies) {
        auto reply = readReply(connection, xcb_intern_atom_reply, cookie);
        atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
    return atoms;
}

xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name) {
    return internAtoms(connection, std::span(&name, 1)).front();
}

// Reads from the start and does not delete the property. The protocol counts the length in 4-byte
// units whatever the format, so a `maxItems` of 256 allows 1024 bytes of text.
xcb_get_property_cookie_t X11Connection::requestProperty(xcb_window_t window, xcb_atom_t property,
                                                         xcb_atom_t type, std::uint32_t maxItems) const {
    return xcb_get_property(get(), 0, window, property, type, 0, maxItems);
}

XcbReply<xcb_get_property_reply_t> X11Connection::property(xcb_get_property_cookie_t cookie) const {
    // A window that vanished answers BadWindow: the same as no property for every caller.
    auto reply = readReply(get(), xcb_get_property_reply, cookie);
    // For a property that is not set the server sends a successful reply of type None. Returning
    // null lets callers treat it like a failed request.
    if (reply && reply->type == XCB_ATOM_NONE) {
        return nullptr;
    }
    return reply;
}

std::optional<xcb_window_t> X11Connection::activeWindow() const {
    // The reply is a temporary that lives until the end of this statement, which is enough because
    // cardinal() returns a copy.
    auto active =
        cardinal(property(requestProperty(root_, atoms_.netActiveWindow, XCB_ATOM_WINDOW, 1)).get());
    if (!active || *active == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    return *active;
}

std::vector<std::uint32_t> X11Connection::cardinals(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != 32) {
        return {};
    }
    int length = xcb_get_property_value_length(reply);
    if (length <= 0) {
        return {};
    }
    // The length is in bytes: 12 bytes give 3 values. xcb stores 32-bit items in 4 bytes each, so
    // they can be copied as they are.
    std::vector<std::uint32_t> values(static_cast<std::size_t>(length) / 4);
    std::memcpy(values.data(), xcb_get_property_value(reply), values.size() * 4);
    return values;
}

std::optional<std::uint32_t> X11Connection::cardinal(const xcb_get_property_reply_t* reply) {
    auto values = cardinals(reply);
    if (values.empty()) {
        return std::nullopt;
    }
    return values.front();
}

// The bytes are returned without any conversion of their encoding. A property that exists but is
// empty gives an empty string, not none.
std::optional<std::string> X11Connection::text(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != 8) {
        return std::nullopt;
    }
    int length = xcb_get_property_value_length(reply);
    if (length < 0) {
        return std::nullopt;
    }
    std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                      static_cast<std::size_t>(length));
    // Some clients terminate the text with a zero byte; it is not part of the title.
    while (!value.empty() && value.back() == '\0') {
        value.pop_back();
    }
    return value;
}

}  // namespace vek
