#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vek {

// A serial queue backed by one dedicated thread: jobs run one at a time, to completion, in the order they
// were enqueued. A thread of its own (not a strand on a pool) because the work it carries blocks: the
// worker's accessibility calls ("qor.vek.ax") wait up to the messaging timeout, the connection's reader
// ("qor.vek.socket-input") blocks in read, and its writer ("qor.vek.socket-output") waits in poll for a
// slow peer. None of that may hold up the main thread or another connection.
//
// Threads: enqueue() from any thread; jobs run on the executor's thread only.
// Owner: the object whose work it serialises (worker, reader, writer). Destruction stops accepting jobs,
// lets every job already enqueued run to completion, and joins the thread; when the last owner lets go on
// the executor's own thread (a job that releases its owner), the thread is detached instead and finishes
// the queue by itself.
class NativeSerialExecutor {
public:
    explicit NativeSerialExecutor(std::string label);
    ~NativeSerialExecutor();
    NativeSerialExecutor(const NativeSerialExecutor&) = delete;
    NativeSerialExecutor& operator=(const NativeSerialExecutor&) = delete;

    // Jobs enqueued after destruction began are dropped; that cannot happen while the owner is alive.
    void enqueue(std::function<void()> job);

    // Whether the calling thread is this executor's thread.
    bool isCurrent() const;
    // Debug assertion that the caller runs on this executor; a violation is a programming error.
    void checkIsolated() const;

    const std::string& label() const { return label_; }

private:
    struct Queue;
    std::string label_;
    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

}  // namespace vek
