#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "protocol/json_value.h"

namespace vek {

// The plan payloads are defined beside the operations that make them (capture, foreground, launch,
// paste, pointer). The outcome holds them behind shared pointers to const, so this header, and the
// coordinator that dispatches on the case, need only their names.
struct CaptureTarget;
struct ForegroundPlan;
struct ApplicationLaunch;
struct PastePlan;
struct SystemPointerHover;  // the WindowRoute and WindowPoint of a hover that needs the system pointer

// Where a carried-out launch plan ended: `pid` is the application's process (the one the launch started,
// or a process that one started in turn, as wrapper scripts do) and `session` the session the launch ran
// it in (Linux: the pid of the process the launch started, which leads that session).
struct LaunchedProcess {
    std::int32_t pid = 0;
    std::int32_t session = 0;
    friend bool operator==(const LaunchedProcess&, const LaunchedProcess&) = default;
};

// What a worker operation answers: the finished result, or a plan for work that must happen outside the
// worker's executor, after which the coordinator calls back into the worker.
// A plain value; cheap to copy, safe to hand from the worker's executor to the main thread.
class DriverOutcome {
public:
    enum class Kind { result, capture, foreground, launch, paste, hover };

    static DriverOutcome result(JSONValue value) { return DriverOutcome(std::move(value)); }
    static DriverOutcome capture(std::shared_ptr<const CaptureTarget> target) {
        return DriverOutcome(std::move(target));
    }
    static DriverOutcome foreground(std::shared_ptr<const ForegroundPlan> plan) {
        return DriverOutcome(std::move(plan));
    }
    static DriverOutcome launch(std::shared_ptr<const ApplicationLaunch> launch) {
        return DriverOutcome(std::move(launch));
    }
    static DriverOutcome paste(std::shared_ptr<const PastePlan> plan) {
        return DriverOutcome(std::move(plan));
    }
    static DriverOutcome hover(std::shared_ptr<const SystemPointerHover> hover) {
        return DriverOutcome(std::move(hover));
    }

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // Each accessor answers nullptr for another case.
    const JSONValue* resultValue() const { return std::get_if<JSONValue>(&value_); }
    const CaptureTarget* captureTarget() const { return pointer<CaptureTarget>(); }
    const ForegroundPlan* foregroundPlan() const { return pointer<ForegroundPlan>(); }
    const ApplicationLaunch* applicationLaunch() const { return pointer<ApplicationLaunch>(); }
    const PastePlan* pastePlan() const { return pointer<PastePlan>(); }
    const SystemPointerHover* systemPointerHover() const { return pointer<SystemPointerHover>(); }

private:
    // Alternative index i is Kind i.
    using Storage =
        std::variant<JSONValue, std::shared_ptr<const CaptureTarget>, std::shared_ptr<const ForegroundPlan>,
                     std::shared_ptr<const ApplicationLaunch>, std::shared_ptr<const PastePlan>,
                     std::shared_ptr<const SystemPointerHover>>;

    template <class T>
    explicit DriverOutcome(T value) : value_(std::move(value)) {}

    template <class T>
    const T* pointer() const {
        auto* held = std::get_if<std::shared_ptr<const T>>(&value_);
        return held ? held->get() : nullptr;
    }

    Storage value_;
};

}  // namespace vek
