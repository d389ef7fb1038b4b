/*
 * Runs a RequestScheduler on a real event loop thread and checks who gets the slot, in what order,
 * and how waiting requests fail. submit() spawns a task on the loop whose operation records its
 * name and then blocks on a worker until release() opens its gate, so the test thread decides when
 * the slot frees up. The result comes back through a promise per request, which outcome() waits
 * for. Before going on, the tests poll until a request has started or is queued, because a task
 * may still be on its way when submit() returns.
 */
#include "execution/request_scheduler.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "execution/event_loop.h"
#include "execution/request_task.h"
#include "execution/run_on.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"

namespace vek {
namespace {

// Requests of three "connections" competing for the slot; each operation waits for its own release.
class SchedulerRun {
public:
    SchedulerRun() : thread_([this] { loop.run(); }) {}
    ~SchedulerRun() {
        // The gates still listed here were not released. Opening them lets an operation that is
        // blocked on the worker end, so the waits below can return.
        for (auto& gate : gates) {
            gate.second.set_value();
        }
        // Let every task finish before the loop goes.
        for (auto& outcome : outcomes) {
            outcome.second.wait();
        }
        // The thread ends only when run() returns, so the loop has to be stopped before the join.
        loop.stop();
        thread_.join();
    }

    // Starts a task that performs an operation named `name`; its outcome is "ran" or the failure message.
    std::shared_ptr<RequestTask> submit(const std::string& name, const CancellationLatch& latch) {
        // The promise moves into gates for release() to fulfil, while copies of the shared future
        // travel through the nested lambdas.
        auto released = std::make_shared<std::promise<void>>();
        std::shared_future<void> gate = released->get_future().share();
        gates.emplace_back(name, std::move(*released));
        auto outcome = std::make_shared<std::promise<std::string>>();
        outcomes.emplace_back(name, outcome->get_future().share());
        // The latch is captured by reference, so the caller's object must stay alive until the
        // task is done with it.
        return blockingCallOn(loop.executor(), [&, name, gate, outcome] {
            return RequestTask::spawn(
                loop.executor(),
                [&, name, gate,
                 outcome](std::shared_ptr<const TaskCancellation> task) -> asio::awaitable<void> {
                    std::string result;
                    try {
                        RequestScheduler::Operation operation = [&, name,
                                                                 gate]() -> asio::awaitable<JSONValue> {
                            {
                                // The test thread reads this list in startedOrder() while
                                // operations append to it.
                                std::lock_guard guard(lock);
                                started.push_back(name);
                            }
                            // Waiting for the gate blocks a thread, so it happens on the worker;
                            // the loop stays free to queue other requests and answer waiting().
                            auto waiting = runOn(worker, nullptr, [gate] { gate.wait(); });
                            co_await std::move(waiting);
                            co_return JSONValue(name);
                        };
                        auto performing = scheduler.perform(latch, *task, std::move(operation));
                        // Comparing the returned value with the name shows that perform gave this
                        // caller the result of its own operation.
                        result = *(co_await std::move(performing)).string() == name ? "ran" : "wrong value";
                    } catch (const NativeFailure& failure) {
                        result = failure.message();
                    }
                    outcome->set_value(result);
                });
        });
    }
    // Erasing the opened gate keeps the destructor from setting the same promise twice, which
    // would throw. A name without a gate is ignored.
    void release(const std::string& name) {
        for (auto it = gates.begin(); it != gates.end(); ++it) {
            if (it->first == name) {
                it->second.set_value();
                gates.erase(it);
                return;
            }
        }
    }
    std::string outcome(const std::string& name) {
        for (auto& [key, value] : outcomes) {
            if (key == name) {
                // Blocks until the task ends; a shared future can be read again later.
                return value.get();
            }
        }
        return "unknown";
    }
    bool finished(const std::string& name) {
        for (auto& [key, value] : outcomes) {
            if (key == name) {
                return value.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
            }
        }
        return false;
    }
    std::size_t waiting() {
        // The count is read on the loop's executor, where the requests themselves were spawned.
        return blockingCallOn(loop.executor(), [this] { return scheduler.waitingCount(); });
    }
    void waitUntilWaiting(std::size_t count) {
        while (waiting() != count) {
            std::this_thread::yield();
        }
    }
    std::vector<std::string> startedOrder() {
        std::lock_guard guard(lock);
        return started;
    }

    EventLoop loop;
    RequestScheduler scheduler;
    NativeSerialExecutor worker{"qor.vek.ax"};
    std::mutex lock;
    std::vector<std::string> started;
    std::vector<std::pair<std::string, std::promise<void>>> gates;
    std::vector<std::pair<std::string, std::shared_future<std::string>>> outcomes;

private:
    // Declared last, so the loop and the state used by the tasks exist before the thread starts.
    std::thread thread_;
};

TEST(RequestScheduler, ThreeRequestsTakeTheSlotInTheOrderTheyAsked) {
    SchedulerRun run;
    CancellationLatch latch;
    run.submit("first", latch);
    while (run.startedOrder().empty()) {
        std::this_thread::yield();
    }
    run.submit("second", latch);
    // The running operation is not counted: with "first" in the slot, "second" makes 1 and "third"
    // makes 2.
    run.waitUntilWaiting(1);
    run.submit("third", latch);
    run.waitUntilWaiting(2);
    EXPECT_EQ(run.startedOrder(), std::vector<std::string>{"first"});
    run.release("first");
    EXPECT_EQ(run.outcome("first"), "ran");
    run.release("second");
    EXPECT_EQ(run.outcome("second"), "ran");
    run.release("third");
    EXPECT_EQ(run.outcome("third"), "ran");
    EXPECT_EQ(run.startedOrder(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(RequestScheduler, WithdrawnWaiterFailsAtOnceAndOthersKeepOrder) {
    SchedulerRun run;
    CancellationLatch latch;
    run.submit("first", latch);
    while (run.startedOrder().empty()) {
        std::this_thread::yield();
    }
    auto second = run.submit("second", latch);
    run.waitUntilWaiting(1);
    run.submit("third", latch);
    run.waitUntilWaiting(2);
    second->cancel();
    // This returns while "first" still holds the slot, so the withdrawn waiter did not have to
    // wait for its turn.
    EXPECT_EQ(run.outcome("second"), "Queued operation cancelled");
    EXPECT_FALSE(run.finished("first"));
    EXPECT_EQ(run.waiting(), 1u);
    run.release("first");
    run.release("third");
    EXPECT_EQ(run.outcome("third"), "ran");
    EXPECT_EQ(run.startedOrder(), (std::vector<std::string>{"first", "third"}));
}

TEST(RequestScheduler, SetLatchOrCancelledTaskFailsBeforeQueueing) {
    SchedulerRun run;
    CancellationLatch closed;
    // Set before perform is called, so the request neither starts its operation nor stays in the
    // queue.
    closed.cancel();
    run.submit("latched", closed);
    EXPECT_EQ(run.outcome("latched"), "Queued operation cancelled");
    EXPECT_TRUE(run.startedOrder().empty());
    EXPECT_EQ(run.waiting(), 0u);
}

TEST(RequestScheduler, LatchSetWhileWaitingFailsRightAfterTakingTheSlot) {
    SchedulerRun run;
    CancellationLatch first;
    CancellationLatch second;
    run.submit("first", first);
    while (run.startedOrder().empty()) {
        std::this_thread::yield();
    }
    run.submit("second", second);
    run.waitUntilWaiting(1);
    second.cancel();
    run.release("first");
    // The message differs from the "Queued operation cancelled" of a withdrawn waiter: this
    // request was refused only once its turn came.
    EXPECT_EQ(run.outcome("second"), "Helper operation cancelled");
    // The slot was handed on and given back: a later request runs at once.
    CancellationLatch third;
    run.submit("third", third);
    // The gate may open before the operation waits on it; that wait then returns at once.
    run.release("third");
    EXPECT_EQ(run.outcome("third"), "ran");
}

}  // namespace
}  // namespace vek
