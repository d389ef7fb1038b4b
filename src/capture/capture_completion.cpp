/*
 * Pairs a capture's continuation with its first result under a lock, in whichever order they
 * arrive, and calls the continuation once the lock is released, so it may call back into this
 * object.
 */
#include "capture/capture_completion.h"

namespace vek {

NativeFailure CaptureCompletion::cancelledFailure() {
    return NativeFailure::captureCancelled();
}

void CaptureCompletion::install(Continuation continuation) {
    std::optional<CaptureResult> ready;
    {
        std::lock_guard guard(lock_);
        if (!finished_) {
            continuation_ = std::move(continuation);
            return;
        }
        ready = std::move(result_);
        result_.reset();
    }
    if (ready) {
        continuation(std::move(*ready));
    }
}

void CaptureCompletion::finish(CaptureResult result) {
    std::optional<Continuation> waiting;
    {
        std::lock_guard guard(lock_);
        if (finished_) {
            return;  // a late frame, or a second answer: the caller already has (or will get) the first
        }
        finished_ = true;
        if (!continuation_) {
            result_ = std::move(result);
            return;
        }
        waiting = std::move(continuation_);
        // Moving out of an optional leaves it engaged, so it is emptied explicitly.
        continuation_.reset();
    }
    (*waiting)(std::move(result));
}

void CaptureCompletion::cancel() {
    {
        std::lock_guard guard(lock_);
        // The flag has its own lock scope because finish() takes the same mutex, which is not
        // recursive. It is set even when a result came first; finish() then drops the failure.
        cancelled_ = true;
    }
    finish(cancelledFailure());
}

bool CaptureCompletion::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

}  // namespace vek
