#pragma once

#include <memory>
#include <optional>

namespace vek {

// What the session's lock keepers say, over D-Bus: logind's LockedHint for our session (system bus) and
// the screensaver's active state (session bus). Each is none when nobody answers: a headless desktop made
// for an agent usually has neither, and the session rule above treats silence as "no lock reported".
//
// Both are kept from signals (logind's PropertiesChanged of our session, the screensaver's ActiveChanged,
// and NameOwnerChanged for either service coming or going), so a request costs no bus round trip; they
// are read by a call (a 500 ms timeout, never starting a service) only where no subscription is possible:
// before the subscriptions are in place, or when the helper is in no logind session (logind's "auto"
// session emits no signals). A bus that is not there at start-up is taken as silent for good.
//
// Threads: any thread asks; the subscriptions live on a thread of their own ("qor.vek.session", a GLib
// main loop on a private context, since GDBus delivers signals only through a running main context).
// Owner: the serve backend (or a test), for the process's life.
class SessionLocks {
public:
    SessionLocks();
    ~SessionLocks();
    SessionLocks(const SessionLocks&) = delete;
    SessionLocks& operator=(const SessionLocks&) = delete;

    std::optional<bool> loginManagerLocked();
    std::optional<bool> screenSaverActive();

private:
    struct Tracker;
    std::unique_ptr<Tracker> tracker_;
};

}  // namespace vek
