#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/event_service.h"

namespace vek::testing {

// An event as the fake desktop saw it posted.
struct PostedEvent {
    InputEvent event;
    std::optional<std::int32_t> pid;  // none when posted to the system
};

// Records what is posted; the system pointer follows events posted to the system.
//
// Thread-safe; the post hook is called without the lock.
class FakeEventService final : public EventService {
public:
    void setEventSourceAvailable(bool available);
    void setWindowRoutingAvailable(bool available);
    std::vector<PostedEvent> postedEvents() const;
    void clearPostedEvents();
    // Called (without the lock) after each event is recorded.
    void setPostHook(std::function<void(const PostedEvent&)> hook);
    EventPoint systemPointer() const;

    bool sourceAvailable() override;
    bool windowRoutingAvailable() override;
    void postToProcess(const InputEvent& event, std::int32_t pid) override;
    void postToSystem(const InputEvent& event) override;
    std::uint64_t uptimeNanoseconds() override;

private:
    void record(PostedEvent posted);

    mutable std::mutex lock_;
    bool sourceAvailable_ = true;
    bool routingAvailable_ = true;
    std::vector<PostedEvent> posted_;
    std::function<void(const PostedEvent&)> postHook_;
    EventPoint pointer_;
    std::uint64_t uptime_ = 1'000'000'000;
};

}  // namespace vek::testing
