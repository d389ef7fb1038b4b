#pragma once

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>

namespace vek {

// A cancellable one-shot timer on the steady clock. `expired` runs once on a utility-pool thread when the
// time has passed, unless cancel() came first; after cancel() returns the callback never starts. The
// pending timer keeps the deadline alive, so a deadline that nobody holds still fires.
//
// Threads: start() and cancel() from any thread; the callback runs on the utility pool with no lock held
// and must itself be safe from any thread.
// Owner: shared by its creator and its own pending wait.
class NativeDeadline : public std::enable_shared_from_this<NativeDeadline> {
public:
    static std::shared_ptr<NativeDeadline> start(double seconds, std::function<void()> expired);

    // Idempotent. Also stops the underlying wait early so the callback's captures are released promptly.
    void cancel();
    bool isPending() const;

    struct Private;  // lets start() use make_shared with a private constructor
    NativeDeadline(Private, std::function<void()> expired);

private:
    void fire();

    mutable std::mutex lock_;
    bool pending_ = true;  // guarded by lock_
    std::function<void()> expired_;
    // Touched only on its strand (after start() has armed it).
    asio::steady_timer timer_;
};

}  // namespace vek
