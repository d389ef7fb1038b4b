#pragma once

#include <cstdint>
#include <functional>

#include "platform/event_service.h"

namespace vek {

// The one way input events leave the helper: stamped at the moment of posting and addressed to one
// process. Pointer and keyboard input share one poster per worker; it also owns the pauses between
// events, so tests can replace real sleeping with a record of the pauses.
//
// Thread: the worker's serial executor (the system-pointer hover: the main thread). Immutable after
// construction. Owner: the worker, shared with its pointer and keyboard input.
class PIDEventPoster {
public:
    using Pause = std::function<void(double seconds)>;

    // `pause` blocks the calling thread for the given seconds; the default sleeps.
    explicit PIDEventPoster(EventService& events, Pause pause = {});

    // Stamps the event with the current uptime and the target pid, then posts it. Throws what the
    // backend throws (a target that cannot be brought in front); nothing of the event is posted then.
    void postToProcess(InputEvent event, std::int32_t pid) const;
    // Posts as the user's own device would; moves the real pointer.
    void postToSystem(InputEvent event) const;
    // Blocks for `seconds`. Sleeping, the thread wakes late (by tens of microseconds, on a loaded machine
    // by milliseconds); a gesture's later pauses are shortened by what its earlier ones overslept, so its
    // pauses add up to what they should (400 pauses of a quarter millisecond would otherwise cost twice
    // their time or more). The account is kept per thread and starts afresh with each gesture.
    void pause(double seconds) const;
    void beginGesture() const noexcept;

    bool sourceAvailable() const { return events_.sourceAvailable(); }
    // Whether pointer events can be addressed to a window by window-local location and window fields.
    bool windowRoutingAvailable() const { return events_.windowRoutingAvailable(); }
    std::uint64_t uptimeNanoseconds() const { return events_.uptimeNanoseconds(); }
    EventService& events() const { return events_; }

private:
    EventService& events_;
    Pause pause_;
};

// Ends the backend's gesture on every exit path of an input operation, once something may have been
// posted or prepared.
class GestureScope {
public:
    explicit GestureScope(const PIDEventPoster& poster) : poster_(poster) { poster_.beginGesture(); }
    ~GestureScope() { poster_.events().finishGesture(); }
    GestureScope(const GestureScope&) = delete;
    GestureScope& operator=(const GestureScope&) = delete;

private:
    const PIDEventPoster& poster_;
};

}  // namespace vek
