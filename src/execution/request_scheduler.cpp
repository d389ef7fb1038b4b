/*
 * Lets coroutines take turns at one slot, identified by ticket and guarded by no lock because
 * everything runs on the main context. A call to perform draws a ticket, awaits acquire, runs its
 * operation and calls release. When the slot is taken, acquire parks the coroutine's handler in
 * waiting_, where either release or cancel removes it and resumes it, with null or with an
 * exception.
 */
#include "execution/request_scheduler.h"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>

#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/task_cancellation.h"

namespace vek {

asio::awaitable<void> RequestScheduler::acquire(Ticket ticket, const CancellationLatch& cancellation,
                                                const TaskCancellation& task) {
    if (cancellation.isCancelled() || task.isCancelled()) {
        throw NativeFailure::queuedCancelled();
    }
    // Test and assignment happen without a suspension between them, so no other coroutine can take
    // the slot in the middle.
    if (!owner_) {
        owner_ = ticket;
        co_return;
    }
    // Named before the co_await: GCC 12 can destroy a temporary with a destructor inside a co_await
    // expression twice.
    auto enqueue = [this, ticket](auto handler) {
        // The handler is move-only, but std::function needs a copyable target, hence the shared
        // pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        Waiting waiting{ticket,
                        [shared](std::exception_ptr error) {
                            auto resumeOn = asio::get_associated_executor(*shared);
                            asio::post(resumeOn, [shared, error] { (*shared)(error); });
                        },
                        asio::get_associated_cancellation_slot(*shared)};
        if (waiting.slot.is_connected()) {
            // Emitted on the main context (RequestTask posts the emission), where this object lives.
            waiting.slot.assign([this, ticket](asio::cancellation_type) { cancel(ticket); });
        }
        waiting_.push_back(std::move(waiting));
    };
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(enqueue), asio::use_awaitable);
    co_await std::move(waiting);
}

void RequestScheduler::cancel(Ticket ticket) {
    auto found =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.ticket == ticket; });
    if (found == waiting_.end()) {
        return;
    }
    // Taken out first, because erasing the entry destroys its callable.
    auto resume = std::move(found->resume);
    // The slot's handler may be the caller: it is left in place (the next operation of the task replaces
    // it) rather than destroyed while it runs.
    waiting_.erase(found);
    resume(std::make_exception_ptr(NativeFailure::queuedCancelled()));
}

void RequestScheduler::release(Ticket ticket) {
    assert(owner_ == ticket);
    if (owner_ != ticket) {
        return;
    }
    if (waiting_.empty()) {
        owner_.reset();
        return;
    }
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    // Ownership moves before the waiter runs: with owner 1 and tickets 2 and 3 waiting, release(1)
    // makes 2 the owner at once, so a newcomer queues behind 3.
    owner_ = next.ticket;
    if (next.slot.is_connected()) {
        next.slot.clear();
    }
    next.resume(nullptr);
}

asio::awaitable<JSONValue> RequestScheduler::perform(const CancellationLatch& cancellation,
                                                     const TaskCancellation& task, Operation operation) {
    Ticket ticket = newTicket();
    auto acquiring = acquire(ticket, cancellation, task);
    co_await std::move(acquiring);
    // A cancellation can arrive between the handover and the posted resumption. The ticket owns
    // the slot by then, so it must release before throwing or the queue would stall.
    if (task.isCancelled() || cancellation.isCancelled()) {
        release(ticket);
        throw NativeFailure::helperCancelled();
    }
    // The failure is kept rather than propagated, so that both outcomes pass through the one
    // release below.
    std::exception_ptr error;
    JSONValue value;
    try {
        auto running = operation();
        value = co_await std::move(running);
    } catch (...) {
        error = std::current_exception();
    }
    release(ticket);
    if (error) {
        std::rethrow_exception(error);
    }
    co_return value;
}

}  // namespace vek
