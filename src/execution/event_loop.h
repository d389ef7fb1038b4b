#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <utility>

namespace vek {

// The main context: one io_context whose run() is the program's main thread (in tests, the thread a
// fixture dedicates to it). Coordinators, the scheduler, request tasks, the server's bookkeeping and every
// other "main thread" object live here; other threads reach them only by posting.
//
// Threads: run() on exactly one thread; executor(), post() and stop() from any thread.
// Owner: the entry point of a mode (or a test fixture); it outlives every object that posts to it. Stop it
// only once every coordinator has closed: a suspended request task keeps work on this context from
// elsewhere (a worker job, a writer job), and that work must not outlive the context.
class EventLoop {
public:
    EventLoop() : context_(1), guard_(asio::make_work_guard(context_)) {}
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    asio::any_io_executor executor() { return context_.get_executor(); }
    asio::io_context& context() { return context_; }

    // Runs handlers until stop(); an idle loop keeps waiting (the work guard) instead of returning,
    // because a listener with no client yet is not a finished program.
    void run() { context_.run(); }

    // Ends run() after the handler that is running now; handlers still queued are not run.
    void stop() { context_.stop(); }

    // True on the thread inside run(): used for assertions only.
    bool isCurrentThread() { return context_.get_executor().running_in_this_thread(); }

    // The hop to the main thread from any thread, in posting order.
    template <class F>
    void post(F&& function) {
        asio::post(context_, std::forward<F>(function));
    }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

}  // namespace vek
