// The observation operations that need no accessibility: what the helper offers, the running
// applications, and the windows of one application.
#include <set>

#include "protocol/cancellation_latch.h"
#include "protocol/operation_table.h"
#include "worker/ax_worker.h"

namespace vek {

JSONValue AXWorker::getCapabilities(std::optional<bool> session) {
    JSONValue::Array methods;
    for (std::string_view method : advertisedMethods()) {
        methods.emplace_back(method);
    }
    JSONValue::Object permissions{
        {"accessibility", JSONValue(platform_.accessibility.isProcessTrusted())},
        {"screenRecording", JSONValue(platform_.screenCapture.accessAllowed())},
    };
    return JSONValue::Object{
        // Where the helper runs, for a client that must pick key names or paths: this backend is Linux.
        {"platform", JSONValue("linux")},
        {"permissions", JSONValue(std::move(permissions))},
        {"sessionLocked", session ? JSONValue(*session) : JSONValue()},
        {"methods", JSONValue(std::move(methods))},
        {"coordinateSpace", JSONValue("window-points")},
        {"browser", JSONValue(false)},
    };
}

JSONValue AXWorker::listApps(const ApplicationCatalogSnapshot* catalog) const {
    JSONValue::Array applications;
    if (catalog == nullptr) {
        return applications;
    }
    for (const ApplicationInfo& application : catalog->applications) {
        // Background agents and unnamed processes are not something an agent can select by name.
        if (application.regular && application.name) {
            applications.push_back(application.json());
        }
    }
    return applications;
}

JSONValue AXWorker::listWindows(const std::string& handle, const ProcessIdentity& identity) {
    std::vector<WindowInfo> windows;
    std::set<std::uint32_t> present;
    for (WindowInfo& window : native_.windows(false)) {
        if (window.pid == identity.pid) {
            present.insert(window.windowID);
            windows.push_back(std::move(window));
        }
    }
    // A snapshot or recorded bound of a window that is gone can only mislead a later action;
    // whole-application snapshots stay.
    std::erase_if(snapshots_, [&](const auto& entry) {
        const SnapshotScope& scope = entry.first;
        return scope.appHandle == handle && scope.windowID && !present.contains(*scope.windowID);
    });
    auto recorded = observedWindowBounds_.find(handle);
    if (recorded != observedWindowBounds_.end()) {
        std::erase_if(recorded->second, [&](const auto& entry) { return !present.contains(entry.first); });
    }
    JSONValue::Array result;
    result.reserve(windows.size());
    for (const WindowInfo& window : windows) {
        result.push_back(window.json());
    }
    return result;
}

}  // namespace vek
