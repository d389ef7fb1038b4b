#pragma once

#include <string>
#include <string_view>

namespace vek {

// The desktop a helper binds to: the X display it connects to and the buses it reads the accessibility
// tree and the session facts from. One user may run several desktops at once (a headless one for an agent
// beside their own session), and a helper serving a client of another desktop would act on the wrong
// screen, so the identity is folded into the runtime key and the executable lock: clients of one desktop
// share a helper, clients of different desktops never do. A plain value; any thread.
struct DesktopIdentity {
    std::string display;           // normalised DISPLAY, "" when unset
    std::string sessionBus;        // the session bus address the helper would use, "" when none
    std::string accessibilityBus;  // AT_SPI_BUS_ADDRESS when given (it overrides the session bus's answer)
    std::string wayland;           // WAYLAND_DISPLAY, for a later Wayland backend

    // The identity of the desktop this process's environment names.
    static DesktopIdentity fromEnvironment();

    // One line per member, hashed into the runtime key and the executable lock's name: two different
    // desktops never print alike.
    std::string text() const;
};

// ":1", ":1.0", "unix:1" and "unix:1.0" name the same local server and become ":1"; "host:1.0" becomes
// "host:1". A string that is not of the form [host]:number[.screen] (":", "host:", ":x") is kept as it is,
// so it still gives a stable identity; connecting to it fails where a display is needed.
std::string normaliseDisplay(std::string_view display);

}  // namespace vek
