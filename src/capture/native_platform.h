#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/process_identity.h"
#include "protocol/window_info.h"

namespace vek {

// The small checks and lookups against the window server and the process table that every operation relies
// on: the session, the window list, window ownership, process identity and its verification, executable
// paths and the front process. Holds no state of its own (every call reads the system afresh), only the two
// services it asks; cheap to copy. Any thread (the services are callable from any thread).
class NativePlatform {
public:
    NativePlatform(WindowServer& windowServer, ProcessTable& processes)
        : windowServer_(&windowServer), processes_(&processes) {}
    explicit NativePlatform(const Platform& platform)
        : NativePlatform(platform.windowServer, platform.processes) {}

    // True: locked. False: an unlocked session was verified. None: nothing could be verified.
    std::optional<bool> sessionLocked() const;
    // Passes only for false: none fails with SESSION_UNAVAILABLE, true with SESSION_LOCKED.
    static void requireUnlocked(std::optional<bool> state);

    // On-screen windows front to back. Without allLayers only layer 0, with space membership.
    std::vector<WindowInfo> windows(bool allLayers) const;
    // The window with that number on any layer; fails with WINDOW_UNAVAILABLE when it is gone or belongs to
    // another process.
    WindowInfo ownedWindow(std::int32_t pid, std::uint32_t windowID) const;
    static WindowInfo requireOwnedWindow(std::int32_t pid, const std::optional<WindowInfo>& window);

    // Fails with APP_UNAVAILABLE when the process is gone or cannot be inspected.
    ProcessIdentity identity(std::int32_t pid) const;
    // Fails with APP_UNAVAILABLE as identity does, and with STALE_APP when the pid names another run now.
    void verify(const ProcessIdentity& identity) const;

    // The executable's path as UTF-8 (invalid sequences replaced); none when unknown.
    std::optional<std::string> executablePath(std::int32_t pid) const;
    // The session of a live process, and the live processes of a session (see ProcessTable).
    std::optional<std::int32_t> sessionID(std::int32_t pid) const;
    std::vector<std::int32_t> sessionMembers(std::int32_t session) const;
    // The front process id, only when positive.
    std::optional<std::int32_t> frontPID() const;

private:
    WindowServer* windowServer_;
    ProcessTable* processes_;
};

}  // namespace vek
