#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/proc_process_table.h"
#include "platform/linux/session_locks.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_display.h"
#include "platform/window_server.h"

namespace vek {

// A client window's own area in root coordinates (without the window manager's frame), and the margins a
// client-side-decorated toolkit draws inside it around its content (_GTK_FRAME_EXTENTS: shadows and resize
// borders), when the toolkit announces them.
struct X11ClientArea {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    struct Margins {
        double left = 0, right = 0, top = 0, bottom = 0;
    };
    std::optional<Margins> toolkitMargins;
};

// The window server of an X11 desktop, read through EWMH: the window manager's client list in stacking
// order, outer frames from _NET_FRAME_EXTENTS, desktops as spaces, the active window as the front process,
// and the session from the display plus SessionLocks.
//
// Thread: any thread; requests run on the display's one thread-safe connection. Every read is a round
// trip at the time of the call: the active window and the desktops are not cached from events, because
// an event arrives after the change it reports, and a caller that just activated a window must see it.
class X11WindowServer final : public WindowServer {
public:
    // The process table names window owners; `display` carries the requests.
    X11WindowServer(ProcProcessTable& processes, SessionLocks& locks, X11Display& display);

    std::optional<std::vector<RawWindowEntry>> windowList() override;
    SessionFacts sessionFacts() override;
    std::optional<std::vector<RawSpaceNumber>> spacesOfWindow(std::uint32_t window) override;
    std::optional<std::string> displayOfWindow(std::uint32_t window) override;
    std::optional<std::uint64_t> currentSpaceOfDisplay(const std::string& display) override;
    std::optional<std::int32_t> frontProcessPID() override;
    std::optional<std::uint32_t> windowNumberAt(double x, double y) override;
    bool activateWindow(std::uint32_t window) override;

    // The owner of a client window: the X-Resource client pid when the server knows it (right even inside
    // sandboxes, where _NET_WM_PID can lie), else _NET_WM_PID; none when neither is known.
    std::optional<std::int32_t> windowPID(std::uint32_t window);
    // The client area of a window (one round trip); none when the window is gone.
    std::optional<X11ClientArea> clientArea(std::uint32_t window);

    // Names a window's owner as the workspace names applications (the desktop entry's name, else
    // WM_CLASS), given the owner's pid and the window's WM_CLASS class, so that a window's appName is the
    // name listApps gives its application. Without it, or when it answers none, the process name stands.
    // Called from whatever thread lists windows, with no lock of this server held.
    using OwnerNaming = std::function<std::optional<std::string>(
        std::int32_t pid, const std::optional<std::string>& windowClass)>;
    void setOwnerNaming(OwnerNaming naming);

private:
    // The display's current connection; null when the display cannot be reached.
    std::shared_ptr<X11Connection> connection();
    std::optional<std::int32_t> windowPID(X11Connection& x, xcb_window_t window);
    // Client windows front to back (EWMH stacking order, else the client list, else the root's children).
    std::vector<xcb_window_t> clientsFrontToBack(X11Connection& x);

    ProcProcessTable& processes_;
    SessionLocks& locks_;
    X11Display& display_;
    std::mutex namingLock_;
    std::shared_ptr<const OwnerNaming> naming_;
};

}  // namespace vek
