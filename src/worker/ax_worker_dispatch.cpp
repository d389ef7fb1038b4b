// The operation entry: the common checks in their fixed order, then the operation. The order is part of
// the contract: what a request can learn (or change) before it fails depends on how far it got.
#include <string_view>

#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/request_parameters.h"
#include "worker/ax_worker.h"

namespace vek {

DriverOutcome AXWorker::execute(const std::string& method, const RequestParameters& params,
                                const ApplicationCatalogSnapshot* catalog,
                                const InstalledApplication* installed, ScreenshotTrace* trace) {
    executor_.checkIsolated();
    cancellation_->check();
    if (closed_) {
        throw NativeFailure::helperClosing();
    }
    std::optional<bool> session = observeSession();
    if (method == "getCapabilities") {
        return DriverOutcome::result(getCapabilities(session));
    }
    if (method == "listApps") {
        return DriverOutcome::result(listApps(catalog));
    }
    NativePlatform::requireUnlocked(session);
    if (method == "getApp") {
        return getApp(params, catalog, installed);
    }
    std::string handle = params.string("appHandle");
    if (method == "launchApp") {
        return launchApp(handle);
    }
    ProcessIdentity identity = validateIdentity(handle);
    if (method == "listWindows") {
        return DriverOutcome::result(listWindows(handle, identity));
    }
    if (method == "getState") {
        // A getState that gets this far expires what it would replace, even when it fails later: the
        // controlling program asked to look again, so the old view must not be acted on.
        std::optional<std::uint32_t> windowID = params.optionalWindowID();
        dropSnapshot(SnapshotScope{handle, windowID});
        dropObservedBounds(handle, windowID);
    }
    if (method == "screenshot") {
        // Pixels need no accessibility permission.
        return screenshot(handle, identity, params, trace);
    }
    if (!platform_.accessibility.isProcessTrusted()) {
        throw NativeFailure::accessibilityPermission();
    }
    if (method == "getState") {
        return DriverOutcome::result(getState(handle, identity, params));
    }
    if (method == "paste") {
        return paste(handle, params);
    }
    if (method == "setValue") {
        return DriverOutcome::result(setValue(handle, params));
    }
    if (method == "selectText") {
        return DriverOutcome::result(selectText(handle, params));
    }
    if (method == "performSecondaryAction") {
        return performSecondaryAction(handle, identity, params);
    }
    if (method == "click") {
        return DriverOutcome::result(click(handle, identity, params));
    }
    if (method == "hover") {
        return hover(handle, identity, params);
    }
    if (method == "scroll") {
        return DriverOutcome::result(scroll(handle, identity, params));
    }
    if (method == "drag") {
        return DriverOutcome::result(drag(handle, identity, params));
    }
    if (method == "typeText") {
        return DriverOutcome::result(typeText(identity, params, catalog));
    }
    if (method == "pressKey") {
        return DriverOutcome::result(pressKey(identity, params, catalog));
    }
    if (method == "activate") {
        return activate(handle, identity);
    }
    if (method == "show") {
        return DriverOutcome::result(show(handle, identity, params));
    }
    throw NativeFailure::unsupported(method);
}

}  // namespace vek
