/*
 * Runs the pieces a request's concurrency is built from: a serial executor with its own thread,
 * the calls that hop between it and the main loop, the request coroutine with its cancellation and
 * join, and the deadline timer. In the coroutine tests a task spawned on the loop of MainThread
 * awaits a job on the executor, resumes on the loop and passes its outcome to the test thread
 * through a promise. Waiting on futures gives the tests their order; sleeps and timeouts only
 * widen a window or bound a wait.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/native_serial_executor.h"
#include "execution/event_loop.h"
#include "execution/native_deadline.h"
#include "execution/request_task.h"
#include "execution/run_on.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"

namespace vek {
namespace {

// A main context on a thread of its own, as the serve mode's main thread.
class MainThread {
public:
    // The new thread enters loop at once, so loop must stay declared before thread_: members are
    // initialised in declaration order.
    MainThread() : thread_([this] { loop.run(); }) {}
    ~MainThread() {
        // Stopping lets run() return so that the join can end. The join belongs in the destructor
        // body, because loop is destroyed after it and the thread must be gone by then.
        loop.stop();
        thread_.join();
    }
    EventLoop loop;

private:
    std::thread thread_;
};

TEST(NativeSerialExecutor, RunsJobsOneAtATimeInOrderOnItsOwnThread) {
    std::vector<int> order;
    std::promise<void> done;
    std::atomic<int> running{0};
    // This flag and order need no lock: jobs write them, and the test reads them after the
    // executor's destruction has drained the queue.
    bool overlapped = false;
    {
        NativeSerialExecutor executor("qor.vek.ax");
        for (int i = 0; i < 50; ++i) {
            executor.enqueue([&, i] {
                // fetch_add returns the count before this job: 0 when it runs alone, 1 if another
                // job has not yet reached its fetch_sub.
                overlapped |= running.fetch_add(1) != 0;
                executor.checkIsolated();
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
        EXPECT_FALSE(executor.isCurrent());
    }  // destruction drains the queue
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    EXPECT_FALSE(overlapped);
}

TEST(NativeSerialExecutor, OwnerReleasedByItsOwnJobDoesNotDeadlock) {
    auto executor = std::make_shared<NativeSerialExecutor>("qor.vek.ax");
    std::promise<void> released;
    // The capture below moves the shared pointer out of executor, so the call goes through a
    // pointer read beforehand. The job then holds the last reference, and its reset destroys the
    // executor on the executor's own thread.
    auto* raw = executor.get();
    raw->enqueue([owner = std::move(executor), &released]() mutable {
        owner.reset();
        released.set_value();
    });
    EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(RunOn, ResultAndFailureComeBackOnTheMainThreadWithTheTaskCurrent) {
    MainThread main;
    NativeSerialExecutor worker("qor.vek.ax");
    CancellationLatch latch;
    std::promise<std::string> outcome;
    auto task = RequestTask::spawn(
        main.loop.executor(), [&](std::shared_ptr<const TaskCancellation> self) -> asio::awaitable<void> {
            int value = co_await runOn(worker, self, [&] {
                worker.checkIsolated();
                // The request's cancellation is current on the worker's thread too, which is how a
                // check inside the job can find it without being handed it.
                EXPECT_EQ(TaskCancellation::current(), self.get());
                return 42;
            });
            EXPECT_TRUE(main.loop.isCurrentThread());
            try {
                co_await runOn(worker, self, [&] {
                    // Nothing is cancelled here, so the check passes and the throw below decides
                    // the outcome: 42 from the first job and "boom" give "42boom".
                    latch.check();
                    throw NativeFailure("X", "boom");
                });
            } catch (const NativeFailure& failure) {
                EXPECT_TRUE(main.loop.isCurrentThread());
                outcome.set_value(std::to_string(value) + failure.message());
            }
        });
    EXPECT_EQ(outcome.get_future().get(), "42boom");
}

TEST(RequestTask, CancelReachesWorkerChecksAndTheTaskStillFinishesItsSteps) {
    MainThread main;
    NativeSerialExecutor worker("qor.vek.ax");
    CancellationLatch latch;
    std::promise<void> started;
    std::promise<std::string> outcome;
    std::atomic<bool> release{false};
    auto task = RequestTask::spawn(
        main.loop.executor(), [&](std::shared_ptr<const TaskCancellation> self) -> asio::awaitable<void> {
            std::string message = "not cancelled";
            try {
                co_await runOn(worker, self, [&] {
                    started.set_value();
                    // Holding the job until release is set, which happens after cancel(),
                    // guarantees that the check below runs on a cancelled task.
                    while (!release) {
                        std::this_thread::yield();
                    }
                    // The latch itself is never cancelled, as the last expectation confirms; the
                    // check throws because the current task is.
                    latch.check();
                });
            } catch (const NativeFailure& failure) {
                message = failure.message();
            }
            // A further await after cancellation still runs: the reply must be written.
            co_await runOn(worker, self, [] {});
            outcome.set_value(message);
        });
    // Cancelling only after the job has begun tests a running step, not one still waiting in the
    // queue.
    started.get_future().wait();
    task->cancel();
    EXPECT_TRUE(task->isCancelled());
    release = true;
    EXPECT_EQ(outcome.get_future().get(), "Helper operation cancelled");
    EXPECT_FALSE(latch.isCancelled());
}

TEST(RequestTask, JoinWaitsForTheBodyToReturn) {
    MainThread main;
    NativeSerialExecutor worker("qor.vek.ax");
    std::atomic<bool> bodyDone{false};
    std::promise<bool> joined;
    asio::post(main.loop.executor(), [&] {
        auto task = RequestTask::spawn(
            main.loop.executor(), [&](std::shared_ptr<const TaskCancellation> self) -> asio::awaitable<void> {
                // The pause leaves time for the joiner to start waiting while the body is
                // unfinished.
                co_await runOn(worker, self,
                               [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
                bodyDone = true;
            });
        asio::co_spawn(
            main.loop.executor(),
            [&, task]() -> asio::awaitable<void> {
                co_await task->join();
                joined.set_value(bodyDone.load() && task->isFinished());
            },
            asio::detached);
    });
    EXPECT_TRUE(joined.get_future().get());
}

TEST(NativeDeadline, FiresOnceWhenNobodyHoldsIt) {
    std::promise<void> fired;
    std::atomic<int> count{0};
    NativeDeadline::start(0.01, [&] {
        // Only the first call may fulfil the promise, since a second set_value would throw; the
        // counter records a repeat instead.
        if (count.fetch_add(1) == 0) {
            fired.set_value();
        }
    });
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(count.load(), 1);
}

TEST(NativeDeadline, CancelledBeforeItFiresNeverCallsBack) {
    std::atomic<bool> called{false};
    auto deadline = NativeDeadline::start(0.05, [&] { called = true; });
    deadline->cancel();
    // Cancelling twice is allowed and changes nothing.
    deadline->cancel();
    EXPECT_FALSE(deadline->isPending());
    // A later deadline on the same pool fires after the cancelled one would have.
    std::promise<void> later;
    NativeDeadline::start(0.1, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_FALSE(called.load());
}

TEST(BlockingCallOn, RunsOnTheMainThreadAndReturnsItsValue) {
    MainThread main;
    NativeSerialExecutor worker("qor.vek.ax");
    std::promise<bool> result;
    worker.enqueue([&] {
        // The worker's thread waits here while the loop runs the lambda, then goes on with its
        // value.
        bool onMain = blockingCallOn(main.loop.executor(), [&] { return main.loop.isCurrentThread(); });
        result.set_value(onMain);
    });
    EXPECT_TRUE(result.get_future().get());
}

}  // namespace
}  // namespace vek
