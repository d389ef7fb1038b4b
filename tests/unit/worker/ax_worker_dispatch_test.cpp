/*
 * Sends requests to the worker and pins the order in which it refuses them: cancellation first,
 * then the session lock, then the application handle, then the accessibility permission. Other
 * tests cover the thread the work runs on, the shape of the answers, and which stored snapshots
 * and window bounds a request throws away. They share the fixture's fake desktop and worker, so a
 * test often stores state, changes the desktop, sends a request that may fail, and then asks what
 * still resolves.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "execution/run_on.h"
#include "protocol/operation_table.h"
#include "protocol/task_cancellation.h"
#include "worker/ax_worker.h"
#include "worker_test_support.h"

namespace vek::testing {
namespace {

const NativeFailure kLocked("SESSION_LOCKED",
                            "macOS is locked; unlock it and read fresh state before resuming");
const NativeFailure kNoAccessibility("PERMISSION_DENIED",
                                     "Accessibility permission is required for the responsible host/helper");

// The extra text is pasted in before the closing brace, so it must bring its own leading comma:
// handle h with ,"windowId":7 gives {"appHandle":"h","windowId":7}. Nothing is escaped, so a
// handle containing a quote would break the JSON.
std::string handleParams(const std::string& handle, const std::string& more = "") {
    return R"({"appHandle":")" + handle + R"(")" + more + "}";
}

using AXWorkerDispatch = WorkerTest;

TEST_F(AXWorkerDispatch, RunsOnItsOwnSerialExecutor) {
    EXPECT_EQ(worker->executor().label(), "qor.vek.ax");
    EXPECT_FALSE(worker->executor().isCurrent());
    EXPECT_TRUE(onWorker([&] { return worker->executor().isCurrent(); }));
    // A second worker has an executor of its own, so work running there must not count as current
    // on the first one.
    auto other = makeWorker();
    EXPECT_NE(&other->executor(), &worker->executor());
    EXPECT_FALSE(on(*other, [&] { return worker->executor().isCurrent(); }));
}

TEST_F(AXWorkerDispatch, CalledFromTheMainContextItRunsOnTheWorkerAndAnswersBackThere) {
    asio::io_context main;
    RequestParameters params = parametersFor("getCapabilities");
    std::optional<JSONValue> answer;
    bool ranOnWorker = false;
    bool resumedOnMain = false;
    // The coroutine reaches its captures through this lambda object, so the lambda needs a name
    // and must live until main.run() has finished. A temporary would be destroyed while the
    // coroutine was still suspended.
    auto body = [&]() -> asio::awaitable<void> {
        DriverOutcome outcome = co_await runOn(worker->executor(), nullptr, [&] {
            ranOnWorker = worker->executor().isCurrent();
            return worker->execute("getCapabilities", params, nullptr, nullptr, nullptr);
        });
        // Both halves are needed: the code must have left the worker and must also be inside
        // main.run() on this thread.
        resumedOnMain = !worker->executor().isCurrent() && main.get_executor().running_in_this_thread();
        answer = *outcome.resultValue();
    };
    asio::co_spawn(main, body(), asio::detached);
    main.run();
    EXPECT_TRUE(ranOnWorker);
    EXPECT_TRUE(resumedOnMain);
    // A detached coroutine does not pass its exception on to run(), so a failure inside the body
    // shows up here as an empty answer. Stopping at this point also avoids reading an empty
    // optional.
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["platform"], JSONValue("linux"));
}

TEST_F(AXWorkerDispatch, CancellationComesBeforeEverything) {
    // A cancelled task, then a set latch: both fail before the closed check.
    auto task = std::make_shared<TaskCancellation>();
    task->cancel();
    RequestParameters params = parametersFor("getCapabilities");
    NativeFailure byTask = failureOf([&] {
        onWorker([&] {
            // The scope is opened inside the work itself, so the cancelled task is the current one
            // on the worker while execute() runs.
            TaskCancellation::Scope scope(task.get());
            return worker->execute("getCapabilities", params, nullptr, nullptr, nullptr);
        });
    });
    EXPECT_EQ(byTask, NativeFailure("NATIVE_CANCELLED", "Helper operation cancelled"));

    // Closing the worker before setting the latch makes both conditions hold at once, so the
    // cancellation reported below shows which of them is checked first.
    onWorker([&] { worker->shutdown(); });
    latch->cancel();
    EXPECT_EQ(executeFailure("getCapabilities"),
              NativeFailure("NATIVE_CANCELLED", "Helper operation cancelled"));
}

TEST_F(AXWorkerDispatch, CapabilitiesAndListAppsAnswerWhileLockedButStillApplyTheSessionRule) {
    std::string handle = acquire();
    std::string snapshot = storeSnapshot(handle, std::nullopt);
    lockScreen(true);
    JSONValue capabilities = result("getCapabilities");
    EXPECT_EQ(capabilities["sessionLocked"], JSONValue(true));
    EXPECT_FALSE(snapshotResolves(handle, snapshot));

    // The first snapshot is already gone, so a new one is stored while the screen is still locked.
    // Without it the check after listApps would pass whether or not listApps dropped anything.
    snapshot = storeSnapshot(handle, std::nullopt);
    EXPECT_EQ(result("listApps"), JSONValue(JSONValue::Array{}));
    EXPECT_FALSE(snapshotResolves(handle, snapshot));

    // An unknown lock state is reported as null, not as false, so a caller can tell it from an
    // unlocked session.
    lockScreen(std::nullopt);
    EXPECT_TRUE(result("getCapabilities")["sessionLocked"].isNull());
}

TEST_F(AXWorkerDispatch, EveryOtherOperationFailsWhileLocked) {
    std::string handle = acquire();
    lockScreen(true);
    // The launchApp entry also shows the order of checks: with the screen unlocked, a handle from
    // acquire() is refused there as STALE_APP, so getting the lock failure means that the session
    // is tested before the handle.
    const std::pair<const char*, std::string> requests[] = {
        {"getApp", R"({"selector":"Editor"})"},
        {"launchApp", handleParams(handle)},
        {"listWindows", handleParams(handle)},
        {"getState", handleParams(handle, R"(,"maxElements":10,"maxDepth":5)")},
        {"click", handleParams(handle, R"(,"windowId":7,"x":1,"y":2)")},
    };
    for (const auto& [method, params] : requests) {
        SCOPED_TRACE(method);
        EXPECT_EQ(executeFailure(method, params), kLocked);
    }
}

TEST_F(AXWorkerDispatch, CapabilitiesDescribeThisHelper) {
    // The two permissions are given opposite values so that an answer with them swapped would not
    // match.
    desktop.accessibility.setTrusted(false);
    FakeCaptureScript capture;
    capture.accessAllowed = true;
    desktop.screenCapture.setCaptureScript(capture);
    // This list comes from advertisedMethods(), so the object comparison follows any change to
    // that table. The literal count and wire text further down are what fail when a method is
    // added, removed or renamed.
    JSONValue::Array methods;
    for (std::string_view method : advertisedMethods()) {
        methods.emplace_back(method);
    }
    JSONValue expected = JSONValue::Object{
        {"platform", "linux"},
        {"permissions", JSONValue::Object{{"accessibility", false}, {"screenRecording", true}}},
        {"sessionLocked", false},
        {"methods", methods},
        {"coordinateSpace", "window-points"},
        {"browser", false},
    };
    EXPECT_EQ(result("getCapabilities"), expected);
    EXPECT_EQ(methods.size(), 19u);
    EXPECT_EQ(
        encodeWire(result("getCapabilities")["methods"]),
        R"(["activate","click","drag","findApps","getApp","getCapabilities","getState","hover","listApps",)"
        R"("listWindows","paste","performSecondaryAction","pressKey","screenshot","scroll","selectText",)"
        R"("setValue","show","typeText"])");
}

TEST_F(AXWorkerDispatch, ListAppsKeepsRegularNamedApplicationsInCatalogOrder) {
    ApplicationCatalogSnapshot catalog;
    auto app = [](std::int32_t pid, std::optional<std::string> name, std::optional<std::string> bundle,
                  bool regular) {
        ApplicationInfo info;
        info.pid = pid;
        info.name = std::move(name);
        info.bundleID = std::move(bundle);
        info.path = "/usr/share/applications/x.desktop";
        info.executablePath = "/usr/bin/x";
        info.regular = regular;
        return info;
    };
    // Terminal and Editor survive. Agent is dropped because it is not regular, and pid 20 because
    // it has no name. Editor has no bundle identifier, which does not exclude it; the key is
    // simply left out of its entry. Terminal stays ahead of Editor, so the result is not sorted by
    // name.
    catalog.applications = {app(30, "Terminal", "org.example.Terminal.desktop", true),
                            app(10, "Agent", std::nullopt, false), app(20, std::nullopt, std::nullopt, true),
                            app(40, "Editor", std::nullopt, true)};
    EXPECT_EQ(encodeWire(result("listApps", "{}", &catalog)),
              R"([{"bundleId":"org.example.Terminal.desktop","name":"Terminal","pid":30},)"
              R"({"name":"Editor","pid":40}])");
}

TEST_F(AXWorkerDispatch, HandleChecksComeAfterTheSessionGate) {
    EXPECT_EQ(executeFailure("listWindows", R"({"appHandle":7})"),
              NativeFailure("INVALID_ARGUMENT", "appHandle must be a string"));
    EXPECT_EQ(executeFailure("listWindows", handleParams("someone-else:app:1")),
              NativeFailure("STALE_APP", "Application handle expired; call getApp again"));
    // launchApp accepts a pending selection only, so even a live handle from acquire() is refused,
    // with a message of its own.
    EXPECT_EQ(executeFailure("launchApp", handleParams(acquire())),
              NativeFailure("STALE_APP", "Pending application selection expired; call getApp again"));
}

TEST_F(AXWorkerDispatch, WithoutAccessibilityOnlyScreenshotPassesThePermissionCheck) {
    std::string handle = acquire();
    // Without accessibility everything but screenshot stops at the permission check.
    desktop.accessibility.setTrusted(false);
    EXPECT_EQ(executeFailure("click", handleParams(handle, R"(,"windowId":7,"x":1,"y":2)")),
              kNoAccessibility);
    EXPECT_EQ(execute("screenshot", handleParams(handle, R"(,"windowId":7)")).kind(),
              DriverOutcome::Kind::capture);
    // findApps is answered before the worker; should it arrive here, it has no handle to act on.
    EXPECT_EQ(executeFailure("findApps", R"({"query":"x","maxAppMatches":1})"),
              NativeFailure("INVALID_ARGUMENT", "appHandle must be a string"));
}

TEST_F(AXWorkerDispatch, GetStateExpiresItsScopeBeforeItCanFail) {
    std::string handle = acquire();
    // One snapshot covers the whole application and the other two cover windows 7 and 9, which
    // also have recorded bounds. The first request names window 7 and may touch nothing else.
    auto [whole, seven, nine] = storeEveryScope(handle);
    // Fails later at the permission check, but the window 7 scope is already gone.
    desktop.accessibility.setTrusted(false);
    EXPECT_EQ(
        executeFailure("getState", handleParams(handle, R"(,"windowId":7,"maxElements":1,"maxDepth":1)")),
        kNoAccessibility);
    EXPECT_FALSE(snapshotResolves(handle, seven));
    EXPECT_TRUE(snapshotResolves(handle, whole));
    EXPECT_TRUE(snapshotResolves(handle, nine));
    EXPECT_FALSE(onWorker([&] { return worker->observedBounds(handle, 7); }).has_value());
    EXPECT_TRUE(onWorker([&] { return worker->observedBounds(handle, 9); }).has_value());

    // A whole-application getState drops every recorded bound of the handle, and only its own snapshot.
    EXPECT_EQ(executeFailure("getState", handleParams(handle, R"(,"maxElements":1,"maxDepth":1)")),
              kNoAccessibility);
    EXPECT_FALSE(snapshotResolves(handle, whole));
    EXPECT_TRUE(snapshotResolves(handle, nine));
    EXPECT_FALSE(onWorker([&] { return worker->observedBounds(handle, 9); }).has_value());
}

// The handle is looked up before anything is expired. An unknown handle therefore fails without
// costing another application, here pid 200, its stored snapshot.
TEST_F(AXWorkerDispatch, GetStateWithAStaleHandleExpiresNothing) {
    std::string handle = acquire();
    desktop.processes.addProcess(200, "Other", "/usr/bin/other");
    std::string other = acquire(200);
    std::string snapshot = storeSnapshot(other, std::nullopt);
    EXPECT_EQ(executeFailure("getState", handleParams("stale", R"(,"maxElements":1,"maxDepth":1)")).code(),
              "STALE_APP");
    EXPECT_TRUE(snapshotResolves(other, snapshot));
    (void)handle;
}

using AXWorkerListWindows = WorkerTest;

TEST_F(AXWorkerListWindows, ListsTheProcessWindowsFrontToBack) {
    desktop.processes.addProcess(200, "Other", "/usr/bin/other");
    desktop.windowServer.addWindow(FakeWindowServer::window(11, 200, "Foreign", 0, 0, 50, 50));
    // This window belongs to the listed process, so its layer is the only thing that keeps it out
    // of the result. Window 11 is left out for the other reason, its owner.
    RawWindowEntry dock = FakeWindowServer::window(12, kPid, "Dock", 0, 0, 50, 50);
    dock.layer = windowlayer::kDock;
    desktop.windowServer.addWindow(dock);
    // Window 7 sits on space 2 while space 1 is current. It must still be listed, with
    // onCurrentSpace false, even though isOnScreen stays true.
    desktop.windowServer.setWindowSpaces(7, std::vector<RawSpaceNumber>{2});
    desktop.windowServer.setCurrentSpace(FakeWindowServer::kDisplay, 1);
    std::string handle = acquire();
    JSONValue windows = result("listWindows", handleParams(handle));
    EXPECT_EQ(encodeWire(windows),
              R"([{"appName":"Editor","bounds":{"height":100,"width":200,"x":400,"y":20},"isOnScreen":true,)"
              R"("onCurrentSpace":true,"pid":100,"title":"Nine","windowId":9},)"
              R"({"appName":"Editor","bounds":{"height":200,"width":300,"x":10,"y":20},"isOnScreen":true,)"
              R"("onCurrentSpace":false,"pid":100,"title":"Seven","windowId":7}])");
}

// Listing doubles as cleanup: once window 7 is missing from the list, its snapshot and bounds go
// too. The whole-application snapshot and everything for window 9 stay.
TEST_F(AXWorkerListWindows, PrunesWhatBelongsToClosedWindows) {
    std::string handle = acquire();
    auto [whole, seven, nine] = storeEveryScope(handle);
    desktop.windowServer.removeWindow(7);
    JSONValue windows = result("listWindows", handleParams(handle));
    ASSERT_EQ(windows.array()->size(), 1u);
    EXPECT_FALSE(snapshotResolves(handle, seven));
    EXPECT_TRUE(snapshotResolves(handle, nine));
    EXPECT_TRUE(snapshotResolves(handle, whole));
    EXPECT_FALSE(onWorker([&] { return worker->observedBounds(handle, 7); }).has_value());
    EXPECT_TRUE(onWorker([&] { return worker->observedBounds(handle, 9); }).has_value());
}

TEST_F(AXWorkerListWindows, NeedsNoAccessibilityButALiveProcess) {
    std::string handle = acquire();
    desktop.accessibility.setTrusted(false);
    EXPECT_EQ(result("listWindows", handleParams(handle)).array()->size(), 2u);
    desktop.processes.exitProcess(kPid);
    EXPECT_EQ(executeFailure("listWindows", handleParams(handle)), NativeFailure::appUnavailable());
    // The same request now fails differently because the first failure, on finding the process
    // gone, also expired the handle. The order of these two checks therefore matters.
    EXPECT_EQ(executeFailure("listWindows", handleParams(handle)),
              NativeFailure("STALE_APP", "Application handle expired; call getApp again"));
}

}  // namespace
}  // namespace vek::testing
