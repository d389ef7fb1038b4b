#include "base/native_serial_executor.h"

#include <pthread.h>

#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace vek {

struct NativeSerialExecutor::Queue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
};

namespace {
thread_local const void* currentQueue = nullptr;
}

NativeSerialExecutor::NativeSerialExecutor(std::string label)
    : label_(std::move(label)), queue_(std::make_shared<Queue>()) {
    thread_ = std::thread([queue = queue_, name = label_] {
        // Thread names are limited to 15 bytes; the tail of "qor.vek.socket-output" is cut, which is
        // still enough to tell the threads apart in a debugger.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        currentQueue = queue.get();
        std::unique_lock guard(queue->lock);
        for (;;) {
            queue->wake.wait(guard, [&] { return queue->stopping || !queue->jobs.empty(); });
            if (queue->jobs.empty()) {
                return;  // stopping and drained
            }
            auto job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
            guard.unlock();
            job();
            job = nullptr;  // captured state is released on this thread, before the next job
            guard.lock();
        }
    });
}

NativeSerialExecutor::~NativeSerialExecutor() {
    {
        std::lock_guard guard(queue_->lock);
        queue_->stopping = true;
    }
    queue_->wake.notify_one();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void NativeSerialExecutor::enqueue(std::function<void()> job) {
    // Once the job is queued it may run and release this executor's owner before this call returns, so
    // nothing of `this` is touched after the push: the queue is kept alive by a local reference.
    std::shared_ptr<Queue> queue = queue_;
    {
        std::lock_guard guard(queue->lock);
        if (queue->stopping) {
            return;
        }
        queue->jobs.push_back(std::move(job));
    }
    queue->wake.notify_one();
}

bool NativeSerialExecutor::isCurrent() const {
    return currentQueue == queue_.get();
}

void NativeSerialExecutor::checkIsolated() const {
    if (!isCurrent()) {
        assert(false && "not on the serial executor");
        std::abort();
    }
}

}  // namespace vek
