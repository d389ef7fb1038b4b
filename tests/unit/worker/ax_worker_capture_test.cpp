/*
 * Drives a screenshot through its two halves on the worker's executor. The first checks permission
 * and window geometry and yields a CaptureTarget; the second takes that target with a canned
 * image, reads the window again and builds the JSON answer. Both report stage names through a
 * trace into one shared list, so order can be checked as well as results. The fault cases change
 * the fake desktop between the halves, so a target must be planned before it is finished.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "capture/capture_completion.h"
#include "capture/capture_target.h"
#include "capture/screenshot_trace.h"
#include "worker_test_support.h"

namespace vek::testing {
namespace {

class ScreenshotWorkerTest : public WorkerTest {
protected:
    ScreenshotTrace trace() {
        return ScreenshotTrace("r", std::chrono::steady_clock::now(), [this](const JSONValue& record) {
            std::lock_guard guard(lock);
            stages.push_back(*record.object()->at("stage").string());
        });
    }
    // The trace is a local passed by address, which works because onWorker hands back the outcome
    // before this function returns.
    DriverOutcome screenshot(const std::string& handle, std::uint32_t window = 7) {
        RequestParameters params = parametersFor(
            "screenshot", R"({"appHandle":")" + handle + R"(","windowId":)" + std::to_string(window) + "}");
        ScreenshotTrace traced = trace();
        return onWorker([&] { return worker->execute("screenshot", params, nullptr, nullptr, &traced); });
    }
    JSONValue finish(const CaptureTarget& target) {
        ScreenshotTrace traced = trace();
        return onWorker([&] { return worker->finishCapture(target, image, &traced); });
    }
    CaptureTarget plan(const std::string& handle) {
        DriverOutcome outcome = screenshot(handle);
        EXPECT_EQ(outcome.kind(), DriverOutcome::Kind::capture);
        return *outcome.captureTarget();
    }

    CapturedPNG image{{0x89, 'P', 'N', 'G', 0, 1, 2}, 300, 200};
    // Guards stages: the trace callback appends while work runs on the worker, and the test body
    // reads the list from its own thread.
    std::mutex lock;
    std::vector<std::string> stages;
};

// Accessibility is off from the start, so a capture outcome shows that planning does not need it.
// The window is read twice inside the geometry stage.
TEST_F(ScreenshotWorkerTest, PlansTheVerifiedWindowWithoutAccessibilityPermission) {
    desktop.accessibility.setTrusted(false);
    std::string handle = acquire();
    CaptureTarget target = plan(handle);
    EXPECT_EQ(target.appHandle, handle);
    EXPECT_EQ(target.process, identityOf(kPid));
    EXPECT_EQ(target.window.windowID, 7u);
    EXPECT_EQ(target.window.bounds, (WindowBounds{10, 20, 300, 200}));
    std::lock_guard guard(lock);
    EXPECT_EQ(stages,
              (std::vector<std::string>{"screen-permission.begin", "screen-permission.end",
                                        "geometry.before.begin", "window-info.begin", "window-info.end",
                                        "window-info.begin", "window-info.end", "geometry.before.end"}));
}

TEST_F(ScreenshotWorkerTest, WithoutScreenCaptureAccessFailsBeforeAnyWindowIsRead) {
    FakeCaptureScript denied;
    denied.accessAllowed = false;
    desktop.screenCapture.setCaptureScript(denied);
    std::string handle = acquire();
    NativeFailure failure = failureOf([&] { screenshot(handle); });
    EXPECT_EQ(failure, NativeFailure::screenRecordingPermission());
    std::lock_guard guard(lock);
    // The begin record has no matching end, because the denial leaves the stage by failing.
    EXPECT_EQ(stages, std::vector<std::string>{"screen-permission.begin"});
}

TEST_F(ScreenshotWorkerTest, FinishedCaptureIsBase64AndItsBoundsAllowCoordinateInput) {
    std::string handle = acquire();
    CaptureTarget target = plan(handle);
    // Drops the planning stages so that front() below is the first record made by finishCapture().
    stages.clear();
    JSONValue result = finish(target);
    const auto& members = *result.object();
    EXPECT_EQ(*members.at("mimeType").string(), "image/png");
    EXPECT_EQ(*members.at("coordinateSpace").string(), "window-points");
    EXPECT_EQ(members.at("pixelWidth"), JSONValue(300.0));
    EXPECT_EQ(members.at("pixelHeight"), JSONValue(200.0));
    EXPECT_EQ(members.at("windowId"), JSONValue(7.0));
    EXPECT_EQ(members.at("bounds"), (WindowBounds{10, 20, 300, 200}.json()));
    const std::string& data = *members.at("data").string();
    // Seven bytes make two groups of three and one left over: 89 50 4E gives iVBO, 47 00 01 gives
    // RwAB, and the lone 02 gives Ag plus two padding signs.
    EXPECT_EQ(data, "iVBORwABAg==");
    EXPECT_EQ(onWorker([&] { return worker->observedBounds(handle, 7); }), (WindowBounds{10, 20, 300, 200}));
    std::lock_guard guard(lock);
    EXPECT_EQ(stages.front(), "postflight.begin");
    EXPECT_EQ(std::vector<std::string>(stages.end() - 3, stages.end()),
              (std::vector<std::string>{"base64.begin", "base64.end", "postflight.end"}));
}

TEST_F(ScreenshotWorkerTest, FaultsAfterTheCaptureFailAndRecordNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // An empty message here means that only the code is compared.
        NativeFailure expected;
    } cases[] = {
        {"moved during capture", [this] { desktop.windowServer.moveWindow(7, 11, 20, 300, 200); },
         NativeFailure("WINDOW_CHANGED", "Window moved or resized during capture; observe again")},
        {"resized during capture", [this] { desktop.windowServer.moveWindow(7, 10, 20, 301, 200); },
         NativeFailure("WINDOW_CHANGED", "Window moved or resized during capture; observe again")},
        {"closed during capture", [this] { desktop.windowServer.removeWindow(7); },
         NativeFailure("WINDOW_UNAVAILABLE", "")},
        {"application exited", [this] { desktop.processes.exitProcess(kPid); },
         NativeFailure("APP_UNAVAILABLE", "")},
        {"connection cancelled", [this] { latch->cancel(); }, NativeFailure::helperCancelled()},
        {"screen locked", [this] { lockScreen(true); }, NativeFailure::sessionLocked()},
    };
    // Each pass first undoes what the previous case left behind, such as a moved or closed window,
    // an exited process or a locked screen. Without that, a later case could fail for an earlier
    // case's reason.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.processes.exitProcess(kPid);
        desktop.processes.addProcess(kPid, "Editor", "/usr/bin/editor");
        desktop.windowServer.addWindow(FakeWindowServer::window(7, kPid, "Seven", 10, 20, 300, 200));
        lockScreen(false);
        // The cancellation case leaves the old latch set, and the locked case after it must report
        // the lock, not a cancellation.
        latch = std::make_shared<CancellationLatch>();
        worker = makeWorker();
        std::string handle = acquire();
        CaptureTarget target = plan(handle);
        c.arrange();
        NativeFailure failure = failureOf([&] { finish(target); });
        EXPECT_EQ(failure.code(), c.expected.code());
        if (!c.expected.message().empty()) {
            EXPECT_EQ(failure.message(), c.expected.message());
        }
        // A failed finish must leave no bounds for window 7; the cancelled case is judged by its
        // code alone.
        if (c.expected.code() != "NATIVE_CANCELLED") {
            EXPECT_FALSE(onWorker([&] { return worker->observedBounds(handle, 7); }));
        }
    }
}

}  // namespace
}  // namespace vek::testing
