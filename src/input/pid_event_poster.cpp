#include "input/pid_event_poster.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace vek {

namespace {

using Clock = std::chrono::steady_clock;

// How much the pauses of this thread's current gesture overslept so far.
thread_local Clock::duration oversleep{};

}  // namespace

PIDEventPoster::PIDEventPoster(EventService& events, Pause pause)
    : events_(events), pause_(std::move(pause)) {}

void PIDEventPoster::postToProcess(InputEvent event, std::int32_t pid) const {
    // Stamped now, not when the gesture was built: the receiver orders and times events by this stamp.
    event.timestampNanoseconds = events_.uptimeNanoseconds();
    event.fields[eventfield::kTargetProcessID] = pid;
    events_.postToProcess(event, pid);
}

void PIDEventPoster::postToSystem(InputEvent event) const {
    event.timestampNanoseconds = events_.uptimeNanoseconds();
    events_.postToSystem(event);
}

void PIDEventPoster::pause(double seconds) const {
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        return;
    }
    if (pause_) {
        pause_(seconds);
        return;
    }
    auto wanted = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (oversleep >= wanted) {
        oversleep -= wanted;
        return;
    }
    wanted -= oversleep;
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(wanted);
    oversleep = std::max(Clock::duration::zero(), Clock::now() - start - wanted);
}

void PIDEventPoster::beginGesture() const noexcept {
    oversleep = Clock::duration::zero();
}

}  // namespace vek
