#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/native_serial_executor.h"
#include "protocol/native_failure.h"
#include "protocol/task_cancellation.h"

namespace vek {

namespace detail {

// Runs a hopped job with `task` current on this thread and keeps its value or its failure for the
// awaiting side.
template <class T, class F, class Stored>
void runCapturing(F& callable, const TaskCancellation* task, std::exception_ptr& error,
                  std::optional<Stored>& value) {
    TaskCancellation::Scope scope(task);
    try {
        if constexpr (std::is_void_v<T>) {
            callable();
            value.emplace();
        } else {
            value.emplace(callable());
        }
    } catch (...) {
        error = std::current_exception();
    }
}

}  // namespace detail

// The hop from a request task to a serial executor and back: `co_await runOn(worker, task, fn)` runs
// fn() on the executor, with `task` current there (so CancellationLatch::check() sees the task's
// cancellation), and resumes the awaiting coroutine on its own executor (the main context) with fn's value
// or its exception.
//
// The wait is deliberately not cancellable: a cancelled task still waits for the job it started, because
// the job keeps running anyway and its owner (the worker) must not be used by the next request while it
// does. Cancellation reaches the job through `task` instead.
template <class F>
auto runOn(NativeSerialExecutor& executor, std::shared_ptr<const TaskCancellation> task, F function)
    -> asio::awaitable<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    auto initiation = [&executor, task = std::move(task),
                       function = std::move(function)](auto handler) mutable {
        // std::function needs copyable jobs; the awaiting handler and the callable are move-only in
        // general, so they travel behind shared pointers.
        auto sharedHandler = std::make_shared<decltype(handler)>(std::move(handler));
        auto sharedFunction = std::make_shared<F>(std::move(function));
        executor.enqueue([sharedHandler, sharedFunction, task]() mutable {
            // Everything the job holds moves into the reply to the awaiting side, so that the callable,
            // the handler and any exception are released there and nothing of the request outlives the
            // job on this thread (the callable may hold the last reference to the executor's owner).
            auto callable = std::move(sharedFunction);
            auto resume = std::move(sharedHandler);
            std::exception_ptr error;
            std::optional<Stored> value;
            detail::runCapturing<T>(*callable, task.get(), error, value);
            task.reset();
            auto resumeOn = asio::get_associated_executor(*resume);
            asio::post(resumeOn, [resume = std::move(resume), callable = std::move(callable),
                                  error = std::move(error), value = std::move(value)]() mutable {
                callable.reset();
                (*resume)(std::move(error), std::move(value));
            });
        });
    };
    // Named before the co_await: GCC 12 can destroy a temporary with a destructor inside a co_await
    // expression twice. Callers should do the same with the callable they pass.
    auto waiting =
        asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Stored>)>(
            std::move(initiation), asio::use_awaitable);
    std::optional<Stored> value = co_await std::move(waiting);
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*value);
    }
}

// The hop for jobs on an executor that no single request owns (the application queue): like runOn, but a
// cancellation of the awaiting task (its cancellation slot, which RequestTask emits for a cancel line, an
// expired deadline or a closing connection) resumes the caller at once with "NATIVE_CANCELLED" "Helper
// operation cancelled", and a task already cancelled does not start the job at all. An abandoned job runs
// on until it notices `task` (current on its thread) and ends by itself; its value or failure is dropped on
// the awaiting side's executor. The job must therefore own everything it touches (copies, shared
// pointers), never refer to the caller's frame.
template <class F>
auto runCancellableOn(NativeSerialExecutor& executor, std::shared_ptr<const TaskCancellation> task,
                      F function) -> asio::awaitable<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    auto initiation = [&executor, task = std::move(task),
                       function = std::move(function)](auto handler) mutable {
        using Handler = decltype(handler);
        // The awaiting side, resumed by whichever comes first: the job's answer or the cancellation. Both
        // arrive on the handler's executor (the main context), so `handler` needs no lock.
        struct Waiter {
            std::optional<Handler> handler;
            asio::cancellation_slot slot;
            void finish(std::exception_ptr error, std::optional<Stored> value) {
                if (!handler) {
                    return;  // already resumed by the other path
                }
                if (slot.is_connected()) {
                    slot.clear();
                }
                Handler resume = std::move(*handler);
                handler.reset();
                resume(std::move(error), std::move(value));
            }
        };
        auto waiter = std::make_shared<Waiter>();
        waiter->slot = asio::get_associated_cancellation_slot(handler);
        auto resumeOn = asio::get_associated_executor(handler);
        waiter->handler.emplace(std::move(handler));
        auto cancelled = [waiter] {
            waiter->finish(std::make_exception_ptr(NativeFailure::helperCancelled()), std::nullopt);
        };
        if (task && task->isCancelled()) {
            asio::post(resumeOn, std::move(cancelled));
            return;
        }
        if (waiter->slot.is_connected()) {
            waiter->slot.assign(
                [resumeOn, cancelled](asio::cancellation_type) { asio::post(resumeOn, cancelled); });
        }
        auto sharedFunction = std::make_shared<F>(std::move(function));
        executor.enqueue([waiter, resumeOn, sharedFunction, task]() mutable {
            // As in runOn: what the job holds travels back, so it is released on the awaiting side.
            auto callable = std::move(sharedFunction);
            auto answer = std::move(waiter);
            std::exception_ptr error;
            std::optional<Stored> value;
            if (task && task->isCancelled()) {
                // Cancelled while queued behind another job: nobody waits for this one any more.
                error = std::make_exception_ptr(NativeFailure::helperCancelled());
            } else {
                detail::runCapturing<T>(*callable, task.get(), error, value);
            }
            task.reset();
            asio::post(resumeOn, [answer = std::move(answer), callable = std::move(callable),
                                  error = std::move(error), value = std::move(value)]() mutable {
                callable.reset();
                answer->finish(std::move(error), std::move(value));
            });
        });
    };
    auto waiting =
        asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Stored>)>(
            std::move(initiation), asio::use_awaitable);
    std::optional<Stored> value = co_await std::move(waiting);
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*value);
    }
}

// The blocking hop for code that already runs on a serial executor and needs one step on the main
// thread (the clipboard's pre-dispatch check inside a paste): posts fn to `executor`, waits for it and
// returns its value or rethrows its exception. Never call it on the thread that runs `executor`.
template <class F>
auto blockingCallOn(const asio::any_io_executor& executor, F function) -> std::invoke_result_t<F&> {
    using T = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    asio::post(executor, [promise, function = std::move(function)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                function();
                promise->set_value();
            } else {
                promise->set_value(function());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return result.get();
}

}  // namespace vek
