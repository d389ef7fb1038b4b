#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "protocol/task_cancellation.h"

namespace vek {

// One request's task: a coroutine on the main context with a cancellation slot. cancel() (any thread)
// sets the task's TaskCancellation flag at once, for native work to notice, and posts the emission of the
// coroutine's cancellation signal to the main context, where it withdraws whatever cancellable wait the
// task is in (the scheduler's queue). The body runs with throw_if_cancelled off: a cancelled request
// still finishes its steps, so that it can release the slot and write its reply with the recorded reason.
//
// Threads: spawn(), join() and isFinished() on the main context; cancel(), isCancelled() and
// cancellation() on any thread.
// Owner: shared by the coordinator (its `operation`), the request's NativeRequestControl and the running
// coroutine itself.
class RequestTask : public std::enable_shared_from_this<RequestTask> {
public:
    using Body = std::function<asio::awaitable<void>(std::shared_ptr<const TaskCancellation>)>;

    // Starts `body` on `main` (it begins running after the current handler returns). An exception that
    // escapes the body ends the task; the body is expected to turn every failure into a reply instead.
    static std::shared_ptr<RequestTask> spawn(asio::any_io_executor main, Body body);

    void cancel() { cancellation_->cancel(); }
    bool isCancelled() const { return cancellation_->isCancelled(); }
    const std::shared_ptr<TaskCancellation>& cancellation() const { return cancellation_; }

    bool isFinished() const { return finished_; }
    // Completes once the body has returned (at once when it already has). Not cancellable.
    asio::awaitable<void> join();

    struct Private;
    RequestTask(Private, asio::any_io_executor main);

private:
    void finish();

    asio::any_io_executor main_;
    std::shared_ptr<TaskCancellation> cancellation_;
    // Main context only.
    asio::cancellation_signal signal_;
    bool finished_ = false;
    std::vector<std::function<void()>> joiners_;
};

}  // namespace vek
