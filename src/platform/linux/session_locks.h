#pragma once

#include <optional>

namespace vek {

// What the session's lock keepers say, over D-Bus: logind's LockedHint for our session (system bus) and
// the screensaver's active state (session bus). Each is none when nobody answers: a headless desktop made
// for an agent usually has neither, and the session rule above treats silence as "no lock reported".
// Every call carries its own short timeout (a bus that exists but never answers must not stall a request)
// and never asks the bus to start a service. Thread: any thread (GDBus synchronous calls are thread-safe).
class SessionLocks {
public:
    std::optional<bool> loginManagerLocked();
    std::optional<bool> screenSaverActive();
};

}  // namespace vek
