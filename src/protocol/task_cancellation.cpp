/*
 * Keeps a per-thread pointer to the current task, which nested scopes save and restore.
 */
#include "protocol/task_cancellation.h"

namespace vek {

namespace {
thread_local const TaskCancellation* currentTask = nullptr;
}

void TaskCancellation::cancel() {
    // The exchange returns the old value, so of several racing callers only one goes on.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (onCancel_) {
        onCancel_();
    }
}

const TaskCancellation* TaskCancellation::current() {
    return currentTask;
}

TaskCancellation::Scope::Scope(const TaskCancellation* task) : previous_(currentTask) {
    currentTask = task;
}

TaskCancellation::Scope::~Scope() {
    currentTask = previous_;
}

}  // namespace vek
