/*
 * Provides the fixture and expected failures that the worker tests share. SetUp fills a fake
 * desktop and builds a worker on it; the helpers then acquire handles, store snapshots, run
 * requests or change the session, and TearDown closes the worker. Helpers that touch the worker
 * enter its executor themselves and hand back the finished result, so a test can chain them from
 * its own thread. The desktop is changed directly, without that step.
 */
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "failure_of.h"
#include "fake_desktop/fake_desktop.h"
#include "native_failure_printer.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/native_request.h"
#include "protocol/request_parameters.h"
#include "worker/ax_worker.h"
#include "worker_calls.h"

namespace vek::testing {

// A worker on the fake desktop with one running process (pid 100, windows 7 and 9) and helpers that run
// worker members on the worker's executor, where they belong.
class WorkerTest : public ::testing::Test {
protected:
    static constexpr std::int32_t kPid = 100;

    void SetUp() override {
        desktop.processes.addProcess(kPid, "Editor", "/usr/bin/editor");
        desktop.windowServer.addWindow(FakeWindowServer::window(7, kPid, "Seven", 10, 20, 300, 200));
        desktop.windowServer.addWindow(FakeWindowServer::window(9, kPid, "Nine", 400, 20, 200, 100));
        worker = makeWorker();
    }

    // Also runs after a test that has already shut the worker down, so shutdown has to accept a
    // second call.
    void TearDown() override {
        if (worker) {
            on(*worker, [&] { worker->shutdown(); });
        }
    }

    // Workers made here share the desktop and the cancellation latch but not their handles or
    // snapshots. The caller must shut down any extra one.
    std::shared_ptr<AXWorker> makeWorker() {
        return std::make_shared<AXWorker>(desktop.platform(), latch, 1.0f, 0.01);
    }

    template <class F>
    static auto on(AXWorker& target, F function) -> decltype(function()) {
        return testing::onWorker(target, std::move(function));
    }
    template <class F>
    auto onWorker(F function) -> decltype(function()) {
        return testing::onWorker(*worker, std::move(function));
    }

    // `parameters` is captured by reference, which works because onWorker returns the outcome
    // itself and so waits for the call to finish.
    DriverOutcome execute(const std::string& method, const std::string& params = "{}",
                          const ApplicationCatalogSnapshot* catalog = nullptr) {
        RequestParameters parameters = parametersFor(method, params);
        return onWorker([&] { return worker->execute(method, parameters, catalog, nullptr, nullptr); });
    }
    // A wrong kind of outcome is recorded as a test failure but does not stop the test; the caller
    // then gets a default JSONValue if there is no result.
    JSONValue result(const std::string& method, const std::string& params = "{}",
                     const ApplicationCatalogSnapshot* catalog = nullptr) {
        DriverOutcome outcome = execute(method, params, catalog);
        EXPECT_EQ(outcome.kind(), DriverOutcome::Kind::result);
        return outcome.resultValue() ? *outcome.resultValue() : JSONValue();
    }
    NativeFailure executeFailure(const std::string& method, const std::string& params = "{}") {
        return failureOf([&] { execute(method, params); });
    }

    ProcessIdentity identityOf(std::int32_t pid) {
        return onWorker([&] { return worker->nativePlatform().identity(pid); });
    }
    std::string acquire(std::int32_t pid = kPid) {
        ProcessIdentity identity = identityOf(pid);
        return onWorker([&] { return worker->acquire(identity); });
    }
    // A snapshot with one element at index 0, stored as getState would.
    std::string storeSnapshot(const std::string& handle, std::optional<std::uint32_t> windowID) {
        // The element belongs to kPid even when the handle is for another process; the tests of
        // resolution depend on the index and ids only.
        AXElement button = desktop.accessibility.addElement(kPid, std::nullopt, {});
        return onWorker([&] {
            // Takes one number from the counter that application handles use too, so each stored
            // snapshot moves the next handle's number on.
            std::string id = worker->identifier("snapshot");
            SnapshotScope scope{handle, windowID};
            worker->storeSnapshot(NativeSnapshot{id, scope, {{0, button}}});
            return id;
        });
    }
    // A snapshot of each scope of `handle` (the whole application, window 7, window 9) and the bounds
    // observed in both windows: what a getState or a window list may expire.
    struct Scopes {
        std::string whole;
        std::string seven;
        std::string nine;
    };
    Scopes storeEveryScope(const std::string& handle) {
        Scopes scopes{storeSnapshot(handle, std::nullopt), storeSnapshot(handle, 7),
                      storeSnapshot(handle, 9)};
        onWorker([&] {
            // Both bounds equal those SetUp gave the windows, so the observations agree with the
            // desktop until a test moves something.
            worker->recordObservedBounds(handle, 7, WindowBounds{10, 20, 300, 200});
            worker->recordObservedBounds(handle, 9, WindowBounds{400, 20, 200, 100});
        });
        return scopes;
    }
    // Turns any NativeFailure into false, so a test that cares about the reason has to call
    // snapshot through failureOf instead.
    bool snapshotResolves(const std::string& handle, const std::string& id) {
        return onWorker([&] {
            try {
                worker->snapshot(handle, id);
                return true;
            } catch (const NativeFailure&) {
                return false;
            }
        });
    }
    // nullopt stands for a session whose state cannot be known: the display is marked unreachable,
    // and the lock flag is then only a filler false.
    void lockScreen(std::optional<bool> locked) {
        SessionFacts facts;
        facts.displayReachable = locked.has_value();
        facts.loginManagerLocked = locked.value_or(false);
        facts.screenSaverActive = false;
        desktop.windowServer.setSessionFacts(facts);
    }

    // Declared before the worker so that it is destroyed after it, since the worker is built on
    // this desktop's platform.
    FakeDesktop desktop;
    std::shared_ptr<CancellationLatch> latch = std::make_shared<CancellationLatch>();
    std::shared_ptr<AXWorker> worker;
};

inline const NativeFailure kExpiredHandle("STALE_APP", "Application handle expired; call getApp again");
inline const NativeFailure kExpiredSnapshot("STALE_SNAPSHOT", "Snapshot expired; read fresh getAXState");

}  // namespace vek::testing
