/*
 * Runs a request body as a coroutine and tells others when it has ended. The spawn function ties
 * the cancellation flag to signal_ and posts the start; the coroutine's completion calls finish,
 * which wakes everyone suspended in join.
 */
#include "execution/request_task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vek {

// Defined only here, so other files cannot construct a task directly although make_shared needs a
// public constructor.
struct RequestTask::Private {};

RequestTask::RequestTask(Private, asio::any_io_executor main) : main_(std::move(main)) {}

std::shared_ptr<RequestTask> RequestTask::spawn(asio::any_io_executor main, Body body) {
    auto task = std::make_shared<RequestTask>(Private{}, main);
    std::weak_ptr<RequestTask> weak = task;
    // The task owns this callback's holder, so a strong pointer here would form a cycle.
    task->cancellation_ = std::make_shared<TaskCancellation>([weak, main] {
        asio::post(main, [weak] {
            if (auto self = weak.lock(); self && !self->finished_) {
                self->signal_.emit(asio::cancellation_type::terminal);
            }
        });
    });
    // Captures nothing: the task and the body are parameters, which live in the coroutine frame,
    // whereas captures would die with the lambda.
    auto run = [](std::shared_ptr<RequestTask> self, Body work) -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        auto working = work(self->cancellation_);
        co_await std::move(working);
    };
    // co_spawn enters the coroutine at once when called on the main thread; the caller first has to record
    // the task (and attach it to its request control), so the spawn itself waits for a later turn.
    asio::post(main, [task, run, body = std::move(body)]() mutable {
        asio::co_spawn(task->main_, run(task, std::move(body)),
                       asio::bind_cancellation_slot(task->signal_.slot(),
                                                    [task](std::exception_ptr) { task->finish(); }));
    });
    return task;
}

void RequestTask::finish() {
    // Set before the wake-ups, so a later join returns without queueing.
    finished_ = true;
    auto joiners = std::move(joiners_);
    for (auto& resume : joiners) {
        resume();
    }
}

asio::awaitable<void> RequestTask::join() {
    if (finished_) {
        co_return;
    }
    // No other main-context handler runs between the finished_ test and this registration, so the
    // wake-up cannot be missed.
    auto enqueue = [this](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        joiners_.push_back([shared] {
            auto resumeOn = asio::get_associated_executor(*shared);
            asio::post(resumeOn, [shared] { (*shared)(); });
        });
    };
    auto joining =
        asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(enqueue), asio::use_awaitable);
    co_await std::move(joining);
}

}  // namespace vek
