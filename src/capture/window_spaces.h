#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/window_server.h"

namespace vek {

// Which spaces (virtual desktops) a window belongs to and which space its display shows.
struct WindowSpaceMembership {
    std::optional<std::vector<std::uint64_t>> spaceIDs;
    std::optional<std::uint64_t> currentSpaceID;

    // None when either side is unknown or the window is in no space.
    std::optional<bool> onCurrentSpace() const;
};

// Space membership of windows, read from the window server. Every odd or missing answer makes a membership
// unknown rather than failing. Made per use (per window-list or front-process query) and used on one
// thread; it keeps only a reference to the window server.
class WindowSpaces {
public:
    explicit WindowSpaces(WindowServer& server) : server_(&server) {}

    // One membership per distinct window id.
    std::unordered_map<std::uint32_t, WindowSpaceMembership> memberships(
        std::span<const std::uint32_t> windowIDs) const;
    // The front process as the window server reports it, unchecked (NativePlatform::frontPID checks it).
    std::optional<std::int32_t> frontProcess() const { return server_->frontProcessPID(); }

private:
    std::optional<std::vector<std::uint64_t>> spacesOf(std::uint32_t window) const;

    WindowServer* server_;
};

}  // namespace vek
