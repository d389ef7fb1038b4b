/*
 * Keeps a log of posted input events and answers availability queries from flags that a test sets.
 * Both posting methods funnel into one recording step, which tells them apart by whether a pid is
 * present. One mutex guards the state, and readers get copies of it.
 */
#include "fake_desktop/fake_event_service.h"

#include <utility>

namespace vek::testing {

void FakeEventService::setEventSourceAvailable(bool available) {
    std::lock_guard guard(lock_);
    sourceAvailable_ = available;
}

void FakeEventService::setWindowRoutingAvailable(bool available) {
    std::lock_guard guard(lock_);
    routingAvailable_ = available;
}

std::vector<PostedEvent> FakeEventService::postedEvents() const {
    std::lock_guard guard(lock_);
    return posted_;
}

void FakeEventService::clearPostedEvents() {
    std::lock_guard guard(lock_);
    posted_.clear();
}

void FakeEventService::setPostHook(std::function<void(const PostedEvent&)> hook) {
    std::lock_guard guard(lock_);
    postHook_ = std::move(hook);
}

EventPoint FakeEventService::systemPointer() const {
    std::lock_guard guard(lock_);
    return pointer_;
}

bool FakeEventService::sourceAvailable() {
    std::lock_guard guard(lock_);
    return sourceAvailable_;
}

bool FakeEventService::windowRoutingAvailable() {
    std::lock_guard guard(lock_);
    return routingAvailable_;
}

void FakeEventService::record(PostedEvent posted) {
    // The hook is copied under the lock and run after its release, so it may call back here, for
    // instance to clear the log, without deadlocking on the non-recursive mutex.
    std::function<void(const PostedEvent&)> hook;
    {
        std::lock_guard guard(lock_);
        posted_.push_back(posted);
        // Events aimed at a pid are logged but leave the pointer where it was.
        if (!posted.pid) {
            pointer_ = posted.event.location;
        }
        hook = postHook_;
    }
    if (hook) {
        hook(posted);
    }
}

void FakeEventService::postToProcess(const InputEvent& event, std::int32_t pid) {
    record(PostedEvent{event, pid});
}

void FakeEventService::postToSystem(const InputEvent& event) {
    record(PostedEvent{event, std::nullopt});
}

std::uint64_t FakeEventService::uptimeNanoseconds() {
    std::lock_guard guard(lock_);
    // Advances on every reading, so two stamps are never equal.
    uptime_ += 1000;
    // The first reading is 1'000'001'000, the second 1'000'002'000.
    return uptime_;
}

}  // namespace vek::testing
