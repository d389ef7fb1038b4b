#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/x11_connection.h"

namespace vek {

class X11Display;

// A subscription to the display's events; ends when destroyed. Once the destructor returned, the handler
// is not running and will not run again (unless it is destroyed by the handler itself, on the event thread).
class X11Subscription {
public:
    X11Subscription() = default;
    ~X11Subscription();
    X11Subscription(X11Subscription&& other) noexcept;
    X11Subscription& operator=(X11Subscription&& other) noexcept;
    X11Subscription(const X11Subscription&) = delete;
    X11Subscription& operator=(const X11Subscription&) = delete;

private:
    friend class X11Display;
    struct Hub;
    X11Subscription(std::weak_ptr<Hub> hub, std::uint64_t id) : hub_(std::move(hub)), id_(id) {}
    void reset();

    std::weak_ptr<Hub> hub_;
    std::uint64_t id_ = 0;
};

// Waits for one event that matches a predicate. Made before the request that causes the event is sent,
// so the event cannot pass unseen. The predicate runs on the event thread and may copy what it needs from
// the event into the caller's variables: they are safe to read once wait() returned true.
class X11EventWaiter {
public:
    // True when a matching event came within `timeout`.
    bool wait(std::chrono::milliseconds timeout);

private:
    friend class X11Display;
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool matched = false;
    };
    std::shared_ptr<State> state_;
    X11Subscription subscription_;
};

// Event masks selected on the root window while held, as one set for the whole connection: the X server
// keeps one mask per client and window, so independent users must not overwrite each other's selection.
class X11RootEvents {
public:
    X11RootEvents() = default;
    ~X11RootEvents();
    X11RootEvents(X11RootEvents&& other) noexcept;
    X11RootEvents& operator=(X11RootEvents&& other) noexcept;
    X11RootEvents(const X11RootEvents&) = delete;
    X11RootEvents& operator=(const X11RootEvents&) = delete;

private:
    friend class X11Display;
    X11RootEvents(X11Display* display, std::uint64_t id) : display_(display), id_(id) {}
    void reset();

    X11Display* display_ = nullptr;
    std::uint64_t id_ = 0;
};

// The helper process's one X connection and its event pump. The window server, the workspace, input,
// capture and the clipboard owner all send their requests on `connection()` and learn of events only by
// subscribing here; the connection's event thread hands every event and every error of an unchecked
// request to each subscriber, in the order the server sent them.
//
// A display that was reached once and then went away is lost for good: `connection()` answers null from
// then on and `onLost` handlers run. Another server may take over the display number, and this process
// serves only the desktop it was started for; connecting to whatever answers under the old name would
// act on someone else's screen. A display not reached yet is tried again on each call.
//
// Thread: any thread. One lock guards the connection slot; another the subscriber table. Handlers run on
// the event thread and must not block. Owner: the Linux backend, for the life of the process; it outlives
// every service that uses it.
class X11Display {
public:
    // `name` none means $DISPLAY.
    explicit X11Display(std::optional<std::string> name = {});
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    // The connection, opened on first use; null while the display cannot be reached and after it was lost.
    std::shared_ptr<X11Connection> connection();

    // Runs `handler` once when the display is lost (at once when it already is), on whichever thread
    // notices: the event thread or a caller of `connection()`. Must not block. One handler; a later call
    // replaces an earlier one that has not run.
    void onLost(std::function<void()> handler);

    [[nodiscard]] X11Subscription subscribe(X11EventHandler handler);
    [[nodiscard]] X11EventWaiter expect(std::function<bool(const xcb_generic_event_t&)> matches);
    // Adds `mask` to our selection on the root window of the current connection while the result lives.
    [[nodiscard]] X11RootEvents selectRootEvents(std::uint32_t mask);

    // A current server timestamp, for requests that window managers refuse with time 0 or a stale one;
    // none when the server did not answer within a short wait.
    std::optional<xcb_timestamp_t> serverTime();

private:
    friend class X11RootEvents;
    void releaseRootEvents(std::uint64_t id);
    void applyRootEvents(const std::shared_ptr<X11Connection>& x);

    struct Loss;

    std::optional<std::string> name_;
    std::shared_ptr<X11Subscription::Hub> hub_;
    std::shared_ptr<Loss> loss_;
    std::mutex lock_;
    std::shared_ptr<X11Connection> connection_;
    std::map<std::uint64_t, std::uint32_t> rootMasks_;
    std::uint64_t nextRootMask_ = 1;
};

}  // namespace vek
