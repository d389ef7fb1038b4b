/*
 * Plays a whole desktop in memory: processes, windows, accessibility trees, input events,
 * pasteboard, applications, code signatures and screen capture share one object and one lock.
 * Scripting calls change that state and interface calls answer from it, so ending a process also
 * drops its windows, marks its elements and applications and clears the front process. Hooks,
 * action handlers, data providers and capture completions run after the lock is released, so they
 * may call back into the desktop. Methods whose names end in Locked expect the caller to hold the
 * lock already.
 */
#include "fake_desktop.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace vek::testing {

namespace {

// Backs an accessibility handle with nothing but an id string. It holds no pointer to the stored
// element, so a handle stays usable after the element vanishes, and each call looks the element up
// again by id.
class FakeElementObject final : public AXElementObject {
public:
    explicit FakeElementObject(std::string id) : id_(std::move(id)) {}
    const std::string& identity() const override { return id_; }

private:
    std::string id_;
};

// The key depends on the pid alone, such as "app:42" for pid 42. Ids made by addElement look like
// "42:1", so the two kinds cannot collide in elements_.
std::string applicationID(std::int32_t pid) {
    return "app:" + std::to_string(pid);
}

// The frame is half open, so two adjoining windows do not both claim their shared edge: with x 0
// and width 100, 99.5 is inside and 100 is not. Bounds that lack one of the four numbers contain
// no point.
bool contains(const RawWindowBounds& bounds, double x, double y) {
    if (!bounds.x || !bounds.y || !bounds.width || !bounds.height) {
        return false;
    }
    return x >= *bounds.x && y >= *bounds.y && x < *bounds.x + *bounds.width &&
           y < *bounds.y + *bounds.height;
}

}  // namespace

// An item under construction; remembers which desktop made it so writeItems can refuse foreign ones.
class FakeDesktop::FakeItem final : public PasteboardItem {
public:
    // The item keeps a reference to its desktop and takes that desktop's lock in its setters, so
    // it must not outlive the desktop.
    explicit FakeItem(FakeDesktop& desktop) : desktop_(desktop) {}

    bool setData(std::string_view type, const PasteboardBytes& data) override {
        std::lock_guard guard(desktop_.lock_);
        // Refusal is decided at the moment of the call; data accepted earlier stays in the item
        // when its type is refused later.
        if (desktop_.refusedItemTypes_.contains(type)) {
            return false;
        }
        // Data is appended without replacing an earlier entry of the same type. Readers stop at
        // the first match, so the earlier bytes win.
        item.data.emplace_back(std::string(type), data);
        return true;
    }
    bool setDataProvider(std::shared_ptr<PasteboardDataProvider> provider,
                         const std::vector<std::string>& types) override {
        std::lock_guard guard(desktop_.lock_);
        if (desktop_.providerRefused_ || !provider) {
            return false;
        }
        // An item has one provider, so a second accepted call replaces both the provider and its
        // list of promised types. No bytes are requested here; readAsApplication does that when a
        // promised type is read.
        item.provider = std::move(provider);
        item.providedTypes = types;
        return true;
    }

    FakeDesktop& desktop_;
    StoredItem item;
};

// Counts as live from construction to destruction. The counter is shared with the desktop through
// a shared_ptr, so a scope destroyed after the desktop still decrements a valid object.
class FakeDesktop::FakePrefetch final : public AXPrefetchScope {
public:
    explicit FakePrefetch(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {
        ++*live_;
    }
    ~FakePrefetch() override { --*live_; }

private:
    std::shared_ptr<std::atomic<std::size_t>> live_;
};

// Receives what a provider supplies during readAsApplication.
class FakeDesktop::FakeSink final : public PasteboardItemSink {
public:
    FakeSink(bool refuse, std::string type) : refuse_(refuse), type_(std::move(type)) {}
    bool setData(std::string_view type, const PasteboardBytes& data) override {
        // Only the type being read is accepted. A refusal leaves supplied empty, which
        // readAsApplication reports as no data; a repeated accepted call overwrites the earlier
        // bytes.
        if (refuse_ || type != type_) {
            return false;
        }
        supplied = data;
        return true;
    }
    std::optional<PasteboardBytes> supplied;

private:
    bool refuse_;
    std::string type_;
};

FakeDesktop::FakeDesktop() : livePrefetches_(std::make_shared<std::atomic<std::size_t>>(0)) {}
FakeDesktop::~FakeDesktop() = default;

// ---- Processes -----------------------------------------------------------------------------------------

ProcessStartTime FakeDesktop::nextStartTime() {
    // Strictly increasing, so a reused pid always gets another start time.
    clockMicroseconds_ += 250'001;
    // Carries whole seconds out of the microseconds before they are reduced, so the order of these
    // two lines matters. Starting from 0 microseconds, the fourth process reaches 1000004, which
    // becomes one more second and 4 microseconds.
    clockSeconds_ += clockMicroseconds_ / 1'000'000;
    clockMicroseconds_ %= 1'000'000;
    return ProcessStartTime{clockSeconds_, clockMicroseconds_};
}

ProcessStartTime FakeDesktop::addProcess(std::int32_t pid, std::string name, std::string executablePath) {
    std::lock_guard guard(lock_);
    Process process;
    process.name = std::move(name);
    process.executablePath = std::move(executablePath);
    process.started = nextStartTime();
    // Replaces the whole record, so an earlier run's path override and inspectable flag do not
    // carry over to the new one.
    processes_[pid] = process;
    // A new run of the pid gets a fresh application element; the old run's elements stay vanished.
    if (auto app = elements_.find(applicationID(pid)); app != elements_.end() && app->second.removed) {
        // Only an element marked removed is dropped. One scripted before its process was added is
        // unmarked and survives, so a test may build the tree first and start the process
        // afterwards.
        elements_.erase(app);
    }
    return process.started;
}

// Clears what depends on the process in one step; the caller holds the lock, so no other thread
// sees a dead process with live windows. An unknown pid has no process record to erase, but
// windows, elements and applications carrying that pid are still affected.
void FakeDesktop::removeProcessLocked(std::int32_t pid) {
    processes_.erase(pid);
    std::erase_if(windows_, [pid](const Window& w) { return w.entry.ownerPID == pid; });
    // Elements are marked rather than erased, so calls through old handles answer kInvalidElement
    // while attributeOf can still read what they held.
    for (auto& [id, element] : elements_) {
        if (element.pid == pid) {
            element.removed = true;
        }
    }
    // The application stays in the list with its terminated flag set, so a lookup by pid still
    // finds it and can report the exit.
    for (auto& application : applications_) {
        if (application.pid == pid) {
            application.terminated = true;
        }
    }
    if (frontPID_ == pid) {
        frontPID_.reset();
    }
}

void FakeDesktop::exitProcess(std::int32_t pid) {
    std::lock_guard guard(lock_);
    removeProcessLocked(pid);
}

// Ends the old run and starts a new one under the same pid, with a later start time to tell them
// apart. The inner block must release the lock before addProcess, which takes it itself.
ProcessStartTime FakeDesktop::reusePid(std::int32_t pid, std::string name, std::string executablePath) {
    {
        std::lock_guard guard(lock_);
        removeProcessLocked(pid);
        // The old elements stay vanished; the new process gets a fresh application element.
        auto found = elements_.find(applicationID(pid));
        if (found != elements_.end()) {
            elements_.erase(found);
        }
        // Unlike a plain exit, reuse drops the old application entries altogether, so a terminated
        // entry is not found for the pid that is now running again.
        std::erase_if(applications_, [pid](const RunningApplication& a) { return a.pid == pid; });
    }
    return addProcess(pid, std::move(name), std::move(executablePath));
}

void FakeDesktop::setProcessInspectable(std::int32_t pid, bool inspectable) {
    std::lock_guard guard(lock_);
    // The process must have been added: at() throws std::out_of_range for an unknown pid. The flag
    // affects startTime alone; executablePath and isTerminated ignore it.
    processes_.at(pid).inspectable = inspectable;
}

void FakeDesktop::setExecutablePath(std::int32_t pid, std::optional<std::string> path) {
    std::lock_guard guard(lock_);
    auto& process = processes_.at(pid);
    // The separate flag lets a test script "no path": an override of nullopt makes executablePath
    // answer nullopt although the process runs. The original path is kept and is still the one
    // processCode uses.
    process.pathOverridden = true;
    process.executablePathOverride = std::move(path);
}

std::optional<ProcessStartTime> FakeDesktop::startTime(std::int32_t pid) {
    std::lock_guard guard(lock_);
    auto found = processes_.find(pid);
    // A process that may not be inspected looks the same here as one that does not exist;
    // isTerminated still tells the two apart.
    if (found == processes_.end() || !found->second.inspectable) {
        return std::nullopt;
    }
    return found->second.started;
}

std::optional<std::string> FakeDesktop::executablePath(std::int32_t pid) {
    std::lock_guard guard(lock_);
    auto found = processes_.find(pid);
    if (found == processes_.end()) {
        return std::nullopt;
    }
    if (found->second.pathOverridden) {
        return found->second.executablePathOverride;
    }
    return found->second.executablePath;
}

bool FakeDesktop::isTerminated(std::int32_t pid) {
    std::lock_guard guard(lock_);
    // A pid that was never added also counts as terminated.
    return !processes_.contains(pid);
}

// ---- Windows, spaces, session --------------------------------------------------------------------------

RawWindowEntry FakeDesktop::window(std::uint32_t id, std::int32_t pid, std::string title, double x, double y,
                                   double width, double height) {
    // Builds an entry for an ordinary on-screen window without adding it to the desktop; addWindow
    // does that. The owner name is a placeholder such as "pid42", which addWindow can later
    // recognise and replace.
    RawWindowEntry entry;
    entry.number = id;
    entry.ownerPID = pid;
    entry.layer = windowlayer::kNormal;
    entry.bounds = RawWindowBounds{x, y, width, height};
    entry.ownerName = "pid" + std::to_string(pid);
    entry.name = std::move(title);
    entry.isOnScreen = true;
    return entry;
}

void FakeDesktop::addWindow(RawWindowEntry entry, bool inFront) {
    std::lock_guard guard(lock_);
    if (entry.ownerPID) {
        auto process = processes_.find(*entry.ownerPID);
        // Only the placeholder made by window() is replaced: "pid42" becomes the name of process
        // 42, while a name the test chose itself is kept. The process must be added before the
        // window for this to happen.
        if (process != processes_.end() && entry.ownerName == "pid" + std::to_string(*entry.ownerPID)) {
            entry.ownerName = process->second.name;
        }
    }
    // Both scripted flags start false, so the window reports space 1 and display "main" until a
    // test sets something else.
    Window window{std::move(entry), {}, false, {}, false};
    if (inFront) {
        // windows_ is ordered front to back. Hit testing and the window list rely on this, so a
        // window in front goes to the start.
        windows_.insert(windows_.begin(), std::move(window));
    } else {
        windows_.push_back(std::move(window));
    }
}

void FakeDesktop::removeWindow(std::uint32_t id) {
    std::lock_guard guard(lock_);
    std::erase_if(windows_, [id](const Window& w) { return w.entry.number == id; });
}

void FakeDesktop::moveWindow(std::uint32_t id, double x, double y, double width, double height) {
    std::lock_guard guard(lock_);
    for (auto& window : windows_) {
        if (window.entry.number == id) {
            // Changes the window list's frame alone. Position and size attributes in the
            // accessibility tree are separate and must be scripted to match if a test needs both.
            // An unknown id is ignored.
            window.entry.bounds = RawWindowBounds{x, y, width, height};
        }
    }
}

void FakeDesktop::raiseWindowLocked(std::uint32_t id) {
    auto found = std::find_if(windows_.begin(), windows_.end(),
                              [id](const Window& w) { return w.entry.number == id; });
    if (found != windows_.end()) {
        // Moves one window to the front and keeps the order of the rest: raising C in A, B, C
        // gives C, A, B. An unknown id changes nothing.
        std::rotate(windows_.begin(), found, found + 1);
    }
}

void FakeDesktop::raiseWindow(std::uint32_t id) {
    std::lock_guard guard(lock_);
    raiseWindowLocked(id);
}

void FakeDesktop::setWindowEntry(std::uint32_t id, RawWindowEntry entry) {
    std::lock_guard guard(lock_);
    for (auto& window : windows_) {
        if (window.entry.number == id) {
            // Replaces the whole entry, including its number, so later calls must use the number
            // of the new entry. The place in the front-to-back order and any scripted spaces or
            // display are kept.
            window.entry = entry;
            return;
        }
    }
}

void FakeDesktop::setWindowListAvailable(bool available) {
    std::lock_guard guard(lock_);
    // Affects windowList alone, which then answers nullopt instead of an empty list. Hit testing,
    // spaces and capture keep using the stored windows.
    windowListAvailable_ = available;
}

void FakeDesktop::setWindowSpaces(std::uint32_t id, std::optional<std::vector<RawSpaceNumber>> spaces) {
    std::lock_guard guard(lock_);
    for (auto& window : windows_) {
        if (window.entry.number == id) {
            window.spaces = std::move(spaces);
            // Records that a value was set even when that value is nullopt, so spacesOfWindow can
            // tell a scripted failure from the default.
            window.spacesScripted = true;
            return;
        }
    }
}

void FakeDesktop::setWindowDisplay(std::uint32_t id, std::optional<std::string> display) {
    std::lock_guard guard(lock_);
    for (auto& window : windows_) {
        if (window.entry.number == id) {
            window.display = std::move(display);
            // As with spaces, the flag makes a scripted nullopt differ from a display that was
            // never set.
            window.displayScripted = true;
            return;
        }
    }
}

void FakeDesktop::setCurrentSpace(const std::string& display, std::optional<std::uint64_t> space) {
    std::lock_guard guard(lock_);
    // The entry is stored even for nullopt, which then hides the default space of "main" instead
    // of restoring it.
    currentSpaces_[display] = space;
}

void FakeDesktop::setSessionFacts(SessionFacts facts) {
    std::lock_guard guard(lock_);
    session_ = facts;
}

void FakeDesktop::setFrontProcess(std::optional<std::int32_t> pid) {
    std::lock_guard guard(lock_);
    frontPID_ = pid;
}

void FakeDesktop::setWindowAtPoint(
    std::optional<std::function<std::optional<std::uint32_t>(double, double)>> lookup) {
    std::lock_guard guard(lock_);
    // An engaged optional replaces the built-in hit test completely, and the function inside must
    // be callable. Passing nullopt returns to the test against the stored frames.
    windowAtPoint_ = std::move(lookup);
}

void FakeDesktop::setActivateWindowRefused(bool refused) {
    std::lock_guard guard(lock_);
    activateWindowRefused_ = refused;
}

std::vector<std::uint32_t> FakeDesktop::activatedWindows() const {
    std::lock_guard guard(lock_);
    return activatedWindows_;
}

std::optional<std::vector<RawWindowEntry>> FakeDesktop::windowList() {
    std::lock_guard guard(lock_);
    if (!windowListAvailable_) {
        return std::nullopt;
    }
    std::vector<RawWindowEntry> list;
    list.reserve(windows_.size());
    for (const auto& window : windows_) {
        list.push_back(window.entry);
    }
    return list;
}

SessionFacts FakeDesktop::sessionFacts() {
    std::lock_guard guard(lock_);
    return session_;
}

std::optional<std::vector<RawSpaceNumber>> FakeDesktop::spacesOfWindow(std::uint32_t window) {
    std::lock_guard guard(lock_);
    for (const auto& w : windows_) {
        if (w.entry.number == window) {
            if (w.spacesScripted) {
                return w.spaces;
            }
            // This default matches the current space of "main" in currentSpaceOfDisplay, so a
            // window nobody scripted counts as being on the visible space. The two defaults must
            // change together.
            return std::vector<RawSpaceNumber>{1};
        }
    }
    return std::nullopt;
}

std::optional<std::string> FakeDesktop::displayOfWindow(std::uint32_t window) {
    std::lock_guard guard(lock_);
    for (const auto& w : windows_) {
        if (w.entry.number == window) {
            return w.displayScripted ? w.display : std::optional<std::string>("main");
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> FakeDesktop::currentSpaceOfDisplay(const std::string& display) {
    std::lock_guard guard(lock_);
    auto found = currentSpaces_.find(display);
    if (found != currentSpaces_.end()) {
        // A scripted entry is returned even when it holds nullopt; the default below covers just a
        // display with no entry, and among those only "main" has a space.
        return found->second;
    }
    return display == "main" ? std::optional<std::uint64_t>(1) : std::nullopt;
}

std::optional<std::int32_t> FakeDesktop::frontProcessPID() {
    std::lock_guard guard(lock_);
    return frontPID_;
}

std::optional<std::uint32_t> FakeDesktop::windowNumberAt(double x, double y) {
    std::optional<std::function<std::optional<std::uint32_t>(double, double)>> lookup;
    {
        std::lock_guard guard(lock_);
        // The lookup is copied so that it can run after the lock is released and may itself query
        // or change the desktop.
        lookup = windowAtPoint_;
        if (!lookup) {
            for (const auto& window : windows_) {
                if (window.entry.isOnScreen.value_or(false) && window.entry.bounds &&
                    contains(*window.entry.bounds, x, y)) {
                    // The list runs front to back, so the first frame containing the point belongs
                    // to the topmost window. Windows that are off screen, or do not say whether
                    // they are on screen, are passed over.
                    return window.entry.number;
                }
            }
            return std::nullopt;
        }
    }
    return (*lookup)(x, y);
}

bool FakeDesktop::activateWindow(std::uint32_t window) {
    std::lock_guard guard(lock_);
    // The attempt is logged before the refusal is checked, so activatedWindows also lists refused
    // requests.
    activatedWindows_.push_back(window);
    if (activateWindowRefused_) {
        return false;
    }
    for (const auto& w : windows_) {
        if (w.entry.number == window) {
            // The owner becomes the front process even if a frontmost application was scripted
            // separately; that scripted value is not touched here. A window without an owner
            // leaves no front process.
            frontPID_ = w.entry.ownerPID;
        }
    }
    // Raises this single window, whereas activate brings forward all windows of a process. An
    // unknown window id still answers true but moves nothing.
    raiseWindowLocked(window);
    return true;
}

// ---- Accessibility -------------------------------------------------------------------------------------

AXElement FakeDesktop::handleFor(const std::string& id) const {
    // Makes a new handle object on each call. Handles to the same element are matched by their
    // identity string, not by object address.
    return AXElement(std::make_shared<FakeElementObject>(id));
}

// Needs the lock held, and the pointer must not be kept after it is released. Elements marked
// removed are found too, so callers that care must check the flag; nullptr means the id has no
// entry.
FakeDesktop::Element* FakeDesktop::findElement(const AXElement& element) {
    auto found = elements_.find(std::string(element.identity()));
    return found == elements_.end() ? nullptr : &found->second;
}

const FakeDesktop::Element* FakeDesktop::findElement(const AXElement& element) const {
    auto found = elements_.find(std::string(element.identity()));
    return found == elements_.end() ? nullptr : &found->second;
}

FakeDesktop::Element& FakeDesktop::scripted(const AXElement& element) {
    auto* stored = findElement(element);
    // An element marked removed still has an entry and can be scripted; only an id without an
    // entry throws, which exposes a mistaken handle in the test at once.
    if (!stored) {
        throw std::invalid_argument("FakeDesktop: no element " + std::string(element.identity()));
    }
    return *stored;
}

// Returns the existing element or creates one with just a role. The process need not exist yet:
// accessibility calls on the element answer kInvalidElement until it does. The caller holds the
// lock.
FakeDesktop::Element& FakeDesktop::applicationElementLocked(std::int32_t pid) {
    auto id = applicationID(pid);
    auto found = elements_.find(id);
    if (found != elements_.end()) {
        return found->second;
    }
    Element element;
    element.id = id;
    element.pid = pid;
    element.attributes.emplace(std::string(axname::kRole), AXAttributeValue{std::string("AXApplication")});
    return elements_.emplace(id, std::move(element)).first->second;
}

AXElement FakeDesktop::addElement(std::int32_t pid, std::optional<AXElement> parent,
                                  std::map<std::string, AXAttributeValue> attributes) {
    std::lock_guard guard(lock_);
    std::string parentID = parent ? std::string(parent->identity()) : applicationElementLocked(pid).id;
    // The counter is shared by all processes and does not restart, so the id of a vanished element
    // is not given to a later one, even when its pid is reused.
    std::string id = std::to_string(pid) + ":" + std::to_string(nextElement_++);
    Element element;
    element.id = id;
    element.pid = pid;
    for (auto& [name, value] : attributes) {
        element.attributes.emplace(name, std::move(value));
    }
    // Set after the caller's attributes, so a parent supplied among them is overwritten and the
    // link upwards matches the element the child is added to.
    element.attributes.insert_or_assign(std::string(axname::kParent), AXAttributeValue{handleFor(parentID)});
    elements_.emplace(id, std::move(element));
    auto& parentElement = elements_.at(parentID);
    auto children = parentElement.attributes.find(axname::kChildren);
    // A parent with no children list, or with a value of another kind under that name, gets an
    // empty list first, so the std::get below finds an array.
    if (children == parentElement.attributes.end() || !children->second.is<AXAttributeValue::Array>()) {
        parentElement.attributes.insert_or_assign(std::string(axname::kChildren),
                                                  AXAttributeValue{AXAttributeValue::Array{}});
        children = parentElement.attributes.find(axname::kChildren);
    }
    // Appending keeps the order in which children were added. That order also decides which of two
    // overlapping children hitTest tries first.
    std::get<AXAttributeValue::Array>(children->second.value).push_back(AXAttributeValue{handleFor(id)});
    return handleFor(id);
}

void FakeDesktop::setAttribute(const AXElement& element, std::string name,
                               std::optional<AXAttributeValue> value) {
    std::lock_guard guard(lock_);
    auto& stored = scripted(element);
    if (value) {
        stored.attributes.insert_or_assign(std::move(name), std::move(*value));
    } else {
        auto found = stored.attributes.find(name);
        if (found != stored.attributes.end()) {
            stored.attributes.erase(found);
        }
    }
}

// Reads the stored value directly for the test's own checks: it is not counted, runs no hook and
// ignores scripted errors, and it works on removed elements as well.
std::optional<AXAttributeValue> FakeDesktop::attributeOf(const AXElement& element,
                                                         std::string_view name) const {
    std::lock_guard guard(lock_);
    const auto* stored = findElement(element);
    if (!stored) {
        return std::nullopt;
    }
    auto found = stored->attributes.find(name);
    return found == stored->attributes.end() ? std::nullopt : std::optional<AXAttributeValue>(found->second);
}

// Removes references to the child from the parent's list. A missing parent, a missing list or a
// value that is no array is left alone, since a test may have replaced any of them. The caller
// holds the lock.
void FakeDesktop::detachChild(const std::string& parentID, const std::string& childID) {
    auto parent = elements_.find(parentID);
    if (parent == elements_.end()) {
        return;
    }
    auto children = parent->second.attributes.find(axname::kChildren);
    if (children == parent->second.attributes.end()) {
        return;
    }
    if (auto* array = std::get_if<AXAttributeValue::Array>(&children->second.value)) {
        std::erase_if(*array, [&](const AXAttributeValue& v) {
            const auto* child = v.get<AXElement>();
            return child && child->identity() == childID;
        });
    }
}

void FakeDesktop::removeElement(const AXElement& element) {
    std::lock_guard guard(lock_);
    auto* stored = findElement(element);
    if (!stored) {
        return;
    }
    // Marks this element alone and keeps its entry, so old handles get kInvalidElement. Its
    // descendants are not marked, but a hit test from the application no longer reaches them
    // through this element. An unknown element is ignored.
    stored->removed = true;
    auto parent = stored->attributes.find(axname::kParent);
    if (parent != stored->attributes.end()) {
        if (const auto* parentElement = parent->second.get<AXElement>()) {
            detachChild(std::string(parentElement->identity()), stored->id);
        }
    }
}

void FakeDesktop::setElementError(const AXElement& element, AXError error) {
    std::lock_guard guard(lock_);
    scripted(element).error = error;
}

void FakeDesktop::setAttributeError(const AXElement& element, std::string name, AXError error) {
    std::lock_guard guard(lock_);
    auto& errors = scripted(element).attributeErrors;
    // Success is stored as the absence of an entry. The readers rely on this: they treat any entry
    // they find as a failure without comparing its value.
    if (error == axerror::kSuccess) {
        auto found = errors.find(name);
        if (found != errors.end()) {
            errors.erase(found);
        }
    } else {
        errors.insert_or_assign(std::move(name), error);
    }
}

void FakeDesktop::setBatchError(const AXElement& element, AXError error) {
    std::lock_guard guard(lock_);
    scripted(element).batchError = error;
}

void FakeDesktop::setSettable(const AXElement& element, std::string name, bool settable) {
    std::lock_guard guard(lock_);
    scripted(element).settable.insert_or_assign(std::move(name), settable);
}

void FakeDesktop::setActionNames(const AXElement& element, AXAttributeValue::Array names) {
    std::lock_guard guard(lock_);
    scripted(element).actions = std::move(names);
}

void FakeDesktop::setActionHandler(const AXElement& element,
                                   std::function<AXError(std::string_view)> handler) {
    std::lock_guard guard(lock_);
    scripted(element).actionHandler = std::move(handler);
}

void FakeDesktop::setWindowNumber(const AXElement& element, std::uint32_t window) {
    std::lock_guard guard(lock_);
    scripted(element).windowNumber = window;
}

void FakeDesktop::setWindowNumberLookupAvailable(bool available) {
    std::lock_guard guard(lock_);
    windowNumberLookup_ = available;
}

void FakeDesktop::setTrusted(bool trusted) {
    std::lock_guard guard(lock_);
    trusted_ = trusted;
}

void FakeDesktop::setWriteError(const AXElement& element, AXError error) {
    std::lock_guard guard(lock_);
    scripted(element).writeError = error;
}

void FakeDesktop::setAccessibilityHook(std::function<void(std::string_view, const AXElement&)> hook) {
    std::lock_guard guard(lock_);
    accessibilityHook_ = std::move(hook);
}

std::vector<FakeDesktop::AXWrite> FakeDesktop::accessibilityWrites() const {
    std::lock_guard guard(lock_);
    return writes_;
}

std::vector<FakeDesktop::AXPerformed> FakeDesktop::performedActions() const {
    std::lock_guard guard(lock_);
    return performed_;
}

// Returns nullopt both for an unknown element and for one whose timeout was not set.
std::optional<float> FakeDesktop::messagingTimeout(const AXElement& element) const {
    std::lock_guard guard(lock_);
    const auto* stored = findElement(element);
    return stored ? stored->timeout : std::nullopt;
}

std::size_t FakeDesktop::accessibilityCallCount() const {
    std::lock_guard guard(lock_);
    return accessibilityCalls_;
}

std::size_t FakeDesktop::prefetchCount() const {
    std::lock_guard guard(lock_);
    return prefetches_;
}

std::size_t FakeDesktop::livePrefetchScopes() const {
    // Needs no lock because the counter is atomic; scopes end without taking the desktop's lock.
    return livePrefetches_->load();
}

// Common entry of the element calls. It counts, runs the hook, and then checks trust, existence
// and the scripted error in that order, so missing trust hides the other failures. Calls that fail
// are counted as well.
AXError FakeDesktop::beginAccessibilityCall(std::string_view call, const AXElement& element) {
    std::function<void(std::string_view, const AXElement&)> hook;
    {
        std::lock_guard guard(lock_);
        ++accessibilityCalls_;
        // The hook is copied so that it can run without the lock and may even replace itself
        // through setAccessibilityHook while running.
        hook = accessibilityHook_;
    }
    if (hook) {
        hook(call, element);
    }
    // The state is checked after the hook, so an element the hook removes is already seen as
    // vanished by the call that triggered it.
    std::lock_guard guard(lock_);
    if (!trusted_) {
        return axerror::kAPIDisabled;
    }
    const auto* stored = findElement(element);
    // An element lives while it was not removed and its process runs (scripted trees may be built first).
    if (!stored || stored->removed || !processes_.contains(stored->pid)) {
        return axerror::kInvalidElement;
    }
    return stored->error;
}

bool FakeDesktop::isProcessTrusted() {
    std::lock_guard guard(lock_);
    return trusted_;
}

// Answers a handle for any pid without going through beginAccessibilityCall, so it is not counted
// and cannot fail. Problems such as a missing process show up in the first call made on the
// handle.
AXElement FakeDesktop::applicationElement(std::int32_t pid) {
    std::lock_guard guard(lock_);
    return handleFor(applicationElementLocked(pid).id);
}

AXError FakeDesktop::setMessagingTimeout(const AXElement& element, float seconds) {
    if (auto error = beginAccessibilityCall("setMessagingTimeout", element)) {
        return error;
    }
    std::lock_guard guard(lock_);
    // The lock was released after the checks in beginAccessibilityCall, and reusePid may have
    // erased an application element since then. The lookup is therefore repeated; the other
    // element calls do the same.
    auto* stored = findElement(element);
    if (!stored) {
        return axerror::kInvalidElement;
    }
    stored->timeout = seconds;
    return axerror::kSuccess;
}

AXReply<AXAttributeValue> FakeDesktop::copyAttributeValue(const AXElement& element, std::string_view name) {
    if (auto error = beginAccessibilityCall("copyAttributeValue", element)) {
        return {error, std::nullopt};
    }
    std::lock_guard guard(lock_);
    const auto* stored = findElement(element);
    if (!stored) {
        return {axerror::kInvalidElement, std::nullopt};
    }
    // A scripted error takes precedence over a stored value, so a test can make an attribute fail
    // and later clear the error to get the old value back.
    auto error = stored->attributeErrors.find(name);
    if (error != stored->attributeErrors.end()) {
        return {error->second, std::nullopt};
    }
    auto found = stored->attributes.find(name);
    if (found == stored->attributes.end()) {
        return {axerror::kNoValue, std::nullopt};
    }
    return {axerror::kSuccess, found->second};
}

AXReply<AXAttributeValue::Array> FakeDesktop::copyMultipleAttributeValues(
    const AXElement& element, std::span<const std::string_view> names) {
    if (auto error = beginAccessibilityCall("copyMultipleAttributeValues", element)) {
        return {error, std::nullopt};
    }
    std::lock_guard guard(lock_);
    const auto* stored = findElement(element);
    if (!stored) {
        return {axerror::kInvalidElement, std::nullopt};
    }
    // Fails the batch as a whole and affects no single read, so a test can check that a caller
    // falls back to reading attributes one by one.
    if (stored->batchError != axerror::kSuccess) {
        return {stored->batchError, std::nullopt};
    }
    AXAttributeValue::Array values;
    values.reserve(names.size());
    // Produces one value per name in the order asked, so the results line up by index. Asking for
    // a role that exists and a title that does not gives the role followed by an error box with
    // kNoValue, and the call as a whole still succeeds.
    for (auto name : names) {
        auto error = stored->attributeErrors.find(name);
        if (error != stored->attributeErrors.end()) {
            values.push_back(AXAttributeValue{AXErrorBox{error->second}});
            continue;
        }
        auto found = stored->attributes.find(name);
        values.push_back(found == stored->attributes.end() ? AXAttributeValue{AXErrorBox{axerror::kNoValue}}
                                                           : found->second);
    }
    return {axerror::kSuccess, std::move(values)};
}

AXReply<bool> FakeDesktop::isAttributeSettable(const AXElement& element, std::string_view name) {
    if (auto error = beginAccessibilityCall("isAttributeSettable", element)) {
        return {error, std::nullopt};
    }
    std::lock_guard guard(lock_);
    const auto* stored = findElement(element);
    if (!stored) {
        return {axerror::kInvalidElement, std::nullopt};
    }
    auto error = stored->attributeErrors.find(name);
    if (error != stored->attributeErrors.end()) {
        return {error->second, std::nullopt};
    }
    auto found = stored->settable.find(name);
    // An attribute that was not scripted is reported as not settable, with success.
    // setAttributeValue does not consult this answer; to make a write fail, script an error.
    return {axerror::kSuccess, found != stored->settable.end() && found->second};
}

AXError FakeDesktop::setAttributeValue(const AXElement& element, std::string_view name,
                                       const AXAttributeValue& value) {
    if (auto error = beginAccessibilityCall("setAttributeValue", element)) {
        return error;
    }
    std::lock_guard guard(lock_);
    auto* stored = findElement(element);
    if (!stored) {
        return axerror::kInvalidElement;
    }
    // Logged before the error checks, so accessibilityWrites also shows writes that were refused
    // afterwards. Writes stopped by beginAccessibilityCall are not in the log.
    writes_.push_back(AXWrite{stored->id, std::string(name), value});
    if (stored->writeError != axerror::kSuccess) {
        return stored->writeError;
    }
    // An error scripted for an attribute fails writes as well as reads, but the element's own
    // write error comes first.
    auto error = stored->attributeErrors.find(name);
    if (error != stored->attributeErrors.end()) {
        return error->second;
    }
    // Changes the tree alone: writing a position does not move the matching entry in the window
    // list.
    stored->attributes.insert_or_assign(std::string(name), value);
    return axerror::kSuccess;
}

AXReply<AXAttributeValue::Array> FakeDesktop::copyActionNames(const AXElement& element) {
    if (auto error = beginAccessibilityCall("copyActionNames", element)) {
        return {error, std::nullopt};
    }
    std::lock_guard guard(lock_);
    const auto* stored = findElement(element);
    if (!stored) {
        return {axerror::kInvalidElement, std::nullopt};
    }
    return {axerror::kSuccess, stored->actions};
}

AXError FakeDesktop::performAction(const AXElement& element, std::string_view action) {
    if (auto error = beginAccessibilityCall("performAction", element)) {
        return error;
    }
    std::function<AXError(std::string_view)> handler;
    {
        std::lock_guard guard(lock_);
        auto* stored = findElement(element);
        if (!stored) {
            return axerror::kInvalidElement;
        }
        // Logged before the handler runs, so the handler itself can already see the action in
        // performedActions. The action is not checked against the scripted action names.
        performed_.push_back(AXPerformed{stored->id, std::string(action)});
        handler = stored->actionHandler;
    }
    // Runs without the lock so that the handler can change the desktop, for example by closing a
    // window or ending the process.
    return handler ? handler(action) : axerror::kSuccess;
}

// Finds the deepest element at the point by descending through children whose frame contains it,
// taking the first child that yields a hit. Called with the lock held. The starting element's own
// frame is not checked.
std::optional<AXElement> FakeDesktop::hitTest(const std::string& id, double x, double y, int depth) const {
    // The depth cap keeps a scripted cycle from recursing without end.
    if (depth > 64) {
        return std::nullopt;
    }
    auto found = elements_.find(id);
    // A removed child yields no hit, so the search goes on with its next sibling.
    if (found == elements_.end() || found->second.removed) {
        return std::nullopt;
    }
    const auto& attributes = found->second.attributes;
    auto children = attributes.find(axname::kChildren);
    if (children != attributes.end()) {
        if (const auto* array = children->second.get<AXAttributeValue::Array>()) {
            for (const auto& child : *array) {
                const auto* handle = child.get<AXElement>();
                if (!handle) {
                    continue;
                }
                auto childElement = elements_.find(std::string(handle->identity()));
                if (childElement == elements_.end()) {
                    continue;
                }
                const auto& childAttributes = childElement->second.attributes;
                auto position = childAttributes.find(axname::kPosition);
                auto size = childAttributes.find(axname::kSize);
                // A child lacking a position or size is skipped together with its whole subtree,
                // so a container needs a frame for the elements inside it to be hit.
                if (position == childAttributes.end() || size == childAttributes.end()) {
                    continue;
                }
                const auto* p = position->second.get<AXPoint>();
                const auto* s = size->second.get<AXSize>();
                if (p && s && x >= p->x && y >= p->y && x < p->x + s->width && y < p->y + s->height) {
                    if (auto deeper = hitTest(childElement->first, x, y, depth + 1)) {
                        return deeper;
                    }
                }
            }
        }
    }
    // At depth 0 the result is nullopt, because reaching this line there means that no child was
    // hit; the application element itself is not reported. Deeper down, an element without a
    // matching child is the answer.
    return depth == 0 ? std::nullopt : std::optional<AXElement>(handleFor(id));
}

AXReply<AXElement> FakeDesktop::copyElementAtPosition(const AXElement& application, double x, double y) {
    if (auto error = beginAccessibilityCall("copyElementAtPosition", application)) {
        return {error, std::nullopt};
    }
    std::lock_guard guard(lock_);
    auto hit = hitTest(std::string(application.identity()), x, y, 0);
    if (!hit) {
        // A point that hits nothing is reported as kNoValue, not as the application element.
        return {axerror::kNoValue, std::nullopt};
    }
    return {axerror::kSuccess, *hit};
}

bool FakeDesktop::hasWindowNumberLookup() {
    std::lock_guard guard(lock_);
    return windowNumberLookup_;
}

AXReply<std::uint32_t> FakeDesktop::windowNumber(const AXElement& element) {
    if (auto error = beginAccessibilityCall("windowNumber", element)) {
        return {error, std::nullopt};
    }
    std::lock_guard guard(lock_);
    const auto* stored = findElement(element);
    if (!stored) {
        return {axerror::kInvalidElement, std::nullopt};
    }
    if (!stored->windowNumber) {
        // An element without a scripted number answers success with 0, so callers must treat 0 as
        // "no window" rather than wait for an error. This call also does not consult the flag
        // behind hasWindowNumberLookup.
        return {axerror::kSuccess, 0u};
    }
    return {axerror::kSuccess, *stored->windowNumber};
}

std::unique_ptr<AXPrefetchScope> FakeDesktop::prefetchTree(const AXElement& application, float) {
    // Any failure, including missing trust, yields no scope and is not counted as a prefetch,
    // though it does count as an accessibility call.
    if (beginAccessibilityCall("prefetchTree", application) != axerror::kSuccess) {
        return nullptr;
    }
    std::lock_guard guard(lock_);
    ++prefetches_;
    return std::make_unique<FakePrefetch>(livePrefetches_);
}

// ---- Events --------------------------------------------------------------------------------------------

void FakeDesktop::setEventSourceAvailable(bool available) {
    std::lock_guard guard(lock_);
    // This flag and the routing flag are only reported to callers. The post methods do not check
    // them and record events either way.
    sourceAvailable_ = available;
}

void FakeDesktop::setWindowRoutingAvailable(bool available) {
    std::lock_guard guard(lock_);
    routingAvailable_ = available;
}

std::vector<PostedEvent> FakeDesktop::postedEvents() const {
    std::lock_guard guard(lock_);
    return posted_;
}

void FakeDesktop::clearPostedEvents() {
    std::lock_guard guard(lock_);
    posted_.clear();
}

void FakeDesktop::setPostHook(std::function<void(const PostedEvent&)> hook) {
    std::lock_guard guard(lock_);
    postHook_ = std::move(hook);
}

EventPoint FakeDesktop::systemPointer() const {
    std::lock_guard guard(lock_);
    return pointer_;
}

bool FakeDesktop::sourceAvailable() {
    std::lock_guard guard(lock_);
    return sourceAvailable_;
}

bool FakeDesktop::windowRoutingAvailable() {
    std::lock_guard guard(lock_);
    return routingAvailable_;
}

void FakeDesktop::postToProcess(const InputEvent& event, std::int32_t pid) {
    std::function<void(const PostedEvent&)> hook;
    PostedEvent posted{event, pid};
    {
        std::lock_guard guard(lock_);
        posted_.push_back(posted);
        // The event is already recorded when the hook runs, so the hook finds it in postedEvents.
        // It runs without the lock and may change the desktop in response to the input.
        hook = postHook_;
    }
    if (hook) {
        hook(posted);
    }
}

void FakeDesktop::postToSystem(const InputEvent& event) {
    std::function<void(const PostedEvent&)> hook;
    PostedEvent posted{event, std::nullopt};
    {
        std::lock_guard guard(lock_);
        posted_.push_back(posted);
        // Only events posted to the system move the pointer; postToProcess leaves it where it is,
        // which lets a test check that targeted input did not disturb it.
        pointer_ = event.location;
        hook = postHook_;
    }
    if (hook) {
        hook(posted);
    }
}

std::uint64_t FakeDesktop::uptimeNanoseconds() {
    std::lock_guard guard(lock_);
    // Advances on every reading, so two stamps are never equal.
    uptime_ += 1000;
    return uptime_;
}

// ---- Pasteboard ----------------------------------------------------------------------------------------

void FakeDesktop::pasteboardHook(std::string_view call) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard guard(lock_);
        hook = pasteboardHook_;
    }
    if (hook) {
        hook(call);
    }
}

void FakeDesktop::foreignWrite(PasteboardContents items) {
    std::lock_guard guard(lock_);
    items_.clear();
    for (auto& item : items) {
        items_.push_back(StoredItem{std::move(item), nullptr, {}});
    }
    // One write raises the count once, however many items it brings. No hook runs, so a pasteboard
    // hook can call this without recursing.
    ++changeCount_;
}

// Returns the stored bytes alone. A type that is merely promised by a provider is missing until
// readAsApplication has fetched it.
FakeDesktop::PasteboardContents FakeDesktop::pasteboardContents() const {
    std::lock_guard guard(lock_);
    PasteboardContents contents;
    for (const auto& item : items_) {
        contents.push_back(item.data);
    }
    return contents;
}

// Reads as a pasting application would, from the first item. Stored bytes are preferred; otherwise
// the provider is asked without the lock, since it may call back into the desktop. Types marked
// unreadable are not considered here.
std::optional<PasteboardBytes> FakeDesktop::readAsApplication(std::string_view type) {
    std::shared_ptr<PasteboardDataProvider> provider;
    bool refuse = false;
    std::int64_t count = 0;
    {
        std::lock_guard guard(lock_);
        if (items_.empty()) {
            return std::nullopt;
        }
        auto& item = items_.front();
        for (const auto& [t, bytes] : item.data) {
            if (t == type) {
                return bytes;
            }
        }
        if (!item.provider || std::find(item.providedTypes.begin(), item.providedTypes.end(), type) ==
                                  item.providedTypes.end()) {
            return std::nullopt;
        }
        // The shared pointer keeps the provider alive during the call even if the pasteboard is
        // cleared meanwhile. The change count is noted with it, to detect such a change
        // afterwards.
        provider = item.provider;
        refuse = suppliedDataRefused_;
        count = changeCount_;
    }
    FakeSink sink(refuse, std::string(type));
    provider->provideData(sink, std::string(type));
    if (!sink.supplied) {
        return std::nullopt;
    }
    std::lock_guard guard(lock_);
    // The bytes are kept for later reads only if the pasteboard is still the same. If the count
    // was 5 when the provider was asked and is 6 now, the front item may be another one, so the
    // bytes are returned but not stored.
    if (changeCount_ == count && !items_.empty()) {
        items_.front().data.emplace_back(std::string(type), *sink.supplied);
    }
    return sink.supplied;
}

void FakeDesktop::setPasteboardWriteRefused(bool refused) {
    std::lock_guard guard(lock_);
    writeRefused_ = refused;
}

void FakeDesktop::setItemDataRefused(std::string type, bool refused) {
    std::lock_guard guard(lock_);
    // Takes effect for later setData calls on items being built; items already written keep their
    // data.
    if (refused) {
        refusedItemTypes_.insert(std::move(type));
    } else {
        refusedItemTypes_.erase(type);
    }
}

void FakeDesktop::setProviderRefused(bool refused) {
    std::lock_guard guard(lock_);
    providerRefused_ = refused;
}

void FakeDesktop::setSuppliedDataRefused(bool refused) {
    std::lock_guard guard(lock_);
    suppliedDataRefused_ = refused;
}

void FakeDesktop::setPasteboardTypeUnreadable(std::string type, bool unreadable) {
    std::lock_guard guard(lock_);
    if (unreadable) {
        unreadableTypes_.insert(std::move(type));
    } else {
        unreadableTypes_.erase(type);
    }
}

void FakeDesktop::setPasteboardHook(std::function<void(std::string_view)> hook) {
    std::lock_guard guard(lock_);
    pasteboardHook_ = std::move(hook);
}

std::int64_t FakeDesktop::changeCount() {
    pasteboardHook("changeCount");
    std::lock_guard guard(lock_);
    return changeCount_;
}

std::optional<std::vector<std::vector<std::string>>> FakeDesktop::itemTypes() {
    pasteboardHook("itemTypes");
    std::lock_guard guard(lock_);
    // An empty pasteboard answers nullopt rather than an empty list.
    if (items_.empty()) {
        return std::nullopt;
    }
    std::vector<std::vector<std::string>> types;
    for (const auto& item : items_) {
        std::vector<std::string> itemTypes;
        for (const auto& [type, bytes] : item.data) {
            itemTypes.push_back(type);
        }
        for (const auto& type : item.providedTypes) {
            // Once a promised type has been fetched it is both in the data and in the promised
            // list, so the check keeps it from being listed twice. Stored types come first.
            if (std::find(itemTypes.begin(), itemTypes.end(), type) == itemTypes.end()) {
                itemTypes.push_back(type);
            }
        }
        types.push_back(std::move(itemTypes));
    }
    return types;
}

std::optional<PasteboardBytes> FakeDesktop::data(std::size_t item, std::string_view type) {
    pasteboardHook("data");
    std::lock_guard guard(lock_);
    // Out-of-range items and types marked unreadable answer nullopt although itemTypes may still
    // list the type.
    if (item >= items_.size() || unreadableTypes_.contains(type)) {
        return std::nullopt;
    }
    for (const auto& [t, bytes] : items_[item].data) {
        if (t == type) {
            return bytes;
        }
    }
    // A type that is only promised ends up here too: this read does not ask the provider, and it
    // succeeds once readAsApplication has stored the bytes.
    return std::nullopt;
}

std::unique_ptr<PasteboardItem> FakeDesktop::makeItem() {
    pasteboardHook("makeItem");
    return std::make_unique<FakeItem>(*this);
}

std::int64_t FakeDesktop::clearContents() {
    pasteboardHook("clearContents");
    std::lock_guard guard(lock_);
    items_.clear();
    // Raises the count even when there was nothing to clear, and returns the new value so the
    // caller can later notice other writes.
    return ++changeCount_;
}

bool FakeDesktop::writeItems(std::vector<std::unique_ptr<PasteboardItem>> items) {
    pasteboardHook("writeItems");
    std::lock_guard guard(lock_);
    if (writeRefused_) {
        return false;
    }
    std::vector<StoredItem> stored;
    for (auto& item : items) {
        auto* fake = dynamic_cast<FakeItem*>(item.get());
        // A null item fails the cast and is refused like an item of another kind or another
        // desktop.
        if (!fake || &fake->desktop_ != this) {
            return false;
        }
        stored.push_back(std::move(fake->item));
    }
    // Items reach the pasteboard only after all of them passed the check, so a refusal leaves its
    // contents and count unchanged. They are appended; a caller that wants to replace the contents
    // calls clearContents first.
    for (auto& item : stored) {
        items_.push_back(std::move(item));
    }
    ++changeCount_;
    return true;
}

// ---- Workspace -----------------------------------------------------------------------------------------

void FakeDesktop::addRunningApplication(RunningApplication application) {
    std::lock_guard guard(lock_);
    applications_.push_back(std::move(application));
}

void FakeDesktop::setFrontmostApplication(std::optional<std::int32_t> pid) {
    std::lock_guard guard(lock_);
    frontmostApplication_ = pid;
    // From now on the frontmost application is separate from the front process, even if the pid is
    // nullopt, so a test can make the two disagree.
    frontmostScripted_ = true;
}

void FakeDesktop::setApplicationDirectories(std::vector<std::string> directories) {
    std::lock_guard guard(lock_);
    applicationDirectories_ = std::move(directories);
}

void FakeDesktop::addBundle(std::string path, BundleDescription bundle) {
    std::lock_guard guard(lock_);
    bundles_.insert_or_assign(std::move(path), std::move(bundle));
}

void FakeDesktop::removeBundle(const std::string& path) {
    std::lock_guard guard(lock_);
    bundles_.erase(path);
}

void FakeDesktop::setLaunchScript(std::string bundlePath, FakeLaunchScript script) {
    std::lock_guard guard(lock_);
    launchScripts_.insert_or_assign(std::move(bundlePath), std::move(script));
}

void FakeDesktop::setActivationRefused(bool refused) {
    std::lock_guard guard(lock_);
    activationRefused_ = refused;
}

std::vector<std::int32_t> FakeDesktop::activatedApplications() const {
    std::lock_guard guard(lock_);
    return activated_;
}

std::vector<std::int32_t> FakeDesktop::unhiddenApplications() const {
    std::lock_guard guard(lock_);
    return unhidden_;
}

std::vector<std::string> FakeDesktop::launchedBundles() const {
    std::lock_guard guard(lock_);
    return launched_;
}

std::vector<RunningApplication> FakeDesktop::runningApplications() {
    std::lock_guard guard(lock_);
    return applications_;
}

std::optional<RunningApplication> FakeDesktop::runningApplication(std::int32_t pid) {
    std::lock_guard guard(lock_);
    for (auto& application : applications_) {
        if (application.pid != pid) {
            continue;
        }
        // Counts down launch progress one lookup at a time. With 2 scripted, the first two lookups
        // answer unfinished and the third sets finishedLaunching. Listing through
        // runningApplications does not advance it.
        auto pending = lookupsUntilFinished_.find(pid);
        if (pending != lookupsUntilFinished_.end()) {
            if (pending->second <= 0) {
                application.finishedLaunching = true;
                lookupsUntilFinished_.erase(pending);
            } else {
                --pending->second;
            }
        }
        return application;
    }
    return std::nullopt;
}

std::optional<std::int32_t> FakeDesktop::frontmostApplicationPID() {
    std::lock_guard guard(lock_);
    // Follows the front process until setFrontmostApplication is called. After that activate
    // updates both values, while activateWindow and setFrontProcess change just the front process.
    return frontmostScripted_ ? frontmostApplication_ : frontPID_;
}

std::vector<std::string> FakeDesktop::applicationDirectories() {
    std::lock_guard guard(lock_);
    return applicationDirectories_;
}

std::string FakeDesktop::bundleExtension() {
    return "desktop";
}

std::optional<BundleDescription> FakeDesktop::readBundle(const std::string& path) {
    std::lock_guard guard(lock_);
    auto found = bundles_.find(path);
    return found == bundles_.end() ? std::nullopt : std::optional<BundleDescription>(found->second);
}

std::optional<std::string> FakeDesktop::applicationPathForIdentifier(const std::string& identifier) {
    std::lock_guard guard(lock_);
    for (const auto& [path, bundle] : bundles_) {
        if (bundle.identifier == identifier) {
            return path;
        }
    }
    return std::nullopt;
}

// Follows the bundle's launch script, or the defaults when there is none. A launch adds a process
// and an application entry but no window, and it does not change which process is in front.
std::optional<std::int32_t> FakeDesktop::launchApplication(const std::string& bundlePath) {
    std::unique_lock guard(lock_);
    // Logged first, so launchedBundles also includes launches that throw or yield no process.
    launched_.push_back(bundlePath);
    FakeLaunchScript script;
    if (auto found = launchScripts_.find(bundlePath); found != launchScripts_.end()) {
        script = found->second;
    }
    if (script.failure) {
        throw *script.failure;
    }
    if (script.noProcess) {
        return std::nullopt;
    }
    std::optional<BundleDescription> bundle;
    if (auto found = bundles_.find(bundlePath); found != bundles_.end()) {
        bundle = found->second;
    }
    // The script's path wins over the bundle's; with neither, the executable is an empty string.
    std::string executable = script.executablePath.value_or(
        bundle ? bundle->executablePath.value_or(std::string()) : std::string());
    std::string name = bundle ? bundle->displayName.value_or("app") : "app";
    std::int32_t pid = nextLaunchPID_++;
    // addProcess takes the lock itself, so it must be released here. Script and bundle were
    // copied, so another thread changing them meanwhile does not affect this launch.
    guard.unlock();
    addProcess(pid, name, executable);
    guard.lock();
    RunningApplication application;
    application.pid = pid;
    application.localizedName = name;
    if (bundle) {
        application.bundleIdentifier = bundle->identifier;
    }
    application.bundlePath = bundlePath;
    application.executablePath = executable;
    application.activationPolicy = ActivationPolicy::regular;
    // Reported as finished at once only when no lookups are to be awaited and the process does not
    // exit while launching.
    application.finishedLaunching = script.lookupsUntilFinished <= 0 && !script.exitsDuringLaunch;
    applications_.push_back(application);
    if (script.lookupsUntilFinished > 0) {
        lookupsUntilFinished_[pid] = script.lookupsUntilFinished;
    }
    // Runs after the application entry was added, so that entry gets marked as terminated. The
    // caller still receives the pid and has to discover the exit itself.
    if (script.exitsDuringLaunch) {
        removeProcessLocked(pid);
    }
    return pid;
}

bool FakeDesktop::unhide(std::int32_t pid) {
    std::lock_guard guard(lock_);
    unhidden_.push_back(pid);
    return true;
}

// Brings a process to the front together with its windows: with windows A1, B1, A2, B2, activating
// B gives B1, B2, A1, A2. Refused attempts are logged but change nothing. The pid is not checked
// against the running processes.
bool FakeDesktop::activate(std::int32_t pid) {
    std::lock_guard guard(lock_);
    activated_.push_back(pid);
    if (activationRefused_) {
        return false;
    }
    frontPID_ = pid;
    if (frontmostScripted_) {
        frontmostApplication_ = pid;
    }
    // The application's windows come to the front, keeping their own order.
    std::stable_partition(windows_.begin(), windows_.end(),
                          [pid](const Window& w) { return w.entry.ownerPID == pid; });
    return true;
}

// ---- Code signing --------------------------------------------------------------------------------------

void FakeDesktop::setStaticCode(std::string path, std::optional<CodeSignature> signature) {
    std::lock_guard guard(lock_);
    staticCodes_.insert_or_assign(std::move(path), std::move(signature));
}

void FakeDesktop::setProcessCode(std::int32_t pid, std::optional<CodeSignature> signature) {
    std::lock_guard guard(lock_);
    processCodes_.insert_or_assign(pid, std::move(signature));
}

std::optional<CodeSignature> FakeDesktop::staticCode(const std::string& path) {
    std::lock_guard guard(lock_);
    auto found = staticCodes_.find(path);
    if (found != staticCodes_.end()) {
        return found->second;
    }
    // Unscripted code exists but carries no signature, like a local build.
    return CodeSignature{false, false, std::nullopt};
}

std::optional<CodeSignature> FakeDesktop::processCode(std::int32_t pid) {
    std::string path;
    {
        std::lock_guard guard(lock_);
        // A signature scripted for the pid is used first, even when no such process is running.
        if (auto found = processCodes_.find(pid); found != processCodes_.end()) {
            return found->second;
        }
        auto process = processes_.find(pid);
        if (process == processes_.end()) {
            return std::nullopt;
        }
        path = process->second.executablePath;
    }
    // Called after the lock is released, since staticCode takes it again. The path is the one the
    // process started with, not an override from setExecutablePath.
    return staticCode(path);
}

// ---- Capture -------------------------------------------------------------------------------------------

void FakeDesktop::setCaptureScript(FakeCaptureScript script) {
    std::lock_guard guard(lock_);
    captureScript_ = std::move(script);
}

std::size_t FakeDesktop::pendingCaptures() const {
    std::lock_guard guard(lock_);
    return pendingCaptures_.size();
}

void FakeDesktop::deliverPendingCaptures() {
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard guard(lock_);
        // The queue is emptied under the lock and then run without it. A completion that starts
        // another deferred capture puts it in the new queue, where it waits for the next call.
        pending.swap(pendingCaptures_);
    }
    for (auto& deliver : pending) {
        deliver();
    }
}

std::size_t FakeDesktop::captureRequests() const {
    std::lock_guard guard(lock_);
    return captureRequests_;
}

bool FakeDesktop::accessAllowed() {
    std::lock_guard guard(lock_);
    return captureScript_.accessAllowed;
}

void FakeDesktop::shareableContent(std::function<void(ShareableContentResult)> completion) {
    ShareableContentResult result;
    bool deferred = false;
    {
        std::lock_guard guard(lock_);
        // Counts requests for the content list; captureImage does not add to it.
        ++captureRequests_;
        deferred = captureScript_.deferred;
        // An error text takes precedence. With contentFailsWithoutError the result carries neither
        // windows nor a text, which a caller must also handle as a failure.
        if (captureScript_.contentError) {
            result.errorDescription = captureScript_.contentError;
        } else if (!captureScript_.contentFailsWithoutError) {
            std::vector<ShareableWindow> windows;
            for (const auto& window : windows_) {
                const auto& entry = window.entry;
                if (!entry.number) {
                    continue;
                }
                RawWindowBounds bounds = entry.bounds.value_or(RawWindowBounds{});
                // Missing bounds become zeros, so a window without a frame is listed with size 0
                // by 0, while one without a number is left out.
                windows.push_back(ShareableWindow{*entry.number, entry.ownerPID, bounds.x.value_or(0),
                                                  bounds.y.value_or(0), bounds.width.value_or(0),
                                                  bounds.height.value_or(0)});
            }
            result.windows = std::move(windows);
        }
        if (deferred) {
            // The result was computed at request time, so windows changed before delivery do not
            // appear in it. The completion runs in deliverPendingCaptures.
            pendingCaptures_.push_back([completion, result] { completion(result); });
            return;
        }
    }
    completion(std::move(result));
}

CaptureSurface FakeDesktop::surface(const ShareableWindow& window) {
    std::lock_guard guard(lock_);
    return CaptureSurface{window.width, window.height, captureScript_.pointPixelScale};
}

// Builds the scripted result from the requested size; the window plays no part. It reads the
// script without locking, so the caller must hold the lock.
CaptureImageResult FakeDesktop::makeImage(const ShareableWindow&, std::int64_t width, std::int64_t height) {
    CaptureImageResult result;
    if (captureScript_.imageError) {
        result.errorDescription = captureScript_.imageError;
        return result;
    }
    if (captureScript_.imageFailsWithoutError) {
        return result;
    }
    CapturedImage image;
    // An override lets the image come back in another size than requested, so callers can be
    // tested against a mismatch.
    image.width = captureScript_.imageWidthOverride.value_or(width);
    image.height = captureScript_.imageHeightOverride.value_or(height);
    // Caps the pixel buffer so a test with absurd sizes cannot exhaust memory.
    if (image.width > 0 && image.height > 0 && image.width <= 8192 && image.height <= 8192) {
        // Four bytes per pixel, so 100 by 50 gives 20000 bytes. With a size outside the limits the
        // buffer stays empty, while width and height still report the numbers.
        image.rgba.assign(static_cast<std::size_t>(image.width * image.height * 4), 0x80);
    }
    result.image = std::move(image);
    return result;
}

void FakeDesktop::captureImage(const ShareableWindow& window, std::int64_t pixelWidth,
                               std::int64_t pixelHeight, std::function<void(CaptureImageResult)> completion) {
    CaptureImageResult result;
    {
        std::lock_guard guard(lock_);
        result = makeImage(window, pixelWidth, pixelHeight);
        if (captureScript_.deferred) {
            pendingCaptures_.push_back([completion, result] { completion(result); });
            return;
        }
    }
    completion(std::move(result));
}

}  // namespace vek::testing
