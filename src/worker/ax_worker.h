#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accessibility/ax_access.h"
#include "accessibility/ax_hover.h"
#include "base/native_serial_executor.h"
#include "capture/native_platform.h"
#include "input/keyboard_input.h"
#include "input/pid_event_poster.h"
#include "input/window_pointer_input.h"
#include "platform/platform.h"
#include "protocol/json_value.h"
#include "protocol/process_identity.h"
#include "protocol/window_bounds.h"
#include "protocol/window_info.h"
#include "worker/application_discovery.h"
#include "worker/application_target.h"
#include "worker/driver_outcome.h"
#include "worker/foreground_plan.h"
#include "worker/identifier_mint.h"
#include "worker/native_snapshot.h"
#include "worker/operation_driver.h"

namespace vek {

class AXAccess;
class CancellationLatch;
class RequestParameters;
class ScreenshotTrace;
struct PastePlan;

// The per-connection owner of everything that outlives one request: the application handles the
// controlling program holds and what each stands for, the accessibility snapshots with their element
// maps, and the window bounds recorded when each window was last observed. Every native operation of the
// connection enters through execute(), which runs the common checks in a fixed order and dispatches.
//
// Identifiers never resolve anywhere but here: each worker mints them under its own random namespace.
// Nothing observed before a screen lock is trusted after it: the session rule drops every snapshot and
// recorded bound when the session is locked or cannot be verified.
//
// Invariants: a key of `snapshots_` equals the scope of its value; `snapshots_` and
// `observedWindowBounds_` only name handles in `targets_` (forget() removes them together).
//
// Threads: executor() from any thread; every other member only on executor() ("qor.vek.ax"), one call at a
// time, so the maps need no lock. The latch is the only object shared with other threads and has its own.
// Owner: the connection's coordinator (through OperationDriver), shared with the jobs that run on it.
class AXWorker final : public OperationDriver {
public:
    // Reads the bounds the accessibility tree reports for a window of a process; none when it reports
    // none. Kept as a seam until the accessibility layer is wired in: without it, the accessibility
    // comparison of window geometry is skipped, as it is when the tree gives no frame.
    using AccessibilityWindowBounds =
        std::function<std::optional<WindowBounds>(std::uint32_t windowID, const ProcessIdentity& owner)>;

    AXWorker(Platform platform, std::shared_ptr<CancellationLatch> cancellation, float axTimeout,
             double textEventInterval, IdentifierMint mint = IdentifierMint());
    ~AXWorker() override;
    AXWorker(const AXWorker&) = delete;
    AXWorker& operator=(const AXWorker&) = delete;

    // ---- OperationDriver ------------------------------------------------------------------------
    NativeSerialExecutor& executor() override { return executor_; }
    DriverOutcome execute(const std::string& method, const RequestParameters& params,
                          const ApplicationCatalogSnapshot* catalog, const InstalledApplication* installed,
                          ScreenshotTrace* trace) override;
    // Final: drops every handle, snapshot and recorded bound; execute() then fails with "NATIVE_CLOSED".
    void shutdown() override;

    // ---- Handles --------------------------------------------------------------------------------
    // namespace ":" kind ":" number; throws "NATIVE_ERROR" "Native identity space exhausted".
    std::string identifier(std::string_view kind);
    // The handle of a running process: the same process keeps its handle; a process that reuses the pid
    // of an earlier one gets a new handle and the earlier handle is forgotten.
    std::string acquire(const ProcessIdentity& identity);
    // Removes the handle with its snapshots and recorded bounds. Unknown handles are ignored.
    void forget(const std::string& handle);
    // The identity of a running handle whose process still runs; a handle whose process is gone or
    // replaced is forgotten for good and the verification failure is rethrown unchanged.
    ProcessIdentity validateIdentity(const std::string& handle);

    // Stores or replaces what a handle stands for (getApp's pending selection, a verified launch).
    void setTarget(const std::string& handle, ApplicationTarget target);
    const std::map<std::string, ApplicationTarget>& targets() const { return targets_; }

    // ---- Snapshots ------------------------------------------------------------------------------
    // The snapshot with this id taken for this handle; "STALE_SNAPSHOT" "Snapshot expired; read fresh
    // getAXState" otherwise (also for an id that belongs to another handle).
    const NativeSnapshot& snapshot(const std::string& handle, const std::string& snapshotID) const;
    // The element that "snapshotId" and "elementIndex" name.
    AXElement element(const std::string& handle, const RequestParameters& params) const;
    // When the request names a snapshot, it must still exist and, if it was limited to a window, be of
    // this window.
    void coordinateSnapshot(const std::string& handle, const RequestParameters& params,
                            std::uint32_t windowID) const;
    // Replaces the snapshot of the scope; `snapshot.scope` is the key.
    void storeSnapshot(NativeSnapshot snapshot);
    void dropSnapshot(const SnapshotScope& scope);
    std::size_t snapshotCount() const { return snapshots_.size(); }

    // ---- Windows --------------------------------------------------------------------------------
    // The window, read twice around the accessibility bounds and checked for movement between the reads
    // and against the accessibility frame (not read when the backend's window frames are the window
    // server's own, as on AT-SPI). The screenshot's check.
    WindowInfo coordinateWindow(const ProcessIdentity& identity, std::uint32_t windowID,
                                const ScreenshotTrace* trace);
    // As coordinateWindow, and the window's size must equal the one recorded when it was last observed.
    WindowInfo observedCoordinateWindow(const std::string& handle, const ProcessIdentity& identity,
                                        std::uint32_t windowID);
    void recordObservedBounds(const std::string& handle, std::uint32_t windowID, WindowBounds bounds);
    // Removes the recorded bounds of one window of a handle, or of all its windows.
    void dropObservedBounds(const std::string& handle, std::optional<std::uint32_t> windowID = {});
    std::optional<WindowBounds> observedBounds(const std::string& handle, std::uint32_t windowID) const;

    // ---- Application launch (ax_worker_applications.cpp) -------------------------------------------
    // The launchApp result once the coordinator has launched the plan's application as process `pid`:
    // checks the pending target in full again (the worker may have changed meanwhile), verifies the
    // launched process against the approved authorization and turns the pending handle into a running one.
    JSONValue finishLaunch(const ApplicationLaunch& launch, const LaunchedProcess& launched) override;

    // ---- Screenshot (ax_worker_capture.cpp) ------------------------------------------------------
    // The screenshot result once the coordinator has captured the target: the process, the session, the
    // permission and the window's bounds are checked again, the bounds recorded for coordinate input.
    JSONValue finishCapture(const CaptureTarget& target, const CapturedPNG& image,
                            const ScreenshotTrace* trace) override;
    // The getApp result for a pending handle: {appHandle, pid: null, name, authorization, bundleId?}.
    static JSONValue pendingApplication(const InstalledApplication& application, const std::string& handle,
                                        const JSONValue& authorization);

    // ---- Paste and element actions (ax_worker_actions.cpp) ------------------------------------------
    // The dispatch of a paste plan: finds the application's Paste command, runs `beforeDispatch` (the
    // clipboard's check, which hops to the main thread), checks cancellation, the handle and the session
    // again, and presses the command. Nothing is pressed when any step fails.
    void performPaste(const PastePlan& plan, const std::function<void()>& beforeDispatch) override;
    // {"dispatched": true, "verified": false}
    static JSONValue actionResult();
    // The name with a leading "AX" (or a custom action's label alone), white space removed, lower case.
    static std::string actionKey(std::string_view name);
    // The requested name when offered exactly, else the one offered name of the same key; throws
    // "NATIVE_ERROR" when none or several share it.
    static std::string resolveAction(const std::string& requested, const std::vector<std::string>& names);

    // ---- Session --------------------------------------------------------------------------------
    // The session state after the session rule: when locked or unknown, every snapshot and recorded
    // bound of the connection is dropped.
    std::optional<bool> observeSession();
    // observeSession() and then "SESSION_UNAVAILABLE" / "SESSION_LOCKED" unless unlocked.
    void requireSession();

    bool isClosed() const { return closed_; }
    const std::string& identifierNamespace() const { return mint_.identifierNamespace(); }
    const NativePlatform& nativePlatform() const { return native_; }
    const std::shared_ptr<CancellationLatch>& cancellation() const { return cancellation_; }
    float axTimeout() const { return axTimeout_; }
    double textEventInterval() const { return textEventInterval_; }

    // Replaces the accessibility frame reader (default: AXAccess::windowBounds), for tests of geometry.
    void setAccessibilityWindowBounds(AccessibilityWindowBounds reader) {
        accessibilityWindowBounds_ = std::move(reader);
    }

    // The connection's accessibility gateway, created on first use with its timeout and latch.
    AXAccess& ax();

    // ---- Foreground (ax_worker_foreground.cpp) ----------------------------------------------------
    ForegroundObservation foregroundObservation(const ForegroundPlan& plan) override;
    void raise(const ForegroundPlan& plan) override;

    // ---- Input (ax_worker_input.cpp) ---------------------------------------------------------------
    // actionResult plus hoverRoute ("accessibility" or "system-pointer") and systemPointerMoved.
    static JSONValue hoverResult(const std::string& route, bool pointerMoved);
    // Replaces the pauses between posted events (default: sleeping), for tests.
    void setInputPause(PIDEventPoster::Pause pause) { inputPause_ = std::move(pause); }

private:
    // The operations, by dispatch step.
    JSONValue getCapabilities(std::optional<bool> session);
    JSONValue listApps(const ApplicationCatalogSnapshot* catalog) const;
    JSONValue listWindows(const std::string& handle, const ProcessIdentity& identity);
    // The accessibility snapshot of an application or one of its windows (ax_worker_state.cpp).
    JSONValue getState(const std::string& handle, const ProcessIdentity& identity,
                       const RequestParameters& params);
    // Application selection and launch (ax_worker_applications.cpp).
    DriverOutcome getApp(const RequestParameters& params, const ApplicationCatalogSnapshot* catalog,
                         const InstalledApplication* installed);
    DriverOutcome launchApp(const std::string& handle);
    // Paste and element actions (ax_worker_actions.cpp).
    DriverOutcome paste(const std::string& handle, const RequestParameters& params);
    JSONValue setValue(const std::string& handle, const RequestParameters& params);
    JSONValue selectText(const std::string& handle, const RequestParameters& params);
    DriverOutcome performSecondaryAction(const std::string& handle, const ProcessIdentity& identity,
                                         const RequestParameters& params);
    // Pointer and keyboard actions (ax_worker_input.cpp).
    JSONValue click(const std::string& handle, const ProcessIdentity& identity,
                    const RequestParameters& params);
    DriverOutcome hover(const std::string& handle, const ProcessIdentity& identity,
                        const RequestParameters& params);
    JSONValue scroll(const std::string& handle, const ProcessIdentity& identity,
                     const RequestParameters& params);
    JSONValue drag(const std::string& handle, const ProcessIdentity& identity,
                   const RequestParameters& params);
    JSONValue typeText(const ProcessIdentity& identity, const RequestParameters& params,
                       const ApplicationCatalogSnapshot* catalog);
    JSONValue pressKey(const ProcessIdentity& identity, const RequestParameters& params,
                       const ApplicationCatalogSnapshot* catalog);
    // Foreground (ax_worker_foreground.cpp).
    JSONValue show(const std::string& handle, const ProcessIdentity& identity,
                   const RequestParameters& params);
    DriverOutcome activate(const std::string& handle, const ProcessIdentity& identity);
    // A click or hover target: the route and the window-local point, and the element when one was named.
    struct PointerTarget {
        WindowRoute route;
        WindowPoint point;
        std::optional<AXElement> element;
    };
    // The shared target resolution of click and hover; a click done through an accessibility action
    // answers none.
    std::optional<PointerTarget> pointerTarget(const std::string& handle, const ProcessIdentity& identity,
                                               const RequestParameters& params, bool clicking);
    // The connection's input objects, created on first use and kept for the worker's life.
    WindowPointerInput& pointer();
    KeyboardInput& keyboard();
    ProcessIdentity keyboardRecipient(const ProcessIdentity& identity,
                                      const ApplicationCatalogSnapshot* catalog);
    // The capture plan of a screenshot, after the permission and the window's geometry were checked.
    DriverOutcome screenshot(const std::string& handle, const ProcessIdentity& identity,
                             const RequestParameters& params, const ScreenshotTrace* trace);

    // The two window reads around the accessibility frame, shared by both coordinate checks; without
    // `compareAccessibilityFrame` only the two window reads.
    WindowInfo verifiedWindow(const ProcessIdentity& identity, std::uint32_t windowID,
                              const ScreenshotTrace* trace, bool compareAccessibilityFrame);
    std::optional<WindowBounds> accessibilityBounds(const ProcessIdentity& identity, std::uint32_t windowID);

    Platform platform_;
    NativePlatform native_;
    std::shared_ptr<CancellationLatch> cancellation_;
    float axTimeout_;
    double textEventInterval_;
    IdentifierMint mint_;
    std::map<std::string, ApplicationTarget> targets_;
    std::unordered_map<SnapshotScope, NativeSnapshot> snapshots_;
    std::map<std::string, std::map<std::uint32_t, WindowBounds>> observedWindowBounds_;
    AccessibilityWindowBounds accessibilityWindowBounds_;
    std::unique_ptr<AXAccess> access_;
    PIDEventPoster::Pause inputPause_;
    std::shared_ptr<const PIDEventPoster> poster_;
    std::unique_ptr<WindowPointerInput> pointer_;
    std::unique_ptr<KeyboardInput> keyboard_;
    std::map<std::string, AXHover> hovers_;  // per application handle
    bool closed_ = false;
    // Declared last so that it is destroyed first: its destructor lets queued jobs finish while the maps
    // they use still exist.
    NativeSerialExecutor executor_{"qor.vek.ax"};
};

}  // namespace vek
