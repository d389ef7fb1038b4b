#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "failure_of.h"
#include "fake_desktop/fake_desktop.h"
#include "input/pid_event_poster.h"
#include "native_failure_printer.h"
#include "protocol/native_failure.h"

namespace vek::testing {

// One thing an input operation did, in order: an event posted, a pause, the text announced before
// typing, or the end of the gesture.
struct InputStep {
    enum class Kind { post, pause, prepare, finish };
    Kind kind = Kind::post;
    InputEvent event;
    std::optional<std::int32_t> pid;
    double seconds = 0;
    std::u16string text;
};

// The fake desktop's event service, with the gesture calls and the pauses recorded beside the posted
// events in one timeline. A hook sees every step as it happens (to cancel at a chosen moment).
class InputTimeline final : public EventService {
public:
    explicit InputTimeline(FakeDesktop& desktop) : desktop_(desktop.events) {}

    bool sourceAvailable() override { return desktop_.sourceAvailable(); }
    bool windowRoutingAvailable() override { return desktop_.windowRoutingAvailable(); }
    void postToProcess(const InputEvent& event, std::int32_t pid) override {
        if (refuseNextPosts > 0) {
            --refuseNextPosts;
            throw NativeFailure("FOREGROUND_REQUIRED", "refused");
        }
        desktop_.postToProcess(event, pid);
        record({InputStep::Kind::post, event, pid, 0, {}});
    }
    void postToSystem(const InputEvent& event) override {
        desktop_.postToSystem(event);
        record({InputStep::Kind::post, event, std::nullopt, 0, {}});
    }
    std::uint64_t uptimeNanoseconds() override { return desktop_.uptimeNanoseconds(); }
    void prepareText(std::u16string_view text) override {
        record({InputStep::Kind::prepare, {}, std::nullopt, 0, std::u16string(text)});
    }
    void finishGesture() noexcept override { record({InputStep::Kind::finish, {}, std::nullopt, 0, {}}); }

    PIDEventPoster::Pause pause() {
        return [this](double seconds) { record({InputStep::Kind::pause, {}, std::nullopt, seconds, {}}); };
    }

    std::vector<InputStep> steps;
    std::function<void(const InputStep&)> hook;
    int refuseNextPosts = 0;

    std::vector<InputEvent> posted() const {
        std::vector<InputEvent> events;
        for (const auto& step : steps) {
            if (step.kind == InputStep::Kind::post) {
                events.push_back(step.event);
            }
        }
        return events;
    }
    // The timeline as text: "post <type>" and "pause <ms>" (rounded to 0.1 ms), "prepare", "finish".
    std::vector<std::string> outline() const {
        std::vector<std::string> lines;
        for (const auto& step : steps) {
            switch (step.kind) {
                case InputStep::Kind::post:
                    lines.push_back("post " + std::to_string(static_cast<int>(step.event.type)));
                    break;
                case InputStep::Kind::pause: {
                    char text[32];
                    std::snprintf(text, sizeof text, "pause %.1f", step.seconds * 1000);
                    lines.emplace_back(text);
                    break;
                }
                case InputStep::Kind::prepare:
                    lines.emplace_back("prepare");
                    break;
                case InputStep::Kind::finish:
                    lines.emplace_back("finish");
                    break;
            }
        }
        return lines;
    }

private:
    void record(InputStep step) {
        steps.push_back(step);
        if (hook) {
            hook(steps.back());
        }
    }

    FakeEventService& desktop_;
};

// A cancellation check that passes until `cancelled` is set.
struct CancelSwitch {
    bool cancelled = false;
    int checks = 0;
    std::function<void()> check() {
        return [this] {
            ++checks;
            if (cancelled) {
                throw NativeFailure::helperCancelled();
            }
        };
    }
};

// A poster on the fake desktop whose events and pauses the timeline records instead of sleeping.
class InputTest : public ::testing::Test {
protected:
    FakeDesktop desktop;
    InputTimeline timeline{desktop};
    CancelSwitch cancel;
    std::shared_ptr<PIDEventPoster> poster = std::make_shared<PIDEventPoster>(timeline, timeline.pause());
};

}  // namespace vek::testing
