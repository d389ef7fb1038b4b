#pragma once

#include <utility>
#include <variant>

#include "protocol/json_value.h"
#include "protocol/process_identity.h"
#include "worker/application_discovery.h"

namespace vek {

// What an application handle stands for: a running process (one run of it, pid plus start time), or an
// installed application that getApp selected while it was not running, together with the authorization
// taken at that moment. A pending target becomes a running one under the same handle when its launch is
// verified. A plain value.
class ApplicationTarget {
public:
    struct Pending {
        InstalledApplication application;
        JSONValue authorization;
    };

    static ApplicationTarget running(ProcessIdentity identity) { return ApplicationTarget(identity); }
    static ApplicationTarget pending(InstalledApplication application, JSONValue authorization) {
        return ApplicationTarget(Pending{std::move(application), std::move(authorization)});
    }

    bool isRunning() const { return std::holds_alternative<ProcessIdentity>(value_); }
    bool isPending() const { return std::holds_alternative<Pending>(value_); }
    // Each accessor answers nullptr for the other case.
    const ProcessIdentity* runningIdentity() const { return std::get_if<ProcessIdentity>(&value_); }
    const Pending* pendingSelection() const { return std::get_if<Pending>(&value_); }

private:
    explicit ApplicationTarget(ProcessIdentity identity) : value_(identity) {}
    explicit ApplicationTarget(Pending pending) : value_(std::move(pending)) {}

    std::variant<ProcessIdentity, Pending> value_;
};

}  // namespace vek
