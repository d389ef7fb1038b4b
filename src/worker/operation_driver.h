#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/native_serial_executor.h"
#include "protocol/json_value.h"
#include "protocol/native_failure.h"
#include "worker/driver_outcome.h"
#include "worker/foreground_plan.h"

namespace vek {

class NativeSerialExecutor;
class RequestParameters;
class CancellationLatch;
class ScreenshotTrace;
struct ApplicationCatalogSnapshot;
struct InstalledApplication;
struct ApplicationLaunch;
struct CaptureTarget;
struct CapturedPNG;
class TaskCancellation;
class WindowCapture;

// What the request coordinator needs from a connection's worker: the worker's serial executor, the
// operation entry and the shutdown. AXWorker implements it; tests script it.
//
// Threads: executor() from any thread; every other member only on executor() (the coordinator calls
// them through runOn). Owner: the connection's coordinator (shared_ptr; the server builds it).
class OperationDriver {
public:
    virtual ~OperationDriver() = default;

    virtual NativeSerialExecutor& executor() = 0;

    // The operation entry. `catalog` is null for methods that run without a catalog (an empty catalog);
    // `installed` is the installed application resolved for getApp, else null; `trace` is the screenshot
    // trace, else null. Throws NativeFailure.
    virtual DriverOutcome execute(const std::string& method, const RequestParameters& params,
                                  const ApplicationCatalogSnapshot* catalog,
                                  const InstalledApplication* installed, ScreenshotTrace* trace) = 0;

    // Drops every handle, snapshot and helper; later operations fail with "NATIVE_CLOSED".
    virtual void shutdown() = 0;

    // Completes a launch plan once the coordinator has launched its application; the answer is the
    // launchApp result. A driver that never plans launches refuses it.
    virtual JSONValue finishLaunch(const ApplicationLaunch& /*launch*/, const LaunchedProcess& /*launched*/) {
        throw NativeFailure::unsupported("launchApp");
    }

    // Dispatches a paste plan once the clipboard has published its item: `beforeDispatch` is the
    // clipboard's last check, which the driver runs right before it presses anything (the caller makes it
    // hop to the main thread). A driver that never plans pastes refuses it.
    virtual void performPaste(const PastePlan& /*plan*/, const std::function<void()>& /*beforeDispatch*/) {
        throw NativeFailure::unsupported("paste");
    }

    // The foreground sequence's steps around activation (activate, AXRaise). A driver that never plans
    // them refuses them.
    virtual ForegroundObservation foregroundObservation(const ForegroundPlan& /*plan*/) {
        throw NativeFailure::unsupported("activate");
    }
    virtual void raise(const ForegroundPlan& /*plan*/) { throw NativeFailure::unsupported("AXRaise"); }
    // Completes a capture plan once the coordinator has captured its window; the answer is the screenshot
    // result. A driver that never plans captures refuses it.
    virtual JSONValue finishCapture(const CaptureTarget& /*target*/, const CapturedPNG& /*image*/,
                                    const ScreenshotTrace* /*trace*/) {
        throw NativeFailure::unsupported("screenshot");
    }
};

// Process-wide services that execution uses around the worker. Any member may be empty while the service
// is not built: no catalog snapshot means an empty catalog, no search means findApps answers
// "UNSUPPORTED", no resolver means getApp runs without an installed application.
//
// Threads: the catalog, search, resolver and launch functions run on `applicationQueue` only (one at a
// time, as on one thread); activate and systemPointerHover on the requesting worker's executor;
// requireCaptureAvailable on the main context. Owner: the server, shared by all connections.
struct ExecutionServices {
    // The running applications with the frontmost process, for getApp, listApps, findApps, typeText and
    // pressKey.
    std::function<std::shared_ptr<const ApplicationCatalogSnapshot>()> catalogSnapshot;
    // The whole findApps answer, computed without the worker.
    std::function<JSONValue(const RequestParameters&, const ApplicationCatalogSnapshot*,
                            const CancellationLatch&)>
        findApps;
    // The installed application a getApp selector names, or null when it names none (or a running one).
    std::function<std::shared_ptr<const InstalledApplication>(
        const RequestParameters&, const ApplicationCatalogSnapshot*, const CancellationLatch&)>
        resolveInstalled;
    // Launches the installed application of a launch plan and waits, polling, until it has finished
    // launching; answers its process. Blocks; sees the request's cancellation through
    // TaskCancellation::current().
    std::function<LaunchedProcess(const InstalledApplication&, const CancellationLatch&)> launch;
    // Throws "CAPTURE_BUSY" while an abandoned capture is still outstanding; checked for screenshot
    // requests before they queue for the slot and again once they hold it.
    std::function<void()> requireCaptureAvailable;
    // Brings a running application to the front (unhides and activates it) and waits, within a bound,
    // for the window manager to do it. Blocks; the coordinator runs it on the worker's executor, which
    // the request holds anyway. Throws "APP_UNAVAILABLE" when the process is gone.
    std::function<void(const ProcessIdentity&)> activate;
    // Moves the system pointer for a hover the accessibility route could not serve; `check` fails once
    // the request is cancelled. Blocks like activate.
    std::function<void(const SystemPointerHover&, const std::function<void()>& check)> systemPointerHover;
    // The process's window capture, which carries out the worker's capture plans; none: screenshot
    // answers "UNSUPPORTED".
    std::shared_ptr<WindowCapture> capture;

    // Where the catalog, the searches and the launch run ("qor.vek.apps"): they wait on the file system,
    // the display and the buses, and the main loop must stay free for every connection's framing,
    // cancels and deadlines. Declared last, so it is joined first when the services go, while the
    // functions its jobs call still exist.
    std::unique_ptr<NativeSerialExecutor> applicationQueue =
        std::make_unique<NativeSerialExecutor>("qor.vek.apps");
};

}  // namespace vek
