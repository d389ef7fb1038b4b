/*
 * Tests how WindowCapture hands one system capture at a time to its caller, including cancellation
 * and frames that arrive late. An event loop runs on its own thread; `startCapture` spawns a
 * request task there, and ScriptedStarter stands in for the system by keeping each completion
 * until the test thread delivers a result. A test waits until the starter has been asked, then
 * delivers or cancels, and reads the outcome from a future. The last test drives CaptureCompletion
 * directly, without the loop.
 */
#include "capture/window_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "execution/event_loop.h"
#include "execution/request_task.h"
#include "execution/run_on.h"
#include "protocol/cancellation_latch.h"
#include "protocol/task_cancellation.h"

namespace vek {
namespace {

using namespace std::chrono_literals;

// A starter that records each system capture and lets the test deliver its result later, from the test
// thread (the way a capture service completes on a thread of its own).
class ScriptedStarter {
public:
    // The returned function keeps a pointer to this object, so the object must outlive the
    // WindowCapture that holds it. The fixture ensures this by declaring `system` before
    // `capture`.
    WindowCapture::Starter starter() {
        return [this](CaptureRequest request, WindowCapture::Completion completion) {
            std::lock_guard guard(lock_);
            requests_.push_back(std::move(request));
            completions_.push_back(std::move(completion));
        };
    }
    std::size_t started() {
        std::lock_guard guard(lock_);
        return completions_.size();
    }
    // Returns a copy, since a reference into the vector could dangle once another request is
    // added. `at` throws for a capture that hasn't started, so tests wait on `started()` first.
    CaptureRequest request(std::size_t index) {
        std::lock_guard guard(lock_);
        return requests_.at(index);
    }
    void deliver(std::size_t index, CaptureResult result) {
        // The completion is copied out and called after the lock is released. It runs code of
        // WindowCapture, and if that came back into this starter while the lock was held, the
        // non-recursive mutex would deadlock.
        WindowCapture::Completion completion;
        {
            std::lock_guard guard(lock_);
            completion = completions_.at(index);
        }
        completion(std::move(result));
    }

private:
    std::mutex lock_;
    std::vector<CaptureRequest> requests_;
    std::vector<WindowCapture::Completion> completions_;
};

// The three bytes are no real PNG, as nothing here decodes them. The width serves as a tag that
// shows which delivery reached which caller.
CapturedPNG png(std::int64_t width) {
    return CapturedPNG{{1, 2, 3}, width, 10};
}

// One capture call in a request task on a running main loop; its answer is the image width or the
// failure.
struct Answer {
    std::optional<std::int64_t> width;
    std::optional<NativeFailure> failure;
};

class WindowCaptureTest : public ::testing::Test {
protected:
    WindowCaptureTest() : thread_([this] { loop.run(); }) {}
    ~WindowCaptureTest() override {
        // The loop has to stop before the join, which would otherwise wait forever, and both come
        // before the members that the loop's tasks use are destroyed.
        loop.stop();
        thread_.join();
    }

    struct Call {
        std::shared_ptr<RequestTask> task;
        // A shared future, because tests call `get()` several times on one answer and a plain
        // future allows it once.
        std::shared_future<Answer> answer;
        bool answered(std::chrono::milliseconds wait = 0ms) const {
            return answer.wait_for(wait) == std::future_status::ready;
        }
    };

    Call startCapture(std::optional<ScreenshotTrace> trace = {}, bool cancelFirst = false) {
        // The coroutine outlives this function, so it shares ownership of the promise and copies
        // the trace. What it uses by reference belongs to the fixture.
        auto promise = std::make_shared<std::promise<Answer>>();
        Call call;
        call.answer = promise->get_future().share();
        // Runs the spawn on the loop thread and blocks until the task is returned. The caller thus
        // has a task to cancel as soon as this function ends, though its body may not have run
        // yet.
        call.task = blockingCallOn(loop.executor(), [&, promise, trace, cancelFirst] {
            auto spawned = RequestTask::spawn(
                loop.executor(),
                [&, promise, trace](std::shared_ptr<const TaskCancellation> task) -> asio::awaitable<void> {
                    Answer answer;
                    try {
                        CaptureTarget target{"app", ProcessIdentity{42, 1, 2}, WindowInfo{}};
                        // The capture receives both ways to be cancelled: the fixture's latch and
                        // the cancellation state of this one task.
                        auto capturing = capture.capture(target, latch, trace, task);
                        CapturedPNG image = co_await std::move(capturing);
                        answer.width = image.width;
                    } catch (const NativeFailure& failure) {
                        answer.failure = failure;
                    }
                    promise->set_value(std::move(answer));
                });
            if (cancelFirst) {
                spawned->cancel();  // on the loop, before the task's body can run
            }
            return spawned;
        });
        return call;
    }

    EventLoop loop;
    ScriptedStarter system;
    WindowCapture capture{system.starter()};
    std::shared_ptr<CancellationLatch> latch = std::make_shared<CancellationLatch>();

private:
    // Declared last so that the loop, starter, capture and latch are complete before the thread
    // starts to run the loop.
    std::thread thread_;
};

// Polls once a millisecond for up to ten seconds. The last check after the deadline catches a
// condition that came true during the final sleep.
bool eventually(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

TEST_F(WindowCaptureTest, DeliveredImageAnswersTheCallerAndFreesTheSlot) {
    Call call = startCapture();
    // The starter is called later, from the task, so there is no completion to deliver until this
    // count reaches 1.
    ASSERT_TRUE(eventually([&] { return system.started() == 1; }));
    EXPECT_EQ(system.request(0).target.process.pid, 42);
    EXPECT_TRUE(capture.isBusy());
    system.deliver(0, png(7));
    ASSERT_TRUE(call.answered(10s));
    EXPECT_EQ(call.answer.get().width, 7);
    // The slot must already be free when the caller has its answer, so a caller may start its next
    // capture straight away.
    EXPECT_FALSE(capture.isBusy());
    EXPECT_NO_THROW(capture.requireAvailable());
}

TEST_F(WindowCaptureTest, FailureOfTheSystemCaptureReachesTheCallerUnchanged) {
    Call call = startCapture();
    ASSERT_TRUE(eventually([&] { return system.started() == 1; }));
    system.deliver(0, NativeFailure("WINDOW_CHANGED", "moved"));
    ASSERT_TRUE(call.answered(10s));
    ASSERT_TRUE(call.answer.get().failure);
    EXPECT_EQ(call.answer.get().failure->code(), "WINDOW_CHANGED");
    EXPECT_FALSE(capture.isBusy());
}

TEST_F(WindowCaptureTest, SecondCaptureWhileOneIsOutstandingIsBusyAtOnce) {
    Call first = startCapture();
    ASSERT_TRUE(eventually([&] { return system.started() == 1; }));
    Call second = startCapture();
    // Nothing has been delivered yet, so this answer can't come from the first capture ending: the
    // second call is refused instead of queued.
    ASSERT_TRUE(second.answered(10s));
    ASSERT_TRUE(second.answer.get().failure);
    EXPECT_EQ(*second.answer.get().failure, WindowCapture::busyFailure());
    EXPECT_EQ(second.answer.get().failure->message(),
              "A previous system capture is still pending; other native operations remain available");
    EXPECT_THROW(capture.requireAvailable(), NativeFailure);
    EXPECT_EQ(system.started(), 1u);
    // The refused call must not have disturbed the first one, which still gets its own image, of
    // width 1.
    system.deliver(0, png(1));
    ASSERT_TRUE(first.answered(10s));
    EXPECT_EQ(first.answer.get().width, 1);
}

TEST_F(WindowCaptureTest, CancelDuringCaptureAnswersAtOnceAndTheSlotStaysBusyUntilTheLateFrame) {
    // Held by shared pointers because copies of the trace, and with them the callback, travel into
    // the task and the capture.
    auto trace = std::make_shared<std::vector<std::string>>();
    auto traceLock = std::make_shared<std::mutex>();
    ScreenshotTrace traced("r1", std::chrono::steady_clock::now(),
                           [trace, traceLock](const JSONValue& record) {
                               std::lock_guard guard(*traceLock);
                               trace->push_back(*record.object()->at("stage").string());
                           });
    Call call = startCapture(traced);
    ASSERT_TRUE(eventually([&] { return system.started() == 1; }));
    call.task->cancel();
    ASSERT_TRUE(call.answered(10s));
    ASSERT_TRUE(call.answer.get().failure);
    EXPECT_EQ(call.answer.get().failure->code(), "NATIVE_CANCELLED");
    EXPECT_EQ(call.answer.get().failure->message(), "Capture cancelled; late frames are discarded");
    {
        std::lock_guard guard(*traceLock);
        // The scripted starter marks no stages, so this one record comes from the cancellation
        // itself.
        EXPECT_EQ(*trace, std::vector<std::string>{"capture.cancelled"});
    }
    // The system sequence sees the cancellation at its next check.
    EXPECT_TRUE(system.request(0).isCancelled());

    // Still outstanding: busy for everyone, without asking the system.
    Call meanwhile = startCapture();
    ASSERT_TRUE(meanwhile.answered(10s));
    EXPECT_EQ(meanwhile.answer.get().failure->code(), "CAPTURE_BUSY");
    EXPECT_EQ(system.started(), 1u);

    // The late frame is dropped and frees the slot.
    system.deliver(0, png(99));
    // `deliver` calls the completion on this thread, so the slot has to be free by the time it
    // returns; no waiting is needed.
    EXPECT_FALSE(capture.isBusy());
    Call next = startCapture();
    // The refused call never reached the starter, so this capture is its second and is delivered
    // at index 1.
    ASSERT_TRUE(eventually([&] { return system.started() == 2; }));
    system.deliver(1, png(5));
    ASSERT_TRUE(next.answered(10s));
    EXPECT_EQ(next.answer.get().width, 5);
}

TEST_F(WindowCaptureTest, CaptureCancelledBeforeItStartsNeverAsksTheSystemAndLeavesTheSlotFree) {
    struct Case {
        const char* name;
        bool cancelTask;
        bool cancelLatch;
    } cases[] = {{"task", true, false}, {"latch", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a latch that nobody has cancelled, so that the cause it names is the one
        // at work.
        latch = std::make_shared<CancellationLatch>();
        if (c.cancelLatch) {
            latch->cancel();
        }
        Call call = startCapture({}, c.cancelTask);
        ASSERT_TRUE(call.answered(10s));
        ASSERT_TRUE(call.answer.get().failure);
        EXPECT_EQ(call.answer.get().failure->message(), "Capture cancelled; late frames are discarded");
        // The starter's count is never reset, so zero here covers the earlier case as well.
        EXPECT_EQ(system.started(), 0u);
        EXPECT_FALSE(capture.isBusy());
    }
}

// Tries the orders in which a continuation, a result and a cancellation can meet. A result or
// cancellation that comes before `install` is kept and handed over at once; the first of the two
// decides the outcome and the later one is ignored.
TEST(CaptureCompletionTest, ExactlyOneResumptionWhicheverComesLast) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // "install", "finish", "cancel"
        std::string expected;            // what the continuation saw
    } cases[] = {
        {"install then finish", {"install", "finish", "cancel"}, "image"},
        {"finish then install", {"finish", "install", "cancel"}, "image"},
        {"cancel then late frame", {"install", "cancel", "finish"}, "cancelled"},
        {"cancel before install", {"cancel", "install", "finish"}, "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureCompletion completion;
        std::vector<std::string> seen;
        for (const std::string& step : c.steps) {
            if (step == "install") {
                completion.install([&](CaptureResult result) {
                    // Each call adds an entry, so a second resumption would leave two entries and
                    // fail the comparison below. Whatever is not an image counts as cancelled.
                    seen.push_back(std::holds_alternative<CapturedPNG>(result) ? "image" : "cancelled");
                });
            } else if (step == "finish") {
                completion.finish(png(3));
            } else {
                completion.cancel();
            }
        }
        EXPECT_EQ(seen, std::vector<std::string>{c.expected});
        // Every case includes a cancel step, so the flag is set even where the image had already
        // been delivered.
        EXPECT_TRUE(completion.isCancelled());
    }
}

}  // namespace
}  // namespace vek
