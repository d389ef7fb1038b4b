#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace vek {

// The cancellation flag of one request task. Native work that runs on behalf of the task (on a worker's
// serial executor or anywhere else) sees it through current(), which CancellationLatch::check() consults,
// the way a task-local flag would be seen.
//
// Threads: cancel() and isCancelled() from any thread; the hook passed at construction runs on the thread
// that cancels first, exactly once, and must only post (RequestTask posts the coroutine's cancellation
// signal to the main context).
// Owner: shared by the task, its NativeRequestControl and every job running for it.
class TaskCancellation {
public:
    explicit TaskCancellation(std::function<void()> onCancel = {}) : onCancel_(std::move(onCancel)) {}
    TaskCancellation(const TaskCancellation&) = delete;
    TaskCancellation& operator=(const TaskCancellation&) = delete;

    // Idempotent; the hook runs on the first call only.
    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // The task the calling thread is working for right now, or nullptr.
    static const TaskCancellation* current();

    // Makes `task` current on this thread for the scope's life (nestable; restores the previous one).
    class Scope {
    public:
        explicit Scope(const TaskCancellation* task);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const TaskCancellation* previous_;
    };

private:
    std::atomic<bool> cancelled_{false};
    std::function<void()> onCancel_;
};

}  // namespace vek
