/*
 * Hands the focus back when a freshly launched application takes it. guard() records a launch with
 * its deadline and queues a first check; after that, changes of the root window's active-window
 * property queue further checks. judge() runs on the guard's queue, compares the active window's
 * session with the recorded launches and reactivates the earlier window on a match. The launch
 * list is shared between the caller, the event handler and the queue, and is touched only under
 * its lock.
 */
#include "platform/linux/launch_focus_guard.h"

#include <unistd.h>

#include <algorithm>

namespace vek {

LaunchFocusGuard::LaunchFocusGuard(X11Display& display, WindowServer& windows,
                                   std::chrono::milliseconds armedFor)
    : display_(display), windows_(windows), armedFor_(armedFor) {}

LaunchFocusGuard::~LaunchFocusGuard() {
    // The handler goes before the queue: nothing is enqueued once the queue starts draining.
    subscription_ = X11Subscription();
    rootEvents_ = X11RootEvents();
}

std::optional<std::uint32_t> LaunchFocusGuard::activeWindow() {
    std::shared_ptr<X11Connection> x = display_.connection();
    return x ? x->activeWindow() : std::nullopt;
}

void LaunchFocusGuard::guard(std::int32_t session, std::optional<std::uint32_t> previous) {
    if (!previous || session <= 0) {
        return;  // nothing was in front to keep there
    }
    subscribe();
    {
        std::lock_guard lock(shared_->lock);
        shared_->launches.push_back({session, *previous, std::chrono::steady_clock::now() + armedFor_});
    }
    // The window manager may have moved the focus before the subscription was in place.
    queue_.enqueue([this] { judge(); });
}

void LaunchFocusGuard::subscribe() {
    std::lock_guard lock(subscribeLock_);
    if (subscribed_) {
        return;
    }
    std::shared_ptr<X11Connection> x = display_.connection();
    if (!x) {
        return;
    }
    // Set only once a connection exists, so a guard() call made while there is none leaves the
    // next call to try again.
    subscribed_ = true;
    xcb_window_t root = x->root();
    xcb_atom_t active = x->atoms().netActiveWindow;
    std::weak_ptr<Shared> shared = shared_;
    NativeSerialExecutor* queue = &queue_;
    subscription_ = display_.subscribe([this, root, active, shared, queue](const xcb_generic_event_t& event) {
        // The top bit marks events sent by another client through SendEvent; masking it leaves the
        // event type.
        if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
            return;
        }
        const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (change.window != root || change.atom != active) {
            return;
        }
        auto launches = shared.lock();
        if (!launches) {
            return;
        }
        {
            std::lock_guard held(launches->lock);
            if (launches->launches.empty()) {
                return;
            }
        }
        queue->enqueue([this] { judge(); });
    });
    rootEvents_ = display_.selectRootEvents(XCB_EVENT_MASK_PROPERTY_CHANGE);
}

void LaunchFocusGuard::judge() {
    std::optional<std::uint32_t> active = activeWindow();
    std::optional<std::int32_t> owner = active ? windows_.frontProcessPID() : std::nullopt;
    std::optional<std::int32_t> session;
    if (owner && *owner > 0) {
        // The session, not the pid, is compared, so a program started by a wrapper script still
        // matches its launch.
        pid_t found = ::getsid(*owner);
        if (found > 0) {
            session = found;
        }
    }
    std::optional<std::uint32_t> giveBackTo;
    {
        std::lock_guard lock(shared_->lock);
        auto now = std::chrono::steady_clock::now();
        std::erase_if(shared_->launches, [now](const Launch& launch) { return launch.until <= now; });
        auto stolen =
            std::find_if(shared_->launches.begin(), shared_->launches.end(), [&](const Launch& launch) {
                // With a launch of session 500 and previous window 7, active window 9 owned by pid
                // 512 in session 500 matches; window 7 itself never does.
                return session && launch.session == *session && active && *active != launch.previous;
            });
        if (stolen != shared_->launches.end()) {
            giveBackTo = stolen->previous;
            // Erased before the activation, whose own property change would otherwise be judged
            // against this launch again.
            shared_->launches.erase(stolen);
        }
    }
    // Done after the lock is released, so the event handler does not wait on it during the
    // activation.
    if (giveBackTo) {
        // A previous window that went away meanwhile cannot be activated; the launched one stays in front.
        (void)windows_.activateWindow(*giveBackTo);
    }
}

}  // namespace vek
