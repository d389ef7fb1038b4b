/*
 * Turns either a cancelled current task or a set, mutex-guarded flag into a thrown failure.
 */
#include "protocol/cancellation_latch.h"

#include "protocol/native_failure.h"
#include "protocol/task_cancellation.h"

namespace vek {

void CancellationLatch::check() const {
    const TaskCancellation* task = TaskCancellation::current();
    // isCancelled() takes the non-recursive lock_ itself, so lock_ must not be held here.
    if ((task != nullptr && task->isCancelled()) || isCancelled()) {
        throw NativeFailure::helperCancelled();
    }
}

void CancellationLatch::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
}

bool CancellationLatch::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

}  // namespace vek
