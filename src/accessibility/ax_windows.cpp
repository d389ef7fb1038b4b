// Where accessibility meets the window server: the window around an element, the element under a point,
// bringing a window back without activating its application, and which process receives keys.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "accessibility/ax_access.h"
#include "capture/window_geometry.h"

namespace vek {

namespace {

// The upward walks look at this many elements at most: a tree that loops or is absurdly deep is not a
// window ancestry.
constexpr int kAncestryLimit = 100;

constexpr std::string_view kFilePanelIdentifiers[] = {"open-panel", "save-panel"};
constexpr std::string_view kFilePanelService = "com.apple.appkit.xpc.openAndSavePanelService";

// The desktop portal's backends, known by the program they run (a title or a class name could be anyone's):
// a dialog such a process shows transient for an application's window is the file chooser it serves for
// that application.
constexpr std::string_view kPortalBackends[] = {"/usr/libexec/xdg-desktop-portal-gtk",
                                                "/usr/libexec/xdg-desktop-portal-gnome",
                                                "/usr/libexec/xdg-desktop-portal-kde"};

// How long the window manager gets to focus a portal's chooser; generous, a loaded desktop answers slowly.
constexpr auto kChooserFocusWait = std::chrono::milliseconds(2000);
// At this interval the wait makes roughly 200 checks at most before it gives up.
constexpr auto kChooserFocusPoll = std::chrono::milliseconds(10);

// The whole path must match, and a process whose path is unknown does not count as a backend.
bool isPortalBackend(const std::optional<std::string>& executable) {
    return executable && std::find(std::begin(kPortalBackends), std::end(kPortalBackends), *executable) !=
                             std::end(kPortalBackends);
}

}  // namespace

// Climbs from the element, itself included, to the nearest window or sheet that has a window
// number. One without a number does not end the search; the climb goes on through its parent.
WindowInfo AXAccess::enclosingWindow(const AXElement& element, const ProcessIdentity& owner) {
    auto unavailable = [] { return NativeFailure::elementWithoutWindow(); };
    std::vector<AXElement> seen;
    AXElement current = element;
    while (true) {
        // Stops at an element already visited, or once 100 have been examined, so a looping tree
        // ends in a failure.
        if (std::find(seen.begin(), seen.end(), current) != seen.end() || seen.size() >= kAncestryLimit) {
            throw unavailable();
        }
        seen.push_back(current);
        std::optional<std::string> currentRole = role(current);
        if (currentRole == "AXWindow" || currentRole == "AXSheet") {
            if (std::optional<std::uint32_t> number = windowID(current)) {
                // The window server is read before and after the accessibility frame, so that a
                // window moving in between can show up in the comparison. The identity check
                // between the reads catches a pid that now belongs to another process.
                WindowInfo before = native_.ownedWindow(owner.pid, *number);
                std::optional<WindowBounds> frame = bounds(current);
                if (!(native_.identity(owner.pid) == owner)) {
                    throw NativeFailure::staleApp();
                }
                WindowInfo after = native_.ownedWindow(owner.pid, *number);
                WindowGeometry::validate(before.bounds, after.bounds, frame);
                return after;
            }
        }
        Value parent = attribute(current, axname::kParent);
        if (!parent) {
            throw unavailable();
        }
        current = elementValue(parent, axname::kParent);
    }
}

std::optional<AXElement> AXAccess::element(double x, double y, const ProcessIdentity& owner) {
    AXElement application = service().applicationElement(owner.pid);
    prepare(application);
    AXReply<AXElement> reply = service().copyElementAtPosition(application, x, y);
    // Nothing at the point is an ordinary answer, not a failure; every other error throws.
    if (reply.error == axerror::kNoValue) {
        return std::nullopt;
    }
    if (reply.error != axerror::kSuccess) {
        throw failure(reply.error, "find element at hover point");
    }
    return reply.value;
}

// Unhides the application, picks a window and takes it out of the minimized state, using attribute
// writes only. Returns the number of the window it settled on, or nothing when it had no clear
// choice.
std::optional<std::uint32_t> AXAccess::restoreWindow(std::optional<std::uint32_t> windowID,
                                                     const ProcessIdentity& owner) {
    AXElement application = service().applicationElement(owner.pid);
    auto clear = [&](const AXElement& target, std::string_view name) {
        // An attribute that is absent or already false needs no work, so writability matters only
        // when there is something to clear.
        if (booleanValue(attribute(target, name), name) != true) {
            return;
        }
        // Unknown writability is treated like a refusal and ends in the failure below.
        if (writable(target, name) == true) {
            prepare(target);
            if (AXError error = service().setAttributeValue(target, name, AXAttributeValue{false})) {
                throw failure(error, "clear " + std::string(name));
            }
            return;
        }
        throw NativeFailure::cannotRestoreWithoutActivation(name);
    };
    // Runs before a window is chosen, so the application may already be unhidden when the search
    // below fails or returns nothing.
    clear(application, axname::kHidden);
    std::vector<AXElement> windows = childValues(attribute(application, axname::kWindows), axname::kWindows);
    std::optional<AXElement> target;
    // Without a number, the focused window is preferred, then the main one, then a sole window.
    // Two windows with neither focused nor main leave the choice open, and nothing is returned.
    if (!windowID) {
        if (Value focused = attribute(application, axname::kFocusedWindow)) {
            target = elementValue(focused, axname::kFocusedWindow);
        } else if (Value main = attribute(application, axname::kMainWindow)) {
            target = elementValue(main, axname::kMainWindow);
        } else if (windows.size() == 1) {
            target = windows.front();
        } else {
            return std::nullopt;
        }
    } else {
        // Called for its check alone; the returned information is not used.
        native_.ownedWindow(owner.pid, *windowID);
        for (const AXElement& window : windows) {
            if (this->windowID(window) == windowID) {
                target = window;
                break;
            }
        }
        if (!target) {
            throw NativeFailure::windowNotRestorable();
        }
    }
    clear(*target, axname::kMinimized);
    return this->windowID(*target);
}

// Looks for a file chooser that a portal process shows for one of this application's windows and
// makes sure it holds the focus. Returns nothing when there is none, and throws when the choice is
// ambiguous or the focus cannot be had.
std::optional<ProcessIdentity> AXAccess::portalChooserRecipient(const ProcessIdentity& identity) {
    std::vector<WindowInfo> windows = native_.windows(true);
    std::set<std::uint32_t> own;
    for (const WindowInfo& window : windows) {
        if (window.pid == identity.pid) {
            own.insert(window.windowID);
        }
    }
    std::optional<WindowInfo> chooser;
    for (const WindowInfo& window : windows) {
        // The executable path is looked up last, only for visible windows of other processes that
        // are transient for one of the application's own.
        if (window.pid == identity.pid || !window.isOnScreen || !window.transientFor ||
            !own.contains(*window.transientFor) || !isPortalBackend(native_.executablePath(window.pid))) {
            continue;
        }
        // The same window met twice is harmless, but two different choosers leave no way to tell
        // which should get the keys.
        if (chooser && (chooser->pid != window.pid || chooser->windowID != window.windowID)) {
            throw NativeFailure::panelNotReady("File panel has ambiguous remote recipients");
        }
        chooser = window;
    }
    if (!chooser) {
        return std::nullopt;
    }
    ProcessIdentity remote;
    try {
        remote = native_.identity(chooser->pid);
    } catch (const NativeFailure&) {
        throw NativeFailure::appUnavailable();
    }
    // The chooser's own dialogs (a question, an error) sit on top of it and take the keys while they are up.
    std::set<std::uint32_t> panel{chooser->windowID};
    // Repeats until a pass adds nothing, because the list may name a dialog before its parent.
    // With chooser 10, dialog 11 above it and dialog 12 above 11, listed as 12, 11, the first pass
    // adds 11, the second 12, and the third ends the loop. A window already in the set does not
    // count as growth, so circular links end too.
    for (bool grew = true; grew;) {
        grew = false;
        for (const WindowInfo& window : windows) {
            if (window.pid == remote.pid && window.transientFor && panel.contains(*window.transientFor) &&
                panel.insert(window.windowID).second) {
                grew = true;
            }
        }
    }
    // Keys go to the focused window, so the chooser (or its dialog) must hold the focus; it is brought there
    // when something else took it.
    auto focused = [&] {
        // Both must agree: the process is in front, and its focused window is the chooser or one
        // of its dialogs.
        if (native_.frontPID() != remote.pid) {
            return false;
        }
        std::optional<std::uint32_t> number = focusedWindowID(remote.pid);
        return number && panel.contains(*number);
    };
    if (!focused()) {
        // Success here only means the request was accepted; the loop below waits until the focus
        // has really arrived.
        if (!platform_.windowServer.activateWindow(chooser->windowID)) {
            throw NativeFailure::panelNotReady("System file panel focus changed; observe fresh state");
        }
        auto deadline = std::chrono::steady_clock::now() + kChooserFocusWait;
        // Focus is tested before the deadline, so a chooser that gets it during the last sleep
        // still counts.
        while (!focused()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw NativeFailure::panelNotReady("System file panel focus changed; observe fresh state");
            }
            std::this_thread::sleep_for(kChooserFocusPoll);
        }
    }
    // The wait may have taken about two seconds, so the identity taken before it is checked again
    // before it is handed out.
    native_.verify(remote);
    return remote;
}

// Decides which process should get typed keys. A portal chooser comes first; otherwise the focused
// window's ancestry is searched for a file panel. Without a panel the application itself is the
// answer; with one it is the panel's service process, once its focus is confirmed. Doubtful cases
// throw, so keys are not sent on a guess.
ProcessIdentity AXAccess::keyboardRecipient(
    const ProcessIdentity& identity,
    const std::function<std::optional<std::string>(std::int32_t)>& bundleIDOf) {
    if (std::optional<ProcessIdentity> portal = portalChooserRecipient(identity)) {
        return *portal;
    }
    AXElement application = service().applicationElement(identity.pid);
    Value focused = attribute(application, axname::kFocusedWindow);
    if (!focused) {
        return identity;
    }
    // The file panel, when the focused window is one or sits inside one.
    std::optional<AXElement> panel;
    std::vector<AXElement> seen;
    AXElement current = elementValue(focused, axname::kFocusedWindow);
    while (!panel) {
        // Unlike reaching the top of the tree, which means there is no panel, a loop or an
        // overlong ancestry leaves the question open and throws.
        if (std::find(seen.begin(), seen.end(), current) != seen.end() || seen.size() >= kAncestryLimit) {
            throw NativeFailure::panelNotReady("Focused accessibility ancestry exceeds the traversal limit");
        }
        seen.push_back(current);
        std::optional<std::string> identifier =
            stringValue(attribute(current, axname::kIdentifier), axname::kIdentifier);
        if (identifier && std::find(std::begin(kFilePanelIdentifiers), std::end(kFilePanelIdentifiers),
                                    *identifier) != std::end(kFilePanelIdentifiers)) {
            panel = current;
            break;
        }
        Value parent = attribute(current, axname::kParent);
        if (!parent) {
            return identity;
        }
        current = elementValue(parent, axname::kParent);
    }
    std::optional<std::uint32_t> panelWindow = windowID(*panel);
    if (!panelWindow) {
        throw NativeFailure::panelNotReady("File panel has no window ID");
    }
    native_.ownedWindow(identity.pid, *panelWindow);
    std::vector<WindowInfo> allWindows = native_.windows(true);
    std::optional<std::pair<ProcessIdentity, std::uint32_t>> remote;
    // The panel's content belongs to another process, found through children whose window number
    // the window server lists under a different pid. Children without a number, not listed or
    // owned by the application itself are passed over.
    for (const AXElement& child : childValues(attribute(*panel, axname::kChildren), axname::kChildren)) {
        std::optional<std::uint32_t> number = windowID(child);
        if (!number) {
            continue;
        }
        auto window = std::find_if(allWindows.begin(), allWindows.end(),
                                   [&](const WindowInfo& w) { return w.windowID == *number; });
        if (window == allWindows.end() || window->pid == identity.pid) {
            continue;
        }
        // A process whose bundle identifier cannot be found fails this comparison too.
        if (bundleIDOf(window->pid) != std::string(kFilePanelService)) {
            throw NativeFailure::panelNotReady("File panel refers to an unsupported remote process");
        }
        ProcessIdentity remoteIdentity;
        try {
            remoteIdentity = native_.identity(window->pid);
        } catch (const NativeFailure&) {
            throw NativeFailure::appUnavailable();
        }
        // Several children may point to the same process and window; a difference in either one is
        // ambiguous.
        if (remote && (remote->first != remoteIdentity || remote->second != *number)) {
            throw NativeFailure::panelNotReady("File panel has ambiguous remote recipients");
        }
        remote = std::pair{remoteIdentity, *number};
    }
    if (!remote) {
        throw NativeFailure::panelNotReady("System file panel has no ready input recipient");
    }
    // The panel's own process must have its focus in that window.
    AXElement remoteApplication = service().applicationElement(remote->first.pid);
    Value remoteFocused = attribute(remoteApplication, axname::kFocusedWindow);
    if (remoteFocused) {
        AXElement walk = elementValue(remoteFocused, axname::kFocusedWindow);
        // Climbs from the service's focused window, so focus in something nested inside the panel
        // window counts as well. The step count alone stops a loop here.
        for (int step = 0; step < kAncestryLimit; ++step) {
            if (windowID(walk) == remote->second) {
                native_.verify(remote->first);
                return remote->first;
            }
            Value parent = attribute(walk, axname::kParent);
            if (!parent) {
                break;
            }
            if (!std::holds_alternative<AXElement>(parent->value)) {
                throw NativeFailure::nativeError("Accessibility AXParent is not an element");
            }
            walk = std::get<AXElement>(parent->value);
        }
    }
    // Reached when the service reports no focused window, or when the climb ends without meeting
    // the panel's window.
    throw NativeFailure::panelNotReady("System file panel focus changed; observe fresh state");
}

}  // namespace vek
