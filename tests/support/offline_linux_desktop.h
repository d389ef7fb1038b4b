#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/accessibility_bus.h"
#include "platform/linux/x11_display.h"
#include "platform/window_server.h"
#include "temporary_directory.h"

namespace vek::testing {

// A window server that lists `entries` and knows nothing more: no spaces, displays, front process or
// window at a point, and it activates nothing. For code over the Linux workspace, which needs a window
// server although what is measured or tested asks it at most for the window list.
class ScriptedWindowServer final : public WindowServer {
public:
    std::vector<RawWindowEntry> entries;

    std::optional<std::vector<RawWindowEntry>> windowList() override { return entries; }
    SessionFacts sessionFacts() override { return {}; }
    std::optional<std::vector<RawSpaceNumber>> spacesOfWindow(std::uint32_t) override { return std::nullopt; }
    std::optional<std::string> displayOfWindow(std::uint32_t) override { return std::nullopt; }
    std::optional<std::uint64_t> currentSpaceOfDisplay(const std::string&) override { return std::nullopt; }
    std::optional<std::int32_t> frontProcessPID() override { return std::nullopt; }
    std::optional<std::uint32_t> windowNumberAt(double, double) override { return std::nullopt; }
    bool activateWindow(std::uint32_t) override { return false; }
};

// What the Linux workspace is built on, with no display and no buses reachable: it must answer from the
// file system and /proc alone. The environment is cleared before the display and the bus are made
// (members are made in order), and restored after they are gone.
struct OfflineLinuxDesktop {
    ScopedEnvironment noDisplay{"DISPLAY", nullptr};
    ScopedEnvironment noSession{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    ScopedEnvironment noAccessibility{"AT_SPI_BUS_ADDRESS", nullptr};
    ScriptedWindowServer windows;
    X11Display display;
    AccessibilityBus bus;
};

}  // namespace vek::testing
