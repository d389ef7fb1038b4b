/*
 * Lets a coroutine await a capture that completes through a callback, and admits one at a time.
 * capture() takes the slot, installs the coroutine's resumption in a CaptureCompletion, then calls
 * the starter. Cancelling answers the waiting caller but leaves the slot taken; it is released
 * when the starter reports its result, or at once if the starter was never called.
 */
#include "capture/window_capture.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "protocol/cancellation_latch.h"
#include "protocol/task_cancellation.h"

namespace vek {

// The process-wide slot: the id of the capture whose system capture is outstanding. Shared with every
// system capture's completion, which may outlive the call (and the WindowCapture) that started it.
struct WindowCapture::Slot {
    mutable std::mutex lock;
    std::optional<std::uint64_t> active;
    // Incremented before use, so the first id is 1 and each later capture gets a new one.
    std::uint64_t lastID = 0;

    std::optional<std::uint64_t> take() {
        std::lock_guard guard(lock);
        if (active) {
            return std::nullopt;
        }
        active = ++lastID;
        return active;
    }
    void release(std::uint64_t id) {
        std::lock_guard guard(lock);
        // Only the current holder can free the slot: a release for id 3 while 4 is active changes
        // nothing.
        if (active == id) {
            active.reset();
        }
    }
};

bool CaptureRequest::helperCancelled() const {
    // A missing task or latch counts as not cancelled.
    return (task && task->isCancelled()) || (cancellation && cancellation->isCancelled());
}

WindowCapture::WindowCapture(Starter start) : start_(std::move(start)), slot_(std::make_shared<Slot>()) {}

NativeFailure WindowCapture::busyFailure() {
    return NativeFailure::captureBusy();
}

bool WindowCapture::isBusy() const {
    std::lock_guard guard(slot_->lock);
    return slot_->active.has_value();
}

// An early answer, not a reservation: another capture may take the slot right after it, so
// capture() still has to test for itself.
void WindowCapture::requireAvailable() const {
    if (isBusy()) {
        throw busyFailure();
    }
}

asio::awaitable<CapturedPNG> WindowCapture::capture(CaptureTarget target,
                                                    std::shared_ptr<CancellationLatch> cancellation,
                                                    std::optional<ScreenshotTrace> trace,
                                                    std::shared_ptr<const TaskCancellation> task) {
    // Test and claim happen under one lock, so of two simultaneous callers just one gets an id.
    std::optional<std::uint64_t> id = slot_->take();
    if (!id) {
        throw busyFailure();
    }
    auto completion = std::make_shared<CaptureCompletion>();
    CaptureRequest request{std::move(target), std::move(cancellation), std::move(task), std::move(trace),
                           [completion] { return completion->isCancelled(); }};

    // The request is captured by reference because it lives in this coroutine's frame, which stays
    // suspended while the initiation runs.
    auto initiation = [this, &request, completion, id = *id](auto handler) {
        auto cancelSlot = asio::get_associated_cancellation_slot(handler);
        auto resumeOn = asio::get_associated_executor(handler);
        if (cancelSlot.is_connected()) {
            // Emitted on the main context (the request task posts the emission there).
            cancelSlot.assign([completion, trace = request.trace](asio::cancellation_type) {
                if (trace) {
                    trace->mark("capture.cancelled");
                }
                completion->cancel();
            });
        }
        // The handler can only be moved; sharing it lets the closures around it be copied.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Installed before the starter is called, since that may complete immediately and from
        // another thread. Posting brings the resumption back to the coroutine's own executor.
        completion->install([shared, resumeOn, cancelSlot](CaptureResult result) mutable {
            asio::post(resumeOn, [shared, cancelSlot, result = std::move(result)]() mutable {
                // Cleared before resuming: once resumed, the coroutine's next wait owns the slot.
                if (cancelSlot.is_connected()) {
                    cancelSlot.clear();
                }
                (*shared)(std::move(result));
            });
        });
        // Tested once the handler is installed, so that finish() has someone to answer. The
        // starter is not called on this path, so its callback cannot free the slot and it is
        // released here.
        if (request.helperCancelled() || completion->isCancelled()) {
            slot_->release(id);
            completion->finish(CaptureCompletion::cancelledFailure());
            return;
        }
        // Holds the slot itself rather than this object, which may be gone by then. Releasing
        // before finishing means a caller that captures again on resuming does not find its own
        // capture still in the way.
        start_(std::move(request), [slot = slot_, id, completion](CaptureResult result) {
            slot->release(id);
            completion->finish(std::move(result));
        });
    };
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(CaptureResult)>(
        initiation, asio::use_awaitable);
    CaptureResult result = co_await std::move(waiting);
    // Failures travel as values up to this point and become exceptions only inside the awaiting
    // coroutine.
    if (auto* failure = std::get_if<NativeFailure>(&result)) {
        throw *failure;
    }
    co_return std::move(std::get<CapturedPNG>(result));
}

}  // namespace vek
