// The operation entry: the common checks in their fixed order, then the operation. The order is part of
// the contract: what a request can learn (or change) before it fails depends on how far it got. Which
// checks an operation passes through is said by its row in the operation table.
#include <string_view>

#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/operation_table.h"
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
    const OperationRow* row = findOperation(method);
    if (row == nullptr) {
        throw NativeFailure::unsupported(method);
    }
    if (!row->answersWhileLocked) {
        NativePlatform::requireUnlocked(session);
    }
    OperationTarget target = row->answeredBeforeWorker ? OperationTarget::application : row->target;
    std::string handle;
    ProcessIdentity identity;
    if (target != OperationTarget::none) {
        handle = params.string("appHandle");
        if (target == OperationTarget::application) {
            identity = validateIdentity(handle);
        }
    }
    if (row->expiresItsSnapshot) {
        // A getState that gets this far expires what it would replace, even when it fails later: the
        // controlling program asked to look again, so the old view must not be acted on.
        std::optional<std::uint32_t> windowID = params.optionalWindowID();
        dropSnapshot(SnapshotScope{handle, windowID});
        dropObservedBounds(handle, windowID);
    }
    if (!row->skipsAccessibilityCheck && !platform_.accessibility.isProcessTrusted()) {
        throw NativeFailure::accessibilityPermission();
    }

    switch (row->operation) {
        case Operation::getCapabilities:
            return DriverOutcome::result(getCapabilities(session));
        case Operation::listApps:
            return DriverOutcome::result(listApps(catalog));
        case Operation::getApp:
            return getApp(params, catalog, installed);
        case Operation::launchApp:
            return launchApp(handle);
        case Operation::listWindows:
            return DriverOutcome::result(listWindows(handle, identity));
        case Operation::screenshot:
            return screenshot(handle, identity, params, trace);
        case Operation::getState:
            return DriverOutcome::result(getState(handle, identity, params));
        case Operation::paste:
            return paste(handle, params);
        case Operation::setValue:
            return DriverOutcome::result(setValue(handle, params));
        case Operation::selectText:
            return DriverOutcome::result(selectText(handle, params));
        case Operation::performSecondaryAction:
            return performSecondaryAction(handle, identity, params);
        case Operation::click:
            return DriverOutcome::result(click(handle, identity, params));
        case Operation::hover:
            return hover(handle, identity, params);
        case Operation::scroll:
            return DriverOutcome::result(scroll(handle, identity, params));
        case Operation::drag:
            return DriverOutcome::result(drag(handle, identity, params));
        case Operation::typeText:
            return DriverOutcome::result(typeText(identity, params, catalog));
        case Operation::pressKey:
            return DriverOutcome::result(pressKey(identity, params, catalog));
        case Operation::activate:
            return activate(handle, identity);
        case Operation::show:
            return DriverOutcome::result(show(handle, identity, params));
        case Operation::findApps:
            break;
    }
    throw NativeFailure::unsupported(method);
}

}  // namespace vek
