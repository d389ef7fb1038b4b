// Application selection and launch of the worker: getApp, launchApp and finishLaunch.
#include <memory>
#include <vector>

#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/request_parameters.h"
#include "worker/application_authorization.h"
#include "worker/application_discovery.h"
#include "worker/ax_worker.h"

namespace vek {
namespace {

JSONValue withMembers(JSONValue base, JSONValue::Object extra) {
    JSONValue::Object object = base.object() ? *base.object() : JSONValue::Object{};
    for (auto& [key, value] : extra) {
        object.insert_or_assign(key, std::move(value));
    }
    return JSONValue(std::move(object));
}

}  // namespace

JSONValue AXWorker::pendingApplication(const InstalledApplication& application, const std::string& handle,
                                       const JSONValue& authorization) {
    JSONValue::Object object{
        {"appHandle", JSONValue(handle)},
        {"pid", JSONValue(nullptr)},
        {"name", JSONValue(application.name)},
        {"authorization", authorization},
    };
    if (application.bundleID) {
        object.emplace("bundleId", JSONValue(*application.bundleID));
    }
    return JSONValue(std::move(object));
}

DriverOutcome AXWorker::getApp(const RequestParameters& params, const ApplicationCatalogSnapshot* catalog,
                               const InstalledApplication* installed) {
    std::string selector = params.string("selector");
    std::vector<const ApplicationInfo*> running;
    if (catalog) {
        for (const auto& application : catalog->applications) {
            if (matchesRunningSelector(application, selector)) {
                running.push_back(&application);
            }
        }
    }
    ApplicationAuthorization authorizer(platform_.codeSigning, native_);
    if (running.size() == 1) {
        const ApplicationInfo& match = *running.front();
        ProcessIdentity identity = native_.identity(match.pid);
        JSONValue authorization =
            authorizer.describe(identity, match.name.value_or(""), match.executablePath);
        std::string handle = acquire(identity);
        return DriverOutcome::result(
            withMembers(match.json(), {{"appHandle", JSONValue(handle)}, {"authorization", authorization}}));
    }
    if (running.size() > 1) {
        throw NativeFailure::ambiguousRunningApp();
    }
    if (!installed) {
        throw NativeFailure::noMatchingApp();
    }
    JSONValue authorization = authorizer.describeInstalled(*installed);
    std::vector<std::string> same;
    for (const auto& [handle, target] : targets_) {
        const auto* pending = target.pendingSelection();
        if (pending && pending->application.path == installed->path) {
            same.push_back(handle);
        }
    }
    for (const auto& handle : same) {
        if (targets_.at(handle).pendingSelection()->authorization == authorization) {
            return DriverOutcome::result(pendingApplication(*installed, handle, authorization));
        }
    }
    // The bundle changed since those selections were approved: they must not be launched any more.
    for (const auto& handle : same) {
        forget(handle);
    }
    std::string handle = identifier("app");
    setTarget(handle, ApplicationTarget::pending(*installed, authorization));
    return DriverOutcome::result(pendingApplication(*installed, handle, authorization));
}

DriverOutcome AXWorker::launchApp(const std::string& handle) {
    auto found = targets_.find(handle);
    if (found == targets_.end() || !found->second.isPending()) {
        throw NativeFailure::selectionExpired();
    }
    // Copied: forget() below destroys the target.
    ApplicationTarget::Pending pending = *found->second.pendingSelection();
    ApplicationAuthorization authorizer(platform_.codeSigning, native_);
    JSONValue current = authorizer.describeInstalled(pending.application);
    if (current != pending.authorization) {
        forget(handle);
        throw NativeFailure::executableChangedBeforeLaunch();
    }
    return DriverOutcome::launch(std::make_shared<const ApplicationLaunch>(
        ApplicationLaunch{handle, pending.application, pending.authorization}));
}

JSONValue AXWorker::finishLaunch(const ApplicationLaunch& launch, const LaunchedProcess& launched) {
    cancellation_->check();
    ApplicationAuthorization authorizer(platform_.codeSigning, native_);
    // The worker's state may have changed while the main thread launched (a new selection, the session
    // rule, a shutdown): the plan is checked against the target as it is now, in full.
    auto found = targets_.find(launch.handle);
    const ApplicationTarget::Pending* pending =
        found == targets_.end() ? nullptr : found->second.pendingSelection();
    bool unchanged = pending && pending->application == launch.application &&
                     pending->authorization == launch.authorization &&
                     authorizer.describeInstalled(launch.application) == launch.authorization;
    if (!unchanged) {
        forget(launch.handle);
        throw NativeFailure::selectionChangedDuringLaunch();
    }
    auto mismatch = [&] {
        forget(launch.handle);
        return NativeFailure::launchIdentityMismatch();
    };
    std::int32_t pid = launched.pid;
    ProcessIdentity identity = native_.identity(pid);
    // Only what this launch started counts: the process it started, or one in the session it ran in.
    if (pid != launched.session && native_.sessionID(pid) != launched.session) {
        throw mismatch();
    }
    auto actual = native_.executablePath(pid);
    if (actual && resolvingSymlinks(*actual) != launch.application.executablePath) {
        // The approved program (a wrapper script) started another one. Packaged code vouches for what it
        // starts only from its own publisher, unmodified (LibreOffice's wrapper and the program it starts
        // are two packages of one source); unpackaged code was approved by its digest, and what it runs in
        // the launch's own session is taken as its doing.
        if (launch.authorization["persistable"] == JSONValue(true)) {
            auto approved = authorizer.signingTeam(launch.application.path);
            if (!approved || authorizer.signingTeam(pid) != approved) {
                throw mismatch();
            }
        }
        authorizer.describe(identity, launch.application.name, actual);
    } else {
        JSONValue described =
            authorizer.describe(identity, launch.application.name, launch.application.executablePath);
        if (launch.authorization["persistable"] == JSONValue(true) &&
            described["id"] != launch.authorization["id"]) {
            throw mismatch();
        }
    }
    setTarget(launch.handle, ApplicationTarget::running(identity));
    JSONValue::Object result{
        {"appHandle", JSONValue(launch.handle)},
        {"pid", JSONValue(pid)},
        {"name", JSONValue(launch.application.name)},
    };
    if (launch.application.bundleID) {
        result.emplace("bundleId", JSONValue(*launch.application.bundleID));
    }
    return JSONValue(std::move(result));
}

}  // namespace vek
