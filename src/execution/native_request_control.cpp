/*
 * Turns a cancellation into a recorded reason, a cancelled task and two timers, and picks what a
 * timer does from how far the operation has got when it fires. attach() and cancel() may come in
 * either order. Completion ends it: later cancels and timer firings do nothing.
 */
#include "execution/native_request_control.h"

#include "execution/native_deadline.h"
#include "protocol/task_cancellation.h"

namespace vek {

void NativeRequestControl::attach(std::shared_ptr<TaskCancellation> task) {
    bool cancelNow;
    {
        std::lock_guard guard(lock_);
        task_ = task;
        cancelNow = reason_.has_value();
    }
    // A cancel() that came before the task was attached found nothing to cancel, so its effect is
    // applied here.
    if (cancelNow && task) {
        task->cancel();
    }
}

void NativeRequestControl::cancel(NativeFailure reason, double grace, double axTimeout,
                                  std::function<void()> unresponsive, std::function<void()> blockedReply) {
    std::shared_ptr<TaskCancellation> task;
    {
        std::lock_guard guard(lock_);
        // A second cancel starts no timers: a deadline passing after a cancel line leaves the
        // first reason and its schedule as they are.
        if (completed_ || reason_) {
            return;
        }
        reason_ = std::move(reason);
        task = task_;
    }
    if (task) {
        task->cancel();
    }
    // A pending deadline keeps its callback alive, so a strong reference would hold this control
    // until the timer ended.
    std::weak_ptr<NativeRequestControl> weak = weak_from_this();
    auto graceTimer = NativeDeadline::start(grace, [weak, unresponsive, blockedReply] {
        if (auto self = weak.lock()) {
            self->timerFired(Check::grace, unresponsive, blockedReply);
        }
    });
    // Both timers count from now: with grace 2 and axTimeout 5 the checks come after 2 and 7
    // seconds.
    auto unresponsiveTimer = NativeDeadline::start(grace + axTimeout, [weak, unresponsive, blockedReply] {
        if (auto self = weak.lock()) {
            self->timerFired(Check::unresponsive, unresponsive, blockedReply);
        }
    });
    // markCompleted() may have run since the lock was released and found no timers to stop, so
    // they are stopped here.
    bool alreadyCompleted;
    {
        std::lock_guard guard(lock_);
        alreadyCompleted = completed_;
        if (!alreadyCompleted) {
            graceTimer_ = graceTimer;
            unresponsiveTimer_ = unresponsiveTimer;
        }
    }
    if (alreadyCompleted) {
        graceTimer->cancel();
        unresponsiveTimer->cancel();
    }
}

void NativeRequestControl::timerFired(Check check, const std::function<void()>& unresponsive,
                                      const std::function<void()>& blockedReply) {
    bool running;
    {
        std::lock_guard guard(lock_);
        if (completed_) {
            return;
        }
        running = operationStarted_ && !operationDone_;
    }
    if (check == Check::grace) {
        // A running operation gets the accessibility timeout on top before anyone gives up on it.
        if (!running && blockedReply) {
            blockedReply();
        }
        return;
    }
    if (running) {
        if (unresponsive) {
            unresponsive();
        }
    } else if (blockedReply) {
        // The operation ended but its reply did not. The grace check may have made this call
        // already, so blockedReply must tolerate a second one.
        blockedReply();
    }
}

void NativeRequestControl::markStarted() {
    std::lock_guard guard(lock_);
    operationStarted_ = true;
}

void NativeRequestControl::markDone() {
    std::lock_guard guard(lock_);
    operationDone_ = true;
}

void NativeRequestControl::markCompleted() {
    std::shared_ptr<NativeDeadline> graceTimer;
    std::shared_ptr<NativeDeadline> unresponsiveTimer;
    {
        std::lock_guard guard(lock_);
        completed_ = true;
        task_.reset();
        // Moved out so that the timers are cancelled without the lock; a callback already under
        // way stops at completed_.
        graceTimer = std::move(graceTimer_);
        unresponsiveTimer = std::move(unresponsiveTimer_);
    }
    if (graceTimer) {
        graceTimer->cancel();
    }
    if (unresponsiveTimer) {
        unresponsiveTimer->cancel();
    }
}

std::optional<NativeFailure> NativeRequestControl::reason() const {
    std::lock_guard guard(lock_);
    return reason_;
}

bool NativeRequestControl::isCompleted() const {
    std::lock_guard guard(lock_);
    return completed_;
}

}  // namespace vek
