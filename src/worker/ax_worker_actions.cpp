// Operations that change an application without pointer coordinates: paste through its own Paste
// command, setValue, selectText and named accessibility actions.
#include <algorithm>
#include <cctype>
#include <limits>

#include "accessibility/ax_access.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/request_parameters.h"
#include "worker/ax_worker.h"
#include "worker/foreground_plan.h"
#include "worker/paste_plan.h"

namespace vek {

// Shared by the actions that send something and do not read the effect back, so verified stays
// false even when every call succeeded. A caller that needs proof has to look at the application
// again.
JSONValue AXWorker::actionResult() {
    return JSONValue(JSONValue::Object{{"dispatched", JSONValue(true)}, {"verified", JSONValue(false)}});
}

// Only collects the request into a plan; neither the clipboard nor the application is touched
// here. performPaste later takes the plan and presses the command.
DriverOutcome AXWorker::paste(const std::string& handle, const RequestParameters& params) {
    auto plan = std::make_shared<PastePlan>();
    plan->handle = handle;
    plan->text = params.string("text");
    plan->format = params.optionalString("format").value_or("text");
    plan->maxBytes = params.integer("maxClipboardBytes", 1024, std::numeric_limits<std::int64_t>::max());
    // Dividing by 1000.0 turns milliseconds into fractional seconds: 1500 becomes 1.5, where an
    // integer division would give 1.
    plan->readTimeout = static_cast<double>(params.integer("pasteReadTimeoutMs", 1, 2147483647)) / 1000.0;
    plan->maxElements = params.integer("maxElements", 1, 10000);
    plan->maxDepth = params.integer("maxDepth", 1, 100);
    return DriverOutcome::paste(std::move(plan));
}

// The search for the Paste command comes before beforeDispatch, so that walking the menu does not
// lie between the clipboard's last check and the press. Keep only quick checks after that
// callback.
void AXWorker::performPaste(const PastePlan& plan, const std::function<void()>& beforeDispatch) {
    executor_.checkIsolated();
    cancellation_->check();
    if (closed_) {
        throw NativeFailure::helperClosing();
    }
    ProcessIdentity identity = validateIdentity(plan.handle);
    AXElement command = ax().pasteCommand(identity.pid, plan.maxElements, plan.maxDepth);
    // The clipboard's last check that its item is still published, on the main thread.
    beforeDispatch();
    // The process may have quit, or the screen locked, while this worker waited.
    cancellation_->check();
    // The returned identity is dropped: the call is made for its failure, which must come before
    // the press.
    validateIdentity(plan.handle);
    requireSession();
    ax().perform(command, axname::kPress);
}

JSONValue AXWorker::setValue(const std::string& handle, const RequestParameters& params) {
    AXElement target = element(handle, params);
    std::string value = params.string("value");
    ax().setValue(target, value);
    return actionResult();
}

JSONValue AXWorker::selectText(const std::string& handle, const RequestParameters& params) {
    AXElement target = element(handle, params);
    std::string text = params.string("text");
    // Prefix and suffix stay optional, so that an absent one can be told from an empty string;
    // only the selection type gets a default.
    auto prefix = params.optionalString("prefix");
    auto suffix = params.optionalString("suffix");
    std::string mode = params.optionalString("selectionType").value_or("text");
    ax().selectText(target, text, prefix, suffix, mode);
    return actionResult();
}

DriverOutcome AXWorker::performSecondaryAction(const std::string& handle, const ProcessIdentity& identity,
                                               const RequestParameters& params) {
    AXElement target = element(handle, params);
    std::string requested = params.string("action");
    // The names are read from the element at this moment, so the request is matched against what
    // it offers now.
    std::string action = resolveAction(requested, ax().actions(target));
    if (action != axname::kRaise) {
        ax().perform(target, action);
        return DriverOutcome::result(actionResult());
    }
    // Raising needs the application in front first, which only the main thread can ask for.
    ax().requireEnabled(target);
    auto plan = std::make_shared<ForegroundPlan>();
    plan->appHandle = handle;
    plan->identity = identity;
    // The plan names the element by snapshot and index instead of holding it. raise() looks it up
    // again after the foreground step and fails if that snapshot no longer has it.
    plan->snapshotID = params.string("snapshotId");
    plan->index = params.integer("elementIndex", 0, std::numeric_limits<std::int64_t>::max());
    plan->targetWindowID = ax().windowID(target);
    plan->role = AXAccess::stringValue(ax().attribute(target, axname::kRole), axname::kRole);
    plan->main = AXAccess::booleanValue(ax().attribute(target, axname::kMain), axname::kMain);
    plan->minimized = AXAccess::booleanValue(ax().attribute(target, axname::kMinimized), axname::kMinimized);
    return DriverOutcome::foreground(std::move(plan));
}

// Reduces an action name to a form for loose comparison: "AXShowMenu" and "Show Menu" both give
// "showmenu".
std::string AXWorker::actionKey(std::string_view name) {
    constexpr std::string_view label = "Name:";
    constexpr std::string_view target = "\nTarget:";
    std::string_view core = name;
    std::size_t targetAt = name.find(target);
    // For "Name:Copy\nTarget:x" the label takes 5 characters and the target starts at 9, so the 4
    // characters "Copy" remain.
    if (name.starts_with(label) && targetAt != std::string_view::npos) {
        core = name.substr(label.size(), targetAt - label.size());
    } else if (name.starts_with("AX")) {
        core = name.substr(2);
    }
    std::string key;
    key.reserve(core.size());
    for (char c : core) {
        // std::isspace and std::tolower are undefined for negative values, which a plain char
        // holding a UTF-8 byte can have.
        auto byte = static_cast<unsigned char>(c);
        if (!std::isspace(byte)) {
            key.push_back(static_cast<char>(std::tolower(byte)));
        }
    }
    return key;
}

std::string AXWorker::resolveAction(const std::string& requested, const std::vector<std::string>& names) {
    // An exact name wins first, so an action stays reachable by its full spelling even when
    // another one reduces to the same key.
    if (std::find(names.begin(), names.end(), requested) != names.end()) {
        return requested;
    }
    const std::string key = actionKey(requested);
    const std::string* match = nullptr;
    std::size_t matches = 0;
    for (const auto& name : names) {
        if (actionKey(name) == key) {
            match = &name;
            ++matches;
        }
    }
    // No match fails the same way as several. With "AXPress" and "Press" both offered, "press"
    // counts 2 and is refused rather than guessed.
    if (matches != 1) {
        throw NativeFailure::actionAmbiguous();
    }
    return *match;
}

}  // namespace vek
