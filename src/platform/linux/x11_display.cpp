#include "platform/linux/x11_display.h"

#include <utility>
#include <vector>

#include "protocol/native_failure.h"

namespace vek {

namespace {

// How long serverTime waits for its own property change to come back.
constexpr auto kTimestampWait = std::chrono::milliseconds(200);

// Set while this thread hands an event to the subscribers: a subscription ended there must not wait for
// the hand-over it is part of.
thread_local bool dispatchingHere = false;

}  // namespace

// The subscriber table. Shared with subscriptions (weakly) and with every connection's event handler, so a
// subscription or a late event of an old connection never touches a destroyed display.
struct X11Subscription::Hub {
    std::mutex lock;
    std::map<std::uint64_t, std::shared_ptr<X11EventHandler>> handlers;
    std::uint64_t next = 1;
    // Held while an event is handed over; taken by remove() to wait for a hand-over in progress.
    std::mutex dispatching;

    void dispatch(const xcb_generic_event_t& event) {
        std::lock_guard handing(dispatching);
        std::vector<std::shared_ptr<X11EventHandler>> current;
        {
            std::lock_guard guard(lock);
            current.reserve(handlers.size());
            for (const auto& [id, handler] : handlers) {
                current.push_back(handler);
            }
        }
        dispatchingHere = true;
        for (const auto& handler : current) {
            (*handler)(event);
        }
        dispatchingHere = false;
    }

    void remove(std::uint64_t id) {
        {
            std::lock_guard guard(lock);
            handlers.erase(id);
        }
        if (!dispatchingHere) {
            std::lock_guard wait(dispatching);
        }
    }
};

X11Subscription::~X11Subscription() {
    reset();
}

X11Subscription::X11Subscription(X11Subscription&& other) noexcept
    : hub_(std::move(other.hub_)), id_(std::exchange(other.id_, 0)) {}

X11Subscription& X11Subscription::operator=(X11Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        hub_ = std::move(other.hub_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void X11Subscription::reset() {
    if (auto hub = hub_.lock(); hub && id_ != 0) {
        hub->remove(id_);
    }
    hub_.reset();
    id_ = 0;
}

bool X11EventWaiter::wait(std::chrono::milliseconds timeout) {
    if (!state_) {
        return false;
    }
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, timeout, [&] { return state_->matched; });
}

X11RootEvents::~X11RootEvents() {
    reset();
}

X11RootEvents::X11RootEvents(X11RootEvents&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), id_(std::exchange(other.id_, 0)) {}

X11RootEvents& X11RootEvents::operator=(X11RootEvents&& other) noexcept {
    if (this != &other) {
        reset();
        display_ = std::exchange(other.display_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void X11RootEvents::reset() {
    if (display_ != nullptr) {
        display_->releaseRootEvents(id_);
    }
    display_ = nullptr;
    id_ = 0;
}

// Whether the display was lost, and who wants to know. Shared (weakly) with the event thread of the
// connection, which may notice the loss while the display is being destroyed.
struct X11Display::Loss {
    std::mutex lock;
    bool lost = false;
    std::function<void()> handler;

    void mark() {
        std::function<void()> notify;
        {
            std::lock_guard guard(lock);
            if (lost) {
                return;
            }
            lost = true;
            notify = std::move(handler);
        }
        if (notify) {
            notify();
        }
    }
    bool isLost() {
        std::lock_guard guard(lock);
        return lost;
    }
};

X11Display::X11Display(std::optional<std::string> name)
    : name_(std::move(name)),
      hub_(std::make_shared<X11Subscription::Hub>()),
      loss_(std::make_shared<Loss>()) {}

X11Display::~X11Display() {
    std::shared_ptr<X11Connection> last;
    {
        std::lock_guard guard(lock_);
        last = std::move(connection_);
    }
    // Ends the event thread before the subscriber table can go.
    last.reset();
}

std::shared_ptr<X11Connection> X11Display::connection() {
    std::unique_lock guard(lock_);
    if (connection_ && connection_->healthy()) {
        return connection_;
    }
    if (connection_ || loss_->isLost()) {
        guard.unlock();
        loss_->mark();
        return nullptr;
    }
    std::weak_ptr<X11Subscription::Hub> hub = hub_;
    std::weak_ptr<Loss> loss = loss_;
    try {
        connection_ = X11Connection::open(
            name_ ? name_->c_str() : nullptr,
            [hub](const xcb_generic_event_t& e) {
                if (auto table = hub.lock()) {
                    table->dispatch(e);
                }
            },
            [loss] {
                if (auto shared = loss.lock()) {
                    shared->mark();
                }
            });
    } catch (const NativeFailure&) {
        // Unreachable display: every user answers "unknown", which the rules above handle.
        return nullptr;
    }
    applyRootEvents(connection_);
    return connection_;
}

void X11Display::onLost(std::function<void()> handler) {
    {
        std::lock_guard guard(loss_->lock);
        if (!loss_->lost) {
            loss_->handler = std::move(handler);
            return;
        }
    }
    handler();
}

X11Subscription X11Display::subscribe(X11EventHandler handler) {
    std::lock_guard guard(hub_->lock);
    std::uint64_t id = hub_->next++;
    hub_->handlers.emplace(id, std::make_shared<X11EventHandler>(std::move(handler)));
    return X11Subscription(hub_, id);
}

X11EventWaiter X11Display::expect(std::function<bool(const xcb_generic_event_t&)> matches) {
    X11EventWaiter waiter;
    waiter.state_ = std::make_shared<X11EventWaiter::State>();
    waiter.subscription_ =
        subscribe([state = waiter.state_, matches = std::move(matches)](const xcb_generic_event_t& event) {
            std::lock_guard guard(state->lock);
            if (!state->matched && matches(event)) {
                state->matched = true;
                state->changed.notify_all();
            }
        });
    return waiter;
}

X11RootEvents X11Display::selectRootEvents(std::uint32_t mask) {
    std::shared_ptr<X11Connection> x = connection();
    std::lock_guard guard(lock_);
    std::uint64_t id = nextRootMask_++;
    rootMasks_.emplace(id, mask);
    applyRootEvents(x);
    return X11RootEvents(this, id);
}

void X11Display::releaseRootEvents(std::uint64_t id) {
    std::lock_guard guard(lock_);
    rootMasks_.erase(id);
    applyRootEvents(connection_);
}

void X11Display::applyRootEvents(const std::shared_ptr<X11Connection>& x) {
    if (!x || !x->healthy()) {
        return;
    }
    std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
    for (const auto& [id, wanted] : rootMasks_) {
        mask |= wanted;
    }
    xcb_change_window_attributes(x->get(), x->root(), XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x->get());
}

std::optional<xcb_timestamp_t> X11Display::serverTime() {
    auto x = connection();
    if (!x) {
        return std::nullopt;
    }
    // The server stamps every PropertyNotify; appending nothing to a property of our own unmapped window is
    // the usual way to learn the current time without waiting for user input. Any notification on that
    // window sent after the waiter exists carries a time at least as recent as our request.
    std::optional<xcb_timestamp_t> time;
    xcb_window_t own = x->ownWindow();
    X11EventWaiter waiter = expect([&time, own](const xcb_generic_event_t& event) {
        if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
            return false;
        }
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (notify.window != own) {
            return false;
        }
        time = notify.time;
        return true;
    });
    xcb_change_property(x->get(), XCB_PROP_MODE_APPEND, own, x->atoms().timestampProbe, XCB_ATOM_INTEGER, 32,
                        0, nullptr);
    xcb_flush(x->get());
    if (!waiter.wait(kTimestampWait)) {
        return std::nullopt;
    }
    return time;
}

}  // namespace vek
