#include "input/pid_event_poster.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace vek {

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
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace vek
