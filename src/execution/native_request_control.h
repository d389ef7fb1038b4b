#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "protocol/native_failure.h"

namespace vek {

class NativeDeadline;
class TaskCancellation;

// The cancellation state of one request: the first reason wins and replaces whatever the operation later
// answers; the task is cancelled at once; then two timers watch that the request really ends. After
// `grace` a request whose operation is not running (not started yet, or finished) but whose reply is not
// complete has its socket closed (`blockedReply`); after `grace + axTimeout` an operation still running
// makes the helper give up (`unresponsive`), else the socket is closed.
//
// Threads: any (coordinator on the main context, deadline and cancellation timers on the utility pool).
// Every field is under `lock`, which is never held while a callback runs or a task is cancelled.
// Owner: shared by the coordinator, the request's task and its timers.
class NativeRequestControl : public std::enable_shared_from_this<NativeRequestControl> {
public:
    void attach(std::shared_ptr<TaskCancellation> task);
    void cancel(NativeFailure reason, double grace, double axTimeout, std::function<void()> unresponsive,
                std::function<void()> blockedReply);

    void markStarted();
    void markDone();
    // Final: drops the task and stops the cancellation timers (they would do nothing any more).
    void markCompleted();

    std::optional<NativeFailure> reason() const;
    bool isCompleted() const;

private:
    enum class Check { grace, unresponsive };
    void timerFired(Check check, const std::function<void()>& unresponsive,
                    const std::function<void()>& blockedReply);

    mutable std::mutex lock_;
    std::shared_ptr<TaskCancellation> task_;
    std::optional<NativeFailure> reason_;
    bool operationStarted_ = false;
    bool operationDone_ = false;
    bool completed_ = false;
    std::shared_ptr<NativeDeadline> graceTimer_;
    std::shared_ptr<NativeDeadline> unresponsiveTimer_;
};

}  // namespace vek
