/*
 * Exercises how a NativeRequestControl passes a cancel on to its attached task and then checks on
 * the request at two later times. A finished operation whose reply is stuck leads to the
 * blocked-reply callback after the grace; one still running leads to the unresponsive callback
 * after the grace plus the AX timeout. The mark calls made beforehand decide which applies, and
 * completion silences both. The callbacks just count, and the tests read the counters after
 * sleeping or polling.
 */
#include "execution/native_request_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocol/task_cancellation.h"

namespace vek {
namespace {

using namespace std::chrono_literals;

// The counters are atomic because they rise while the test thread merely polls. The returned
// functions hold this, so each test declares its Calls before the control.
struct Calls {
    std::atomic<int> unresponsive{0};
    std::atomic<int> blockedReply{0};
    std::function<void()> onUnresponsive() {
        return [this] { unresponsive.fetch_add(1); };
    }
    std::function<void()> onBlockedReply() {
        return [this] { blockedReply.fetch_add(1); };
    }
};

void cancel(NativeRequestControl& control, Calls& calls, NativeFailure reason, double grace = 0.05,
            double axTimeout = 0.05) {
    control.cancel(std::move(reason), grace, axTimeout, calls.onUnresponsive(), calls.onBlockedReply());
}

TEST(NativeRequestControl, FirstReasonWinsAndACompletedControlIgnoresCancels) {
    Calls calls;
    auto control = std::make_shared<NativeRequestControl>();
    auto task = std::make_shared<TaskCancellation>();
    control->attach(task);
    cancel(*control, calls, NativeFailure::operationCancelled());
    // This later reason must be ignored: reason() still gives the first one.
    cancel(*control, calls, NativeFailure::deadlineExceeded());
    EXPECT_EQ(control->reason(), NativeFailure::operationCancelled());
    EXPECT_TRUE(task->isCancelled());
    control->markCompleted();

    auto completed = std::make_shared<NativeRequestControl>();
    completed->markCompleted();
    cancel(*completed, calls, NativeFailure::deadlineExceeded());
    EXPECT_FALSE(completed->reason());
    // Both delays default to 0.05 s, so the later check would be due at 100 ms; 200 ms is enough
    // to catch a stray call.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.blockedReply.load(), 0);
    EXPECT_EQ(calls.unresponsive.load(), 0);
}

TEST(NativeRequestControl, AttachingToAControlWithAReasonCancelsTheTaskAtOnce) {
    Calls calls;
    auto control = std::make_shared<NativeRequestControl>();
    // Ten-second delays keep the timers out of the way, so attach alone has to cancel the task.
    cancel(*control, calls, NativeFailure::deadlineExceeded(), 10, 10);
    auto task = std::make_shared<TaskCancellation>();
    control->attach(task);
    EXPECT_TRUE(task->isCancelled());
    control->markCompleted();
}

TEST(NativeRequestControl, FinishedOperationWithABlockedReplyIsClosedAfterTheGrace) {
    Calls calls;
    auto control = std::make_shared<NativeRequestControl>();
    control->markStarted();
    control->markDone();
    cancel(*control, calls, NativeFailure::operationCancelled());
    auto until = std::chrono::steady_clock::now() + 5s;
    while (calls.blockedReply.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    // Repeated calls are accepted here, unlike the unresponsive report, which must come exactly
    // once.
    EXPECT_GE(calls.blockedReply.load(), 1);
    EXPECT_EQ(calls.unresponsive.load(), 0);
    control->markCompleted();
}

TEST(NativeRequestControl, RunningOperationIsUnresponsiveOnlyAfterGracePlusAXTimeoutAndOnce) {
    Calls calls;
    auto control = std::make_shared<NativeRequestControl>();
    control->markStarted();
    auto started = std::chrono::steady_clock::now();
    cancel(*control, calls, NativeFailure::operationCancelled(), 0.05, 0.1);
    while (calls.unresponsive.load() == 0 && std::chrono::steady_clock::now() - started < 5s) {
        std::this_thread::sleep_for(1ms);
    }
    // 0.05 + 0.1 s is 150 ms, measured from before the cancel; a report after the grace alone
    // could show about 50 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.unresponsive.load(), 1);
    EXPECT_EQ(calls.blockedReply.load(), 0);  // the grace check leaves a running operation alone
    control->markCompleted();
}

TEST(NativeRequestControl, CompletionBeforeTheTimersSilencesThem) {
    Calls calls;
    auto control = std::make_shared<NativeRequestControl>();
    cancel(*control, calls, NativeFailure::clientDisconnected());
    control->markCompleted();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.blockedReply.load(), 0);
    EXPECT_EQ(calls.unresponsive.load(), 0);
}

}  // namespace
}  // namespace vek
