/*
 * Exercises an AXWorker against a fake desktop, from minting handles to refusing work after
 * shutdown. Tests acquire an application handle, attach snapshots and observed window bounds to
 * it, then change the process, window, session or worker and check what still resolves. Worker
 * members that use this state run on the worker's executor through the fixture's helpers. Failures
 * are compared as whole NativeFailure values in nearly every case, so code and message text both
 * count. The suite names are aliases of one fixture, which starts with pid 100 owning windows 7
 * and 9.
 */
#include "worker/ax_worker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "capture/screenshot_trace.h"
#include "worker_test_support.h"

namespace vek::testing {
namespace {

using AXWorkerHandles = WorkerTest;

// The first acquire in a fresh worker takes number 1, and storeSnapshot then mints number 2 from
// the same counter. Separate counters per kind would give ":snapshot:1" here.
TEST_F(AXWorkerHandles, HandleAndSnapshotIdsShareTheNamespaceAndCounter) {
    std::string handle = acquire();
    std::string snapshot = storeSnapshot(handle, std::nullopt);
    const std::string& ns = worker->identifierNamespace();
    EXPECT_EQ(handle, ns + ":app:1");
    EXPECT_EQ(snapshot, ns + ":snapshot:2");
}

// Acquiring is repeatable for an unchanged process: the second call returns the stored handle
// instead of minting another. A different pid gets a different one.
TEST_F(AXWorkerHandles, SameProcessKeepsItsHandle) {
    EXPECT_EQ(acquire(), acquire());
    desktop.processes.addProcess(200, "Other", "/usr/bin/other");
    EXPECT_NE(acquire(200), acquire());
}

// The new process has the same pid, name and path as the old one, so only the rest of its identity
// can tell them apart. Acquiring it drops the old handle together with its snapshot, which is why
// validating the old handle reports expiry at once, without the stale-process failure that the
// next test sees first.
TEST_F(AXWorkerHandles, ReusedPidGetsANewHandleAndTheOldOneIsForgotten) {
    std::string old = acquire();
    std::string snapshot = storeSnapshot(old, 7);
    desktop.processes.reusePid(kPid, "Editor", "/usr/bin/editor");
    std::string fresh = acquire();
    EXPECT_NE(fresh, old);
    EXPECT_FALSE(snapshotResolves(old, snapshot));
    EXPECT_EQ(failureOf([&] { onWorker([&] { worker->validateIdentity(old); }); }), kExpiredHandle);
    EXPECT_EQ(onWorker([&] { return worker->validateIdentity(fresh); }), identityOf(kPid));
}

// Here nothing is acquired after the process changes, so validateIdentity itself must discover the
// change. That first call names the cause and discards the handle with its snapshot and bounds;
// the second finds no handle and can only say it expired.
TEST_F(AXWorkerHandles, StaleProcessFailsWithTheVerificationFirstThenAsExpired) {
    // `change` alters the process behind an acquired handle, and `first` is what the first
    // validation after it must report.
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&)> change;
        NativeFailure first;
    };
    const Case cases[] = {
        {"exited", [](FakeDesktop& d) { d.processes.exitProcess(kPid); }, NativeFailure::appUnavailable()},
        {"pid reused", [](FakeDesktop& d) { d.processes.reusePid(kPid, "Editor", "/usr/bin/editor"); },
         NativeFailure::staleApp()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a running process back under the pid, since the "exited" case leaves none for the
        // next acquire.
        desktop.processes.reusePid(kPid, "Editor", "/usr/bin/editor");
        std::string handle = acquire();
        std::string snapshot = storeSnapshot(handle, std::nullopt);
        onWorker([&] { worker->recordObservedBounds(handle, 7, WindowBounds{10, 20, 300, 200}); });
        c.change(desktop);
        auto validate = [&] { onWorker([&] { worker->validateIdentity(handle); }); };
        // The order of these two calls matters: the specific failure is given once, and the call
        // that gives it also removes the handle.
        EXPECT_EQ(failureOf(validate), c.first);
        EXPECT_EQ(failureOf(validate), kExpiredHandle);
        EXPECT_FALSE(snapshotResolves(handle, snapshot));
        EXPECT_FALSE(onWorker([&] { return worker->observedBounds(handle, 7); }).has_value());
    }
}

// A handle validates only when its target is a running process. The pending one is present among
// the targets but stands for an installed application that has no process yet, so it fails just
// like a handle that was never issued.
TEST_F(AXWorkerHandles, UnknownAndPendingHandlesAreExpired) {
    InstalledApplication installed{"/usr/share/applications/editor.desktop", "/usr/bin/editor", "Editor", {}};
    std::string pending = onWorker([&] {
        std::string handle = worker->identifier("app");
        worker->setTarget(handle, ApplicationTarget::pending(installed, JSONValue::Object{}));
        return handle;
    });
    for (const std::string& handle : {pending, std::string("nonsense"), std::string()}) {
        EXPECT_EQ(failureOf([&] { onWorker([&] { worker->validateIdentity(handle); }); }), kExpiredHandle);
    }
}

// Ids carry the namespace of the worker that minted them, so two workers that both count from 1
// still give different handles for one process.
TEST_F(AXWorkerHandles, HandlesAndSnapshotsNeverResolveOnAnotherWorker) {
    std::string handle = acquire();
    std::string snapshot = storeSnapshot(handle, std::nullopt);
    auto other = makeWorker();
    // The other worker knows the same process under its own handle, which still differs.
    ProcessIdentity identity = identityOf(kPid);
    std::string otherHandle = on(*other, [&] { return other->acquire(identity); });
    EXPECT_NE(otherHandle, handle);
    // The foreign handle fails as expired although its process is still running and known to the
    // other worker.
    EXPECT_EQ(failureOf([&] { on(*other, [&] { other->validateIdentity(handle); }); }), kExpiredHandle);
    // Uses the other worker's own handle, so the failure can come only from the foreign snapshot
    // id.
    EXPECT_EQ(failureOf([&] { on(*other, [&] { other->snapshot(otherHandle, snapshot); }); }),
              kExpiredSnapshot);
    // TearDown shuts down only the fixture's worker, so this second one has to be closed here, on
    // its own executor.
    on(*other, [&] { other->shutdown(); });
}

// Two applications hold a snapshot and bounds each, so that forgetting one shows both what goes
// and what stays. Forgetting an unknown handle must neither throw nor remove anything: of two
// targets, one is left.
TEST_F(AXWorkerHandles, ForgetRemovesOnlyThatHandlesState) {
    desktop.processes.addProcess(200, "Other", "/usr/bin/other");
    std::string first = acquire();
    std::string second = acquire(200);
    std::string firstSnapshot = storeSnapshot(first, std::nullopt);
    std::string secondSnapshot = storeSnapshot(second, std::nullopt);
    onWorker([&] {
        worker->recordObservedBounds(first, 7, WindowBounds{1, 2, 3, 4});
        worker->recordObservedBounds(second, 8, WindowBounds{1, 2, 3, 4});
        worker->forget(first);
        worker->forget("unknown");
    });
    EXPECT_FALSE(snapshotResolves(first, firstSnapshot));
    EXPECT_TRUE(snapshotResolves(second, secondSnapshot));
    EXPECT_FALSE(onWorker([&] { return worker->observedBounds(first, 7); }).has_value());
    EXPECT_TRUE(onWorker([&] { return worker->observedBounds(second, 8); }).has_value());
    EXPECT_EQ(onWorker([&] { return worker->targets().size(); }), 1u);
}

using AXWorkerSnapshots = WorkerTest;

// A snapshot is found by its id and the handle it was stored under together. Both handles are live
// on the same worker, so a matching id alone is not enough.
TEST_F(AXWorkerSnapshots, SnapshotOfAnotherHandleNeverResolves) {
    desktop.processes.addProcess(200, "Other", "/usr/bin/other");
    std::string first = acquire();
    std::string second = acquire(200);
    std::string snapshot = storeSnapshot(first, std::nullopt);
    EXPECT_TRUE(snapshotResolves(first, snapshot));
    EXPECT_EQ(failureOf([&] { onWorker([&] { worker->snapshot(second, snapshot); }); }), kExpiredSnapshot);
}

// The scope is the handle plus an optional window. The second snapshot of window 7 evicts the
// first, while the whole-application snapshot has no window and so is a different scope. Three
// were stored and two remain.
TEST_F(AXWorkerSnapshots, NewSnapshotReplacesOnlyItsOwnScope) {
    std::string handle = acquire();
    std::string whole = storeSnapshot(handle, std::nullopt);
    std::string window = storeSnapshot(handle, 7);
    std::string replacement = storeSnapshot(handle, 7);
    EXPECT_TRUE(snapshotResolves(handle, whole));
    EXPECT_FALSE(snapshotResolves(handle, window));
    EXPECT_TRUE(snapshotResolves(handle, replacement));
    EXPECT_EQ(onWorker([&] { return worker->snapshotCount(); }), 2u);
}

// An element is looked up by snapshot id and index, and storeSnapshot puts exactly one element at
// index 0. Index 1 is therefore well formed but absent, while -1 is refused by the range check on
// the parameter and never counts as a missing element.
TEST_F(AXWorkerSnapshots, ElementResolution) {
    std::string handle = acquire();
    std::string snapshot = storeSnapshot(handle, std::nullopt);
    // Parsing the parameters happens inside the lambda too, so failureOf catches a failure from
    // either the parsing or the lookup.
    auto element = [&](const std::string& params) {
        RequestParameters parameters = parametersFor("setValue", params);
        return onWorker([&] { return worker->element(handle, parameters); });
    };
    EXPECT_TRUE(bool(element(R"({"snapshotId":")" + snapshot + R"(","elementIndex":0})")));

    struct Case {
        std::string params;
        NativeFailure failure;
    };
    const Case cases[] = {
        {R"({"snapshotId":")" + snapshot + R"(","elementIndex":1})",
         NativeFailure("INVALID_ARGUMENT", "elementIndex is absent from the selected snapshot")},
        {R"({"snapshotId":")" + snapshot + R"(","elementIndex":-1})",
         NativeFailure("INVALID_ARGUMENT", "elementIndex must be an integer in 0...9223372036854775807")},
        {R"({"snapshotId":"elsewhere","elementIndex":0})", kExpiredSnapshot},
        {R"({"elementIndex":0})", NativeFailure("INVALID_ARGUMENT", "snapshotId must be a string")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(failureOf([&] { element(c.params); }), c.failure);
    }
}

// The snapshot id is optional for coordinate input. When given, it must resolve, and if it was
// taken of one window, that window must be the target; a whole-application snapshot fits window 9
// as well.
TEST_F(AXWorkerSnapshots, CoordinateTargetMustMatchAWindowSnapshot) {
    std::string handle = acquire();
    std::string whole = storeSnapshot(handle, std::nullopt);
    std::string seven = storeSnapshot(handle, 7);
    auto check = [&](const std::string& params, std::uint32_t window) {
        RequestParameters parameters = parametersFor("click", params);
        onWorker([&] { worker->coordinateSnapshot(handle, parameters, window); });
    };
    // These three calls pass by not throwing. The first has no snapshot id, so there is nothing to
    // compare with window 9.
    check("{}", 9);
    check(R"({"snapshotId":")" + whole + R"("})", 9);
    check(R"({"snapshotId":")" + seven + R"("})", 7);
    EXPECT_EQ(failureOf([&] { check(R"({"snapshotId":")" + seven + R"("})", 9); }),
              NativeFailure("STALE_SNAPSHOT", "Snapshot belongs to another window"));
    EXPECT_EQ(failureOf([&] { check(R"({"snapshotId":"gone"})", 7); }), kExpiredSnapshot);
}

using AXWorkerSession = WorkerTest;

// Both a locked session and one whose state cannot be read (nullopt) must discard snapshots and
// bounds. Observing an unlocked session first shows that observation alone discards nothing.
TEST_F(AXWorkerSession, LockOrUnknownSessionClearsEverythingObservedForGood) {
    for (std::optional<bool> state : {std::optional<bool>(true), std::optional<bool>()}) {
        lockScreen(false);
        std::string handle = acquire();
        std::string snapshot = storeSnapshot(handle, 7);
        onWorker([&] { worker->recordObservedBounds(handle, 7, WindowBounds{10, 20, 300, 200}); });
        EXPECT_EQ(onWorker([&] { return worker->observeSession(); }), std::optional<bool>(false));
        EXPECT_TRUE(snapshotResolves(handle, snapshot));

        lockScreen(state);
        EXPECT_EQ(onWorker([&] { return worker->observeSession(); }), state);
        // Unlocks before looking, so the checks show that the data is gone and does not come back
        // with the session.
        lockScreen(false);
        EXPECT_FALSE(snapshotResolves(handle, snapshot));
        EXPECT_FALSE(onWorker([&] { return worker->observedBounds(handle, 7); }).has_value());
        // Handles survive: the process is the same, only what was seen of it is not trusted.
        EXPECT_NO_THROW(onWorker([&] { worker->validateIdentity(handle); }));
    }
}

// requireSession throws where observeSession returns a state, and it tells a known lock from a
// session that cannot be verified.
TEST_F(AXWorkerSession, GateFailsWithTheSessionMessages) {
    lockScreen(true);
    EXPECT_EQ(
        failureOf([&] { onWorker([&] { worker->requireSession(); }); }),
        NativeFailure("SESSION_LOCKED", "macOS is locked; unlock it and read fresh state before resuming"));
    lockScreen(std::nullopt);
    EXPECT_EQ(failureOf([&] { onWorker([&] { worker->requireSession(); }); }),
              NativeFailure("SESSION_UNAVAILABLE", "No unlocked console session could be verified"));
}

using AXWorkerWindows = WorkerTest;

// coordinateWindow reads the window server, then the accessibility frame, then the window server
// again, and brackets each read with begin and end marks in the trace.
TEST_F(AXWorkerWindows, CoordinateWindowMarksTheTraceAroundBothReads) {
    std::vector<std::string> stages;
    std::mutex stagesLock;
    ScreenshotTrace trace("r1", std::chrono::steady_clock::now(), [&](const JSONValue& record) {
        std::lock_guard guard(stagesLock);
        stages.push_back(*record["stage"].string());
    });
    // Makes the accessibility frame a source of its own; otherwise coordinateWindow skips that
    // read and no "ax-geometry" stage appears.
    desktop.accessibility.setWindowFramesFromWindowServer(false);
    // Differs from the window server by 0.4 in x and 0.5 in width, which is accepted. The result
    // still carries the window server's 10 and 300, not these values.
    worker->setAccessibilityWindowBounds([](std::uint32_t, const ProcessIdentity&) {
        return WindowBounds{10.4, 20, 299.5, 200};
    });
    ProcessIdentity identity = identityOf(kPid);
    WindowInfo window = onWorker([&] { return worker->coordinateWindow(identity, 7, &trace); });
    EXPECT_EQ(window.bounds, (WindowBounds{10, 20, 300, 200}));
    EXPECT_EQ(stages, (std::vector<std::string>{"window-info.begin", "window-info.end", "ax-geometry.begin",
                                                "ax-geometry.end", "window-info.begin", "window-info.end"}));

    // Without accessibility the frame is not read at all.
    stages.clear();
    // With accessibility untrusted the middle read drops out, but the two window-server reads
    // remain, so a window moving between them can still be noticed.
    desktop.accessibility.setTrusted(false);
    onWorker([&] { worker->coordinateWindow(identity, 7, &trace); });
    EXPECT_EQ(stages, (std::vector<std::string>{"window-info.begin", "window-info.end", "window-info.begin",
                                                "window-info.end"}));
}

TEST_F(AXWorkerWindows, AFrameTakenFromTheWindowServerIsNotReadForTheCapture) {
    // A backend whose window frames are the window server's (AT-SPI): the frame cannot disagree, so the
    // capture's check reads only the window server. A reader that would disagree, or fail, is never asked.
    std::atomic<int> reads = 0;
    worker->setAccessibilityWindowBounds(
        [&](std::uint32_t, const ProcessIdentity&) -> std::optional<WindowBounds> {
            ++reads;
            throw NativeFailure("NATIVE_ERROR", "read");
        });
    std::vector<std::string> stages;
    std::mutex stagesLock;
    ScreenshotTrace trace("r1", std::chrono::steady_clock::now(), [&](const JSONValue& record) {
        std::lock_guard guard(stagesLock);
        stages.push_back(*record["stage"].string());
    });
    // The backend setting stays at the fake's default here, unlike in the tests around this one
    // that switch it off.
    ProcessIdentity identity = identityOf(kPid);
    EXPECT_EQ(onWorker([&] { return worker->coordinateWindow(identity, 7, &trace); }).bounds,
              (WindowBounds{10, 20, 300, 200}));
    EXPECT_EQ(stages, (std::vector<std::string>{"window-info.begin", "window-info.end", "window-info.begin",
                                                "window-info.end"}));
    EXPECT_EQ(reads, 0);
    // The window server's two reads are still compared.
    EXPECT_EQ(failureOf([&] { onWorker([&] { worker->coordinateWindow(identity, 5, nullptr); }); }).code(),
              "WINDOW_UNAVAILABLE");
}

// The cases follow the order of the checks: the window must exist, belong to the identity, agree
// with its accessibility frame, and stay put until the second window-server read. A reader that
// returns nullopt supplies no frame, so the comparison with it cannot be what fails.
TEST_F(AXWorkerWindows, CoordinateWindowFailures) {
    desktop.processes.addProcess(200, "Other", "/usr/bin/other");
    // Window 11 exists but belongs to pid 200, while the identity passed below is that of pid 100.
    desktop.windowServer.addWindow(FakeWindowServer::window(11, 200, "Foreign", 0, 0, 50, 50));
    ProcessIdentity identity = identityOf(kPid);
    struct Case {
        const char* name;
        std::uint32_t window;
        std::function<std::optional<WindowBounds>()> accessibility;
        NativeFailure failure;
    };
    const Case cases[] = {
        {"gone", 5, [] { return std::nullopt; },
         NativeFailure("WINDOW_UNAVAILABLE", "Window closed or is unavailable; refresh getWindows")},
        {"foreign", 11, [] { return std::nullopt; },
         NativeFailure("WINDOW_UNAVAILABLE", "Window belongs to another application")},
        {"disagrees", 7,
         [] {
             // Two points off the window server's x of 10, whereas the trace test above passes
             // with differences of up to 0.5.
             return WindowBounds{12, 20, 300, 200};
         },
         NativeFailure(
             "WINDOW_CHANGED",
             "Window display and accessibility bounds disagree. Read fresh state; if unchanged, use AX "
             "actions or explicitly restore the window before capture or coordinate input")},
        // The window moves while the accessibility frame is read, between the two window-server reads.
        {"moved", 7,
         [this] {
             // The first window-server read saw x = 10 and the second sees 11. Nothing moves the
             // window back, so this case stays last; earlier, it would shift the bounds that
             // "disagrees" compares with.
             desktop.windowServer.moveWindow(7, 11, 20, 300, 200);
             return std::nullopt;
         },
         NativeFailure("WINDOW_CHANGED",
                       "Window moved or resized while checking geometry; read fresh state")},
    };
    desktop.accessibility.setWindowFramesFromWindowServer(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        worker->setAccessibilityWindowBounds(
            [&](std::uint32_t, const ProcessIdentity&) { return c.accessibility(); });
        EXPECT_EQ(
            failureOf([&] { onWorker([&] { worker->coordinateWindow(identity, c.window, nullptr); }); }),
            c.failure);
    }
}

// Coordinate input needs bounds recorded earlier for the same handle and window. Only the size is
// held against them, and the window returned carries its current position.
TEST_F(AXWorkerWindows, CoordinateInputNeedsTheObservedSize) {
    std::string handle = acquire();
    ProcessIdentity identity = identityOf(kPid);
    auto check = [&] {
        return onWorker([&] { return worker->observedCoordinateWindow(handle, identity, 7); });
    };
    EXPECT_EQ(failureOf(check),
              NativeFailure(
                  "STALE_SNAPSHOT",
                  "Window has no observation; read getAXState or take a screenshot before coordinate input"));

    onWorker([&] { worker->recordObservedBounds(handle, 7, WindowBounds{10, 20, 300, 200}); });
    EXPECT_EQ(check().windowID, 7u);
    // Moved but the same size: still the window that was seen.
    desktop.windowServer.moveWindow(7, 50, 60, 300, 200);
    EXPECT_EQ(check().bounds, (WindowBounds{50, 60, 300, 200}));
    // Keeps the position and takes one point off the height, so the size alone causes the failure.
    desktop.windowServer.moveWindow(7, 50, 60, 300, 199);
    EXPECT_EQ(
        failureOf(check),
        NativeFailure("WINDOW_CHANGED",
                      "Window size changed since observation; read getAXState or take a screenshot before "
                      "coordinate input"));
}

using AXWorkerShutdown = WorkerTest;

// Shutdown drops the state but the executor still runs calls, so each must be refused by the
// worker itself. TearDown shuts the worker down a second time, which must therefore be harmless.
TEST_F(AXWorkerShutdown, ClosedWorkerRefusesEverything) {
    std::string handle = acquire();
    std::string snapshot = storeSnapshot(handle, std::nullopt);
    onWorker([&] { worker->shutdown(); });
    EXPECT_TRUE(worker->isClosed());
    EXPECT_FALSE(snapshotResolves(handle, snapshot));
    // Same code as an expired handle but a different message, because after closing, calling
    // getApp again would not help.
    EXPECT_EQ(failureOf([&] { onWorker([&] { worker->validateIdentity(handle); }); }),
              NativeFailure("STALE_APP", "Helper is closing; acquire fresh application handles"));
    // The parameters are well formed and the handle was really issued, so closing is the only
    // reason left to fail. Requests report NATIVE_CLOSED, not the STALE_APP of a direct
    // validation.
    const std::pair<const char*, std::string> requests[] = {
        {"getCapabilities", "{}"},
        {"listApps", "{}"},
        {"getApp", R"({"selector":"Editor"})"},
        {"listWindows", R"({"appHandle":")" + handle + R"("})"},
        {"getState", R"({"appHandle":")" + handle + R"(","maxElements":10,"maxDepth":5})"},
    };
    for (const auto& [method, params] : requests) {
        SCOPED_TRACE(method);
        EXPECT_EQ(executeFailure(method, params), NativeFailure("NATIVE_CLOSED", "Helper is closing"));
    }
}

}  // namespace
}  // namespace vek::testing
