#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vek {

// One window as the window server lists it. Every member may be missing; the rules that skip or
// default entries live in NativePlatform.
struct RawWindowBounds {
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> width;
    std::optional<double> height;
    friend bool operator==(const RawWindowBounds&, const RawWindowBounds&) = default;
};

// Layers: 0 for normal, dialog and utility windows; other windows (docks, panels, notifications,
// menus, splash screens) are listed on another layer.
namespace windowlayer {
inline constexpr std::int64_t kNormal = 0;
inline constexpr std::int64_t kDock = 20;
inline constexpr std::int64_t kOverlay = 25;
}  // namespace windowlayer

struct RawWindowEntry {
    std::optional<std::uint32_t> number;   // X11: the client window id
    std::optional<std::int32_t> ownerPID;  // X11: _NET_WM_PID
    std::optional<std::int64_t> layer;
    std::optional<RawWindowBounds> bounds;  // outer frame in global points, top-left origin
    std::optional<std::string> ownerName;   // the owner process's name
    std::optional<std::string> name;        // the title
    std::optional<bool> isOnScreen;         // mapped and on the current desktop
    // The window a dialog belongs to (X11: WM_TRANSIENT_FOR).
    std::optional<std::uint32_t> transientFor;
    friend bool operator==(const RawWindowEntry&, const RawWindowEntry&) = default;
};

// What the system says about the session; NativePlatform decides locked / unlocked / unknown.
struct SessionFacts {
    bool displayReachable = false;           // the window server answers
    std::optional<bool> loginManagerLocked;  // logind LockedHint; none when unknown
    std::optional<bool> screenSaverActive;   // the screensaver's active state; none when unknown
    friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};

// One space number as the system reports it; none when the element was not a readable number.
using RawSpaceNumber = std::optional<std::int64_t>;

// The window server and the session (EWMH through xcb, logind on Linux). Thread: any thread; backends
// lock what they share.
class WindowServer {
public:
    virtual ~WindowServer() = default;

    // All windows except desktop elements, front to back; none when the server gave no answer.
    virtual std::optional<std::vector<RawWindowEntry>> windowList() = 0;
    virtual SessionFacts sessionFacts() = 0;

    // Spaces are virtual desktops. Each returns none when the system has no answer (or the lookup does
    // not exist); WindowSpaces turns odd answers into "unknown".
    // The spaces a window belongs to (X11: desktop d is space d + 1, so 0 never names a space; a window
    // on every desktop is in all of them).
    virtual std::optional<std::vector<RawSpaceNumber>> spacesOfWindow(std::uint32_t window) = 0;
    // The display that shows a window (X11: the screen's name).
    virtual std::optional<std::string> displayOfWindow(std::uint32_t window) = 0;
    // The space currently shown on a display; 0 means unknown.
    virtual std::optional<std::uint64_t> currentSpaceOfDisplay(const std::string& display) = 0;

    // The process id of the front process (X11: _NET_WM_PID of _NET_ACTIVE_WINDOW), unchecked.
    virtual std::optional<std::int32_t> frontProcessPID() = 0;
    // The topmost window whose frame contains a global point; none when there is none.
    virtual std::optional<std::uint32_t> windowNumberAt(double x, double y) = 0;
    // Asks the window manager to activate and raise a window; false when the request could not be sent.
    // The effect is not waited for: callers check the window list afterwards.
    virtual bool activateWindow(std::uint32_t window) = 0;
};

}  // namespace vek
