/*
 * Keeps the fake desktop's windows in one vector ordered front to back; raising, hit testing and
 * activation all work on that order. Setters script the state under lock_, and the platform
 * queries read it under the same lock, falling back to a default where nothing was scripted. Exits
 * reported by the process table remove the windows of that process. The mutex is not recursive, so
 * find and raiseWindowLocked expect the caller to hold it, and no method may call a locking one
 * while holding it.
 */
#include "fake_desktop/fake_window_server.h"

#include <algorithm>
#include <utility>

namespace vek::testing {

namespace {

// The frame is half open: left and top edges belong to it, right and bottom do not. With frames at
// x 0 and x 100, both 100 wide, the point x = 100 hits only the second. A frame lacking any member
// contains no point.
bool contains(const RawWindowBounds& bounds, double x, double y) {
    if (!bounds.x || !bounds.y || !bounds.width || !bounds.height) {
        return false;
    }
    return x >= *bounds.x && y >= *bounds.y && x < *bounds.x + *bounds.width &&
           y < *bounds.y + *bounds.height;
}

}  // namespace

FakeWindowServer::FakeWindowServer(FakeProcessTable& processes) : processes_(processes) {
    // The callback captures this, so the object must still exist whenever the table reports an
    // exit.
    processes_.subscribe(FakeProcessObserver{
        .started = nullptr,
        .exited = [this](std::int32_t pid) { processExited(pid); },
        .reused = nullptr,
    });
}

RawWindowEntry FakeWindowServer::window(std::uint32_t id, std::int32_t pid, std::string title, double x,
                                        double y, double width, double height) {
    RawWindowEntry entry;
    entry.number = id;
    entry.ownerPID = pid;
    entry.layer = windowlayer::kNormal;
    entry.bounds = RawWindowBounds{x, y, width, height};
    // This placeholder, "pid42" for pid 42, is what addWindow recognises as a name still to be
    // filled in.
    entry.ownerName = "pid" + std::to_string(pid);
    entry.name = std::move(title);
    entry.isOnScreen = true;
    return entry;
}

// The caller must hold lock_, and the pointer is valid only until windows_ is reordered or
// resized. With duplicate ids the frontmost window is found.
FakeWindowServer::Window* FakeWindowServer::find(std::uint32_t id) {
    auto found = std::find_if(windows_.begin(), windows_.end(),
                              [id](const Window& w) { return w.entry.number == id; });
    return found == windows_.end() ? nullptr : &*found;
}

void FakeWindowServer::addWindow(RawWindowEntry entry, bool inFront) {
    std::lock_guard guard(lock_);
    // Only the placeholder is replaced, so a custom or missing owner name stays as scripted. If
    // the table knows no name for the pid, the placeholder remains.
    if (entry.ownerPID && entry.ownerName == "pid" + std::to_string(*entry.ownerPID)) {
        // The table is asked while lock_ is held, so it must not call processExited, which takes
        // lock_, under a lock that this lookup also needs.
        if (auto name = processes_.processName(*entry.ownerPID)) {
            entry.ownerName = std::move(name);
        }
    }
    // Both scripted flags start false, which makes the space and display queries answer their
    // defaults.
    Window window{std::move(entry), {}, false, {}, false};
    if (inFront) {
        windows_.insert(windows_.begin(), std::move(window));
    } else {
        windows_.push_back(std::move(window));
    }
}

void FakeWindowServer::removeWindow(std::uint32_t id) {
    std::lock_guard guard(lock_);
    std::erase_if(windows_, [id](const Window& w) { return w.entry.number == id; });
}

void FakeWindowServer::moveWindow(std::uint32_t id, double x, double y, double width, double height) {
    std::lock_guard guard(lock_);
    for (auto& window : windows_) {
        if (window.entry.number == id) {
            window.entry.bounds = RawWindowBounds{x, y, width, height};
        }
    }
}

// The caller must hold lock_. The rotation moves one window to the front and shifts those before
// it back by one: raising C in A, B, C gives C, A, B. An unknown id changes nothing.
void FakeWindowServer::raiseWindowLocked(std::uint32_t id) {
    auto found = std::find_if(windows_.begin(), windows_.end(),
                              [id](const Window& w) { return w.entry.number == id; });
    if (found != windows_.end()) {
        std::rotate(windows_.begin(), found, found + 1);
    }
}

void FakeWindowServer::raiseWindow(std::uint32_t id) {
    std::lock_guard guard(lock_);
    raiseWindowLocked(id);
}

void FakeWindowServer::setWindowEntry(std::uint32_t id, RawWindowEntry entry) {
    std::lock_guard guard(lock_);
    if (auto* window = find(id)) {
        // Stacking position and scripted space or display survive the replacement. Later lookups
        // go by the number in the new entry, which may differ from id.
        window->entry = std::move(entry);
    }
}

void FakeWindowServer::setWindowListAvailable(bool available) {
    std::lock_guard guard(lock_);
    windowListAvailable_ = available;
}

void FakeWindowServer::setWindowSpaces(std::uint32_t id, std::optional<std::vector<RawSpaceNumber>> spaces) {
    std::lock_guard guard(lock_);
    if (auto* window = find(id)) {
        window->spaces = std::move(spaces);
        // The flag tells a scripted nullopt, which is returned as it is, from a window never
        // scripted, which reports space 1.
        window->spacesScripted = true;
    }
}

void FakeWindowServer::setWindowDisplay(std::uint32_t id, std::optional<std::string> display) {
    std::lock_guard guard(lock_);
    if (auto* window = find(id)) {
        window->display = std::move(display);
        window->displayScripted = true;
    }
}

void FakeWindowServer::setCurrentSpace(const std::string& display, std::optional<std::uint64_t> space) {
    std::lock_guard guard(lock_);
    // A stored nullopt counts as scripted too and overrides the default of kDisplay.
    currentSpaces_[display] = space;
}

void FakeWindowServer::setSessionFacts(SessionFacts facts) {
    std::lock_guard guard(lock_);
    session_ = facts;
}

void FakeWindowServer::setFrontProcess(std::optional<std::int32_t> pid) {
    std::lock_guard guard(lock_);
    frontPID_ = pid;
}

void FakeWindowServer::setWindowAtPoint(
    std::optional<std::function<std::optional<std::uint32_t>(double, double)>> lookup) {
    std::lock_guard guard(lock_);
    windowAtPoint_ = std::move(lookup);
}

void FakeWindowServer::setActivateWindowRefused(bool refused) {
    std::lock_guard guard(lock_);
    activateWindowRefused_ = refused;
}

std::vector<std::uint32_t> FakeWindowServer::activatedWindows() const {
    std::lock_guard guard(lock_);
    return activatedWindows_;
}

std::vector<RawWindowEntry> FakeWindowServer::entries() const {
    std::lock_guard guard(lock_);
    std::vector<RawWindowEntry> list;
    list.reserve(windows_.size());
    for (const auto& window : windows_) {
        list.push_back(window.entry);
    }
    return list;
}

void FakeWindowServer::bringProcessToFront(std::int32_t pid) {
    std::lock_guard guard(lock_);
    frontPID_ = pid;
    // The partition must be stable to keep the order within both groups: with windows A1, B2, C1,
    // D2 (digit = pid), pid 2 gives B2, D2, A1, C1.
    std::stable_partition(windows_.begin(), windows_.end(),
                          [pid](const Window& w) { return w.entry.ownerPID == pid; });
}

void FakeWindowServer::processExited(std::int32_t pid) {
    std::lock_guard guard(lock_);
    std::erase_if(windows_, [pid](const Window& w) { return w.entry.ownerPID == pid; });
    // A dead process must not stay in front; no successor is chosen, so the front process is then
    // unknown.
    if (frontPID_ == pid) {
        frontPID_.reset();
    }
}

std::optional<std::vector<RawWindowEntry>> FakeWindowServer::windowList() {
    {
        // The lock ends with this block because entries() takes the same mutex; holding it across
        // the call would deadlock.
        std::lock_guard guard(lock_);
        if (!windowListAvailable_) {
            return std::nullopt;
        }
    }
    return entries();
}

SessionFacts FakeWindowServer::sessionFacts() {
    std::lock_guard guard(lock_);
    return session_;
}

std::optional<std::vector<RawSpaceNumber>> FakeWindowServer::spacesOfWindow(std::uint32_t window) {
    std::lock_guard guard(lock_);
    const auto* w = find(window);
    if (!w) {
        return std::nullopt;
    }
    return w->spacesScripted ? w->spaces : std::vector<RawSpaceNumber>{1};
}

std::optional<std::string> FakeWindowServer::displayOfWindow(std::uint32_t window) {
    std::lock_guard guard(lock_);
    const auto* w = find(window);
    if (!w) {
        return std::nullopt;
    }
    return w->displayScripted ? w->display : std::optional<std::string>(kDisplay);
}

std::optional<std::uint64_t> FakeWindowServer::currentSpaceOfDisplay(const std::string& display) {
    std::lock_guard guard(lock_);
    auto found = currentSpaces_.find(display);
    if (found != currentSpaces_.end()) {
        return found->second;
    }
    return display == kDisplay ? std::optional<std::uint64_t>(1) : std::nullopt;
}

std::optional<std::int32_t> FakeWindowServer::frontProcessPID() {
    std::lock_guard guard(lock_);
    return frontPID_;
}

std::optional<std::uint32_t> FakeWindowServer::windowNumberAt(double x, double y) {
    std::optional<std::function<std::optional<std::uint32_t>(double, double)>> lookup;
    {
        std::lock_guard guard(lock_);
        // The lookup is copied under the lock and called after its release, so a scripted lookup
        // may itself call this server.
        lookup = windowAtPoint_;
        if (!lookup) {
            for (const auto& window : windows_) {
                if (window.entry.isOnScreen.value_or(false) && window.entry.bounds &&
                    contains(*window.entry.bounds, x, y)) {
                    return window.entry.number;
                }
            }
            return std::nullopt;
        }
    }
    return (*lookup)(x, y);
}

bool FakeWindowServer::activateWindow(std::uint32_t window) {
    std::lock_guard guard(lock_);
    // Recorded before any check, so activatedWindows also lists refused attempts and unknown ids.
    activatedWindows_.push_back(window);
    if (activateWindowRefused_) {
        return false;
    }
    // An unknown id leaves front process and order alone, yet the call still returns true. Unlike
    // bringProcessToFront, only this one window is raised, not the owner's others.
    if (const auto* w = find(window)) {
        frontPID_ = w->entry.ownerPID;
    }
    raiseWindowLocked(window);
    return true;
}

}  // namespace vek::testing
