#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "accessibility/ax_projection.h"
#include "capture/native_platform.h"
#include "platform/platform.h"
#include "protocol/native_failure.h"
#include "protocol/process_identity.h"
#include "protocol/window_bounds.h"
#include "protocol/window_info.h"

namespace vek {

class CancellationLatch;

// A process run, as the set of processes whose accessibility was switched on remembers it: a pid that a
// new process reuses is a new key, so the new process is switched on again.
struct ProcessIdentityKey {
    std::int32_t pid = 0;
    std::uint64_t seconds = 0;
    std::uint64_t microseconds = 0;

    explicit ProcessIdentityKey(const ProcessIdentity& identity)
        : pid(identity.pid), seconds(identity.startedSeconds), microseconds(identity.startedMicroseconds) {}
    friend bool operator==(const ProcessIdentityKey&, const ProcessIdentityKey&) = default;
};

struct ProcessIdentityKeyHash {
    std::size_t operator()(const ProcessIdentityKey& key) const noexcept {
        std::size_t seed = std::hash<std::int32_t>{}(key.pid);
        seed ^= std::hash<std::uint64_t>{}(key.seconds) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        seed ^=
            std::hash<std::uint64_t>{}(key.microseconds) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};

// What one node read yields: its role and a read function that serves every other attribute from the
// node's batch read (or, when the application refused batches, by one read each).
class AXNodeObservation {
public:
    using Read = std::function<std::optional<AXAttributeValue>(std::string_view)>;
    AXNodeObservation(std::string role, Read read) : role_(std::move(role)), read_(std::move(read)) {}

    const std::string& role() const { return role_; }
    std::optional<AXAttributeValue> read(std::string_view name) const { return read_(name); }

private:
    std::string role_;
    Read read_;
};

// The one gateway to other applications' accessibility. Every call first checks cancellation (the
// connection's latch and the running task) and sets the messaging timeout on the element, so no call can
// outlive a cancelled request by more than one timeout; a fixed set of platform errors reads as "no
// value"; every other platform error becomes a NativeFailure carrying the error number, and every value
// is type-checked with a fixed message.
//
// Thread: its worker's serial executor only, one call at a time; fields need no lock. Owner: the worker
// (one per connection, created on first use).
class AXAccess {
public:
    using Value = std::optional<AXAttributeValue>;
    using Attributes = std::map<std::string, AXAttributeValue, std::less<>>;

    // Attributes for which the platform's generic failure reads as absent.
    static constexpr std::array<std::string_view, 18> optionalAttributes = {
        "AXValue",   "AXTitle",    "AXDescription",  "AXIdentifier",        "AXPlaceholderValue",
        "AXSubrole", "AXHelp",     "AXURL",          "AXFocused",           "AXExpanded",
        "AXEnabled", "AXSelected", "AXSelectedText", "AXSelectedTextRange", "AXPosition",
        "AXSize",    "AXMain",     "AXMinimized"};
    // The batch read of one tree node, in reply order.
    static constexpr std::array<std::string_view, 18> nodeAttributes = {"AXRole",
                                                                        "AXTitle",
                                                                        "AXValue",
                                                                        "AXPlaceholderValue",
                                                                        "AXDescription",
                                                                        "AXEnabled",
                                                                        "AXIdentifier",
                                                                        "AXPosition",
                                                                        "AXSize",
                                                                        "AXChildren",
                                                                        "AXSelected",
                                                                        "AXSelectedText",
                                                                        "AXSelectedTextRange",
                                                                        "AXSubrole",
                                                                        "AXHelp",
                                                                        "AXURL",
                                                                        "AXFocused",
                                                                        "AXExpanded"};

    AXAccess(Platform platform, float timeout, std::shared_ptr<CancellationLatch> cancellation);

    // ---- Primitives -----------------------------------------------------------------------------
    void checkCancellation() const;
    // Cancellation check, then the messaging timeout on the element.
    void prepare(const AXElement& element);
    Value attribute(const AXElement& element, std::string_view name);
    std::optional<bool> writable(const AXElement& element, std::string_view name);
    std::vector<std::string> actions(const AXElement& element);
    // Only an explicit false fails ("Accessibility element is disabled").
    void requireEnabled(const AXElement& element);
    void perform(const AXElement& element, std::string_view action);
    void setValue(const AXElement& element, const std::string& value);
    // Switches the application's accessibility on, once per process run; a refusal other than a missing
    // permission is quiet, so the next projection tries again.
    void enableAX(const AXElement& application, const ProcessIdentity& identity);
    std::optional<std::uint32_t> windowID(const AXElement& element);
    std::optional<std::uint32_t> focusedWindowID(std::int32_t pid);
    std::optional<WindowBounds> bounds(const AXElement& element);
    // The batch read of nodeAttributes; absent when the application does not do batches.
    std::optional<Attributes> metadata(const AXElement& element);
    // The batch read of `names` alone (some of nodeAttributes, in their order).
    std::optional<Attributes> metadata(const AXElement& element, std::span<const std::string_view> names);
    AXNodeObservation nodeObservation(std::optional<Attributes> attributes, AXNodeObservation::Read fallback);

    // ---- Value conversions (no platform call) ----------------------------------------------------
    static std::optional<std::string> stringValue(const Value& value, std::string_view attribute);
    static std::optional<bool> booleanValue(const Value& value, std::string_view attribute);
    static AXElement elementValue(const Value& value, std::string_view name);
    static std::vector<AXElement> childValues(const Value& value, std::string_view attribute);
    static std::optional<std::pair<std::int64_t, std::int64_t>> textRange(const Value& value);
    static std::optional<WindowBounds> bounds(const Value& position, const Value& size);
    static std::optional<std::string> controlValue(const Value& value);
    static Value batchAttribute(const AXAttributeValue& value, std::string_view name);
    static NativeFailure failure(AXError error, std::string_view operation);

    // ---- Tree projection (ax_projection.cpp) ------------------------------------------------------
    AXProjection project(const ProcessIdentity& identity, std::optional<std::uint32_t> windowID,
                         std::int64_t maxElements, std::int64_t maxDepth, bool includeMenus, bool details);

    // ---- Windows (ax_window_bounds.cpp) -----------------------------------------------------------
    // The accessibility frame of a window (or a sheet attached to one) of the owner; none when the tree
    // does not show that window.
    std::optional<WindowBounds> windowBounds(std::uint32_t windowID, const ProcessIdentity& owner);

    // ---- Text selection (ax_text_selection.cpp) ---------------------------------------------------
    // Selects `text` (UTF-8) in the control's value, disambiguated by the text right before and after it;
    // mode "text", "cursor_before" or "cursor_after". Read back after setting; throws on any sign of change.
    void selectText(const AXElement& element, std::string_view text, const std::optional<std::string>& prefix,
                    const std::optional<std::string>& suffix, std::string_view mode);

    // ---- Paste command (ax_paste_command.cpp) -----------------------------------------------------
    // The one pressable menu item of the application's menu bar bound to the primary shortcut modifier
    // and "v" alone. Throws "UNSUPPORTED" when there is none, more than one, or the bar exceeds the limits.
    AXElement pasteCommand(std::int32_t pid, std::int64_t maxElements, std::int64_t maxDepth);

    // ---- Windows, hover target and keyboard recipient (ax_windows.cpp) ------------------------------
    // The window (or sheet) that contains the element, checked for movement around the accessibility
    // frame; "WINDOW_UNAVAILABLE" when the ancestry reaches no window of the owner.
    WindowInfo enclosingWindow(const AXElement& element, const ProcessIdentity& owner);
    // The deepest element of the owner under a global point; none when there is none.
    std::optional<AXElement> element(double x, double y, const ProcessIdentity& owner);
    // Unhides the application and un-minimises the window (the given one, else the focused, else the main,
    // else the only one) without activating anything; answers the number of the window acted on.
    std::optional<std::uint32_t> restoreWindow(std::optional<std::uint32_t> windowID,
                                               const ProcessIdentity& owner);
    // The process that receives keys for the application: itself, or the process serving the file panel
    // it shows. `bundleIDOf` names the application of a running pid (the request's catalog).
    ProcessIdentity keyboardRecipient(
        const ProcessIdentity& identity,
        const std::function<std::optional<std::string>(std::int32_t)>& bundleIDOf);
    // The desktop portal's backend when it shows a file chooser for the application (a dialog transient for
    // one of its windows), once that chooser holds the focus; none when there is no such chooser.
    std::optional<ProcessIdentity> portalChooserRecipient(const ProcessIdentity& identity);

    // The AXRole of an element as a string: absent stays absent, another type fails.
    std::optional<std::string> role(const AXElement& element);

    AccessibilityService& service() { return platform_.accessibility; }
    const NativePlatform& nativePlatform() const { return native_; }
    float timeout() const { return timeout_; }

private:
    Platform platform_;
    NativePlatform native_;
    float timeout_;
    std::shared_ptr<CancellationLatch> cancellation_;
    bool windowFunction_;
    std::unordered_set<ProcessIdentityKey, ProcessIdentityKeyHash> enabledProcesses_;
};

}  // namespace vek
