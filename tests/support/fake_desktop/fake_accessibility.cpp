/*
 * Simulates an accessibility tree in memory. Elements live in one map keyed by id, and a handle
 * carries just that id, so using a handle means looking it up again. Tests script the tree through
 * the setters; calls on an element first pass beginAccessibilityCall(), which counts them, runs
 * the hook and checks trust and liveness, and then take lock_ again to do their work. Removed
 * elements stay in the map with a flag, so old handles answer kInvalidElement. lock_ guards the
 * map, the logs and the flags, and the process callbacks take it too.
 */
#include "fake_desktop/fake_accessibility.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vek::testing {

namespace {

// What a handle points to: the id and nothing else. Handles made separately for one id therefore
// find the same element, and a handle can outlast the process it names.
class FakeElementObject final : public AXElementObject {
public:
    explicit FakeElementObject(std::string id) : id_(std::move(id)) {}
    const std::string& identity() const override { return id_; }

private:
    std::string id_;
};

// The prefix keeps these ids apart from those of addElement(): pid 42 gives "app:42" here, while
// its other elements are named like "42:3".
std::string applicationID(std::int32_t pid) {
    return "app:" + std::to_string(pid);
}

}  // namespace

// Counts itself as live from construction to destruction. It shares ownership of the counter, so a
// scope may outlive the FakeAccessibility that made it.
class FakeAccessibility::FakePrefetch final : public AXPrefetchScope {
public:
    explicit FakePrefetch(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {
        ++*live_;
    }
    ~FakePrefetch() override { --*live_; }

private:
    std::shared_ptr<std::atomic<std::size_t>> live_;
};

FakeAccessibility::FakeAccessibility(FakeProcessTable& processes)
    : processes_(processes), livePrefetches_(std::make_shared<std::atomic<std::size_t>>(0)) {
    // The callbacks take lock_ themselves, so they must not run on a thread that already holds it.
    processes_.subscribe(FakeProcessObserver{
        // A new run of the pid gets a fresh application element; the old run's elements stay vanished.
        .started =
            [this](std::int32_t pid) {
                std::lock_guard guard(lock_);
                // Only an application element left over from an ended run is erased. One that a
                // test built before the process started is not marked removed, and keeps its
                // scripted children.
                if (auto app = elements_.find(applicationID(pid));
                    app != elements_.end() && app->second.removed) {
                    elements_.erase(app);
                }
            },
        .exited =
            [this](std::int32_t pid) {
                std::lock_guard guard(lock_);
                // Marks the application element and everything below it by pid alone. The entries
                // stay in the map, so handles from this run keep failing even after the pid starts
                // again.
                for (auto& [id, element] : elements_) {
                    if (element.pid == pid) {
                        element.removed = true;
                    }
                }
            },
        .reused = nullptr,
    });
}

FakeAccessibility::~FakeAccessibility() = default;

AXElement FakeAccessibility::handleFor(const std::string& id) const {
    return AXElement(std::make_shared<FakeElementObject>(id));
}

// Expects lock_ to be held. Removed elements are found as well, so a caller that cares has to look
// at the flag itself.
FakeAccessibility::Element* FakeAccessibility::findElement(const AXElement& element) {
    auto found = elements_.find(std::string(element.identity()));
    return found == elements_.end() ? nullptr : &found->second;
}

const FakeAccessibility::Element* FakeAccessibility::findElement(const AXElement& element) const {
    auto found = elements_.find(std::string(element.identity()));
    return found == elements_.end() ? nullptr : &found->second;
}

// Used by the setters, with lock_ held. Throwing on an unknown handle makes a mistake in a test
// show at the setter instead of being silently ignored; a removed element can still be scripted.
FakeAccessibility::Element& FakeAccessibility::scripted(const AXElement& element) {
    auto* stored = findElement(element);
    if (!stored) {
        throw std::invalid_argument("FakeAccessibility: no element " + std::string(element.identity()));
    }
    return *stored;
}

// Creates the application element the first time its pid is mentioned, with a role and no children
// yet; addElement() adds the list when it is needed. Expects lock_ to be held.
FakeAccessibility::Element& FakeAccessibility::applicationElementLocked(std::int32_t pid) {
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

// Links the new element both ways: it gets a parent attribute, and the parent's children list gets
// its handle. With pid 42, no parent given and nextElement_ at 3, the id is "42:3" and the parent
// is "app:42".
AXElement FakeAccessibility::addElement(std::int32_t pid, std::optional<AXElement> parent,
                                        std::map<std::string, AXAttributeValue> attributes) {
    std::lock_guard guard(lock_);
    std::string parentID = parent ? std::string(parent->identity()) : applicationElementLocked(pid).id;
    std::string id = std::to_string(pid) + ":" + std::to_string(nextElement_++);
    Element element;
    element.id = id;
    element.pid = pid;
    for (auto& [name, value] : attributes) {
        element.attributes.emplace(name, std::move(value));
    }
    // Set after the given attributes are copied, so the real link wins over a parent passed in
    // among them.
    element.attributes.insert_or_assign(std::string(axname::kParent), AXAttributeValue{handleFor(parentID)});
    elements_.emplace(id, std::move(element));
    // A parent passed in must already be in the map, otherwise at() throws.
    auto& parentElement = elements_.at(parentID);
    auto children = parentElement.attributes.find(axname::kChildren);
    // A missing children attribute, or one scripted as something other than an array, is replaced
    // by an empty array. An existing array is appended to, so children keep the order in which
    // they were added, which hitTest() relies on to choose between overlapping ones.
    if (children == parentElement.attributes.end() || !children->second.is<AXAttributeValue::Array>()) {
        parentElement.attributes.insert_or_assign(std::string(axname::kChildren),
                                                  AXAttributeValue{AXAttributeValue::Array{}});
        children = parentElement.attributes.find(axname::kChildren);
    }
    std::get<AXAttributeValue::Array>(children->second.value).push_back(AXAttributeValue{handleFor(id)});
    return handleFor(id);
}

// Changes the stored state directly, so it is not recorded as a write and ignores scripted errors.
// Passing no value erases the attribute, after which reading it gives kNoValue.
void FakeAccessibility::setAttribute(const AXElement& element, std::string name,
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

// Looks at the stored state without the hook, the trust check or the call counter, so a test can
// inspect an element without changing what it measures. It also works on removed elements.
std::optional<AXAttributeValue> FakeAccessibility::attributeOf(const AXElement& element,
                                                               std::string_view name) const {
    std::lock_guard guard(lock_);
    const auto* stored = findElement(element);
    if (!stored) {
        return std::nullopt;
    }
    auto found = stored->attributes.find(name);
    return found == stored->attributes.end() ? std::nullopt : std::optional<AXAttributeValue>(found->second);
}

// Drops the entries whose handle names childID and leaves the others in order. Does nothing when
// the parent is unknown or has no children array. Expects lock_ to be held.
void FakeAccessibility::detachChild(const std::string& parentID, const std::string& childID) {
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

// Flags the element and takes it out of its parent's list, so walks from the application no longer
// reach it. Its descendants are not flagged: a handle a test already holds to one of them goes on
// working.
void FakeAccessibility::removeElement(const AXElement& element) {
    std::lock_guard guard(lock_);
    auto* stored = findElement(element);
    if (!stored) {
        return;
    }
    stored->removed = true;
    auto parent = stored->attributes.find(axname::kParent);
    if (parent != stored->attributes.end()) {
        if (const auto* parentElement = parent->second.get<AXElement>()) {
            detachChild(std::string(parentElement->identity()), stored->id);
        }
    }
}

void FakeAccessibility::setElementError(const AXElement& element, AXError error) {
    std::lock_guard guard(lock_);
    scripted(element).error = error;
}

void FakeAccessibility::setAttributeError(const AXElement& element, std::string name, AXError error) {
    std::lock_guard guard(lock_);
    auto& errors = scripted(element).attributeErrors;
    // Success clears the entry instead of being stored, because the lookups treat the mere
    // presence of an entry as a failure. A stored kSuccess would make copyAttributeValue() report
    // success without a value.
    if (error == axerror::kSuccess) {
        auto found = errors.find(name);
        if (found != errors.end()) {
            errors.erase(found);
        }
    } else {
        errors.insert_or_assign(std::move(name), error);
    }
}

void FakeAccessibility::setBatchError(const AXElement& element, AXError error) {
    std::lock_guard guard(lock_);
    scripted(element).batchError = error;
}

void FakeAccessibility::setSettable(const AXElement& element, std::string name, bool settable) {
    std::lock_guard guard(lock_);
    scripted(element).settable.insert_or_assign(std::move(name), settable);
}

void FakeAccessibility::setActionNames(const AXElement& element, AXAttributeValue::Array names) {
    std::lock_guard guard(lock_);
    scripted(element).actions = std::move(names);
}

void FakeAccessibility::setActionHandler(const AXElement& element,
                                         std::function<AXError(std::string_view)> handler) {
    std::lock_guard guard(lock_);
    scripted(element).actionHandler = std::move(handler);
}

void FakeAccessibility::setWindowNumber(const AXElement& element, std::uint32_t window) {
    std::lock_guard guard(lock_);
    scripted(element).windowNumber = window;
}

void FakeAccessibility::setWindowNumberLookupAvailable(bool available) {
    std::lock_guard guard(lock_);
    windowNumberLookup_ = available;
}

void FakeAccessibility::setWindowFramesFromWindowServer(bool fromWindowServer) {
    std::lock_guard guard(lock_);
    windowFramesFromWindowServer_ = fromWindowServer;
}

void FakeAccessibility::setTrusted(bool trusted) {
    std::lock_guard guard(lock_);
    trusted_ = trusted;
}

void FakeAccessibility::setWriteError(const AXElement& element, AXError error) {
    std::lock_guard guard(lock_);
    scripted(element).writeError = error;
}

void FakeAccessibility::setAccessibilityHook(std::function<void(std::string_view, const AXElement&)> hook) {
    std::lock_guard guard(lock_);
    accessibilityHook_ = std::move(hook);
}

std::vector<FakeAccessibility::AXWrite> FakeAccessibility::accessibilityWrites() const {
    std::lock_guard guard(lock_);
    return writes_;
}

std::vector<FakeAccessibility::AXPerformed> FakeAccessibility::performedActions() const {
    std::lock_guard guard(lock_);
    return performed_;
}

std::optional<float> FakeAccessibility::messagingTimeout(const AXElement& element) const {
    std::lock_guard guard(lock_);
    const auto* stored = findElement(element);
    return stored ? stored->timeout : std::nullopt;
}

std::size_t FakeAccessibility::accessibilityCallCount() const {
    std::lock_guard guard(lock_);
    return accessibilityCalls_;
}

std::size_t FakeAccessibility::prefetchCount() const {
    std::lock_guard guard(lock_);
    return prefetches_;
}

// The counter is atomic and changed by the scopes themselves, without lock_, so none is taken
// here.
std::size_t FakeAccessibility::livePrefetchScopes() const {
    return livePrefetches_->load();
}

// The gate for calls on an element. It returns kSuccess when the call may go on, and otherwise the
// error to answer with.
AXError FakeAccessibility::beginAccessibilityCall(std::string_view call, const AXElement& element) {
    std::function<void(std::string_view, const AXElement&)> hook;
    {
        std::lock_guard guard(lock_);
        ++accessibilityCalls_;
        // The hook is copied and run without lock_, so it can use the setters, for example to
        // remove the element in the middle of a call. The checks below come afterwards and see
        // what it changed.
        hook = accessibilityHook_;
    }
    if (hook) {
        hook(call, element);
    }
    std::lock_guard guard(lock_);
    // Trust comes first, so an untrusted process gets kAPIDisabled even for a vanished element.
    // The element's own scripted error counts last, once it is known to be alive.
    if (!trusted_) {
        return axerror::kAPIDisabled;
    }
    const auto* stored = findElement(element);
    // An element lives while it was not removed and its process runs (scripted trees may be built first).
    if (!stored || stored->removed || !processes_.isRunning(stored->pid)) {
        return axerror::kInvalidElement;
    }
    return stored->error;
}

// Runs body on the stored element once the gate has let the call through. A failure is shaped to
// fit the reply type: the bare error for AXError, otherwise the error with no value.
template <class Reply, class Body>
Reply FakeAccessibility::onElement(std::string_view call, const AXElement& element, Body&& body) {
    auto failed = [](AXError error) {
        if constexpr (std::is_same_v<Reply, AXError>) {
            return error;
        } else {
            return Reply{error, std::nullopt};
        }
    };
    if (auto error = beginAccessibilityCall(call, element)) {
        return failed(error);
    }
    std::lock_guard guard(lock_);
    // The gate has released lock_ by now, so the element is looked up anew instead of trusting its
    // earlier result. The body runs with lock_ held and must not call methods that take it.
    Element* stored = findElement(element);
    if (!stored) {
        return failed(axerror::kInvalidElement);
    }
    return body(*stored);
}

bool FakeAccessibility::isProcessTrusted() {
    std::lock_guard guard(lock_);
    return trusted_;
}

// Gives a handle for any pid, running or not, and is not counted as a call. A process that does
// not run shows up only when the handle is used.
AXElement FakeAccessibility::applicationElement(std::int32_t pid) {
    std::lock_guard guard(lock_);
    return handleFor(applicationElementLocked(pid).id);
}

AXError FakeAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
    return onElement<AXError>("setMessagingTimeout", element, [&](Element& stored) -> AXError {
        stored.timeout = seconds;
        return axerror::kSuccess;
    });
}

AXReply<AXAttributeValue> FakeAccessibility::copyAttributeValue(const AXElement& element,
                                                                std::string_view name) {
    using Reply = AXReply<AXAttributeValue>;
    return onElement<Reply>("copyAttributeValue", element, [&](Element& stored) -> Reply {
        // A scripted error wins over a stored value, so a test can make an attribute fail without
        // erasing it.
        auto error = stored.attributeErrors.find(name);
        if (error != stored.attributeErrors.end()) {
            return {error->second, std::nullopt};
        }
        auto found = stored.attributes.find(name);
        if (found == stored.attributes.end()) {
            return {axerror::kNoValue, std::nullopt};
        }
        return {axerror::kSuccess, found->second};
    });
}

AXReply<AXAttributeValue::Array> FakeAccessibility::copyMultipleAttributeValues(
    const AXElement& element, std::span<const std::string_view> names) {
    using Reply = AXReply<AXAttributeValue::Array>;
    return onElement<Reply>("copyMultipleAttributeValues", element, [&](Element& stored) -> Reply {
        // A batch error fails the whole call, while errors of single attributes are put into the
        // result below.
        if (stored.batchError != axerror::kSuccess) {
            return {stored.batchError, std::nullopt};
        }
        AXAttributeValue::Array values;
        values.reserve(names.size());
        // The result matches the names by position. Asking for a role and a title when the title
        // is missing gives two entries, the role and a boxed kNoValue, and the call still
        // succeeds.
        for (auto name : names) {
            auto error = stored.attributeErrors.find(name);
            if (error != stored.attributeErrors.end()) {
                values.push_back(AXAttributeValue{AXErrorBox{error->second}});
                continue;
            }
            auto found = stored.attributes.find(name);
            values.push_back(found == stored.attributes.end()
                                 ? AXAttributeValue{AXErrorBox{axerror::kNoValue}}
                                 : found->second);
        }
        return {axerror::kSuccess, std::move(values)};
    });
}

AXReply<bool> FakeAccessibility::isAttributeSettable(const AXElement& element, std::string_view name) {
    using Reply = AXReply<bool>;
    return onElement<Reply>("isAttributeSettable", element, [&](Element& stored) -> Reply {
        auto error = stored.attributeErrors.find(name);
        if (error != stored.attributeErrors.end()) {
            return {error->second, std::nullopt};
        }
        auto found = stored.settable.find(name);
        // An attribute that no test marked counts as not settable, even when it has a value.
        return {axerror::kSuccess, found != stored.settable.end() && found->second};
    });
}

AXError FakeAccessibility::setAttributeValue(const AXElement& element, std::string_view name,
                                             const AXAttributeValue& value) {
    return onElement<AXError>("setAttributeValue", element, [&](Element& stored) -> AXError {
        // Logged before the scripted errors are looked at, so accessibilityWrites() also lists
        // attempts that were then refused. Calls stopped at the gate do not get this far.
        writes_.push_back(AXWrite{stored.id, std::string(name), value});
        if (stored.writeError != axerror::kSuccess) {
            return stored.writeError;
        }
        auto error = stored.attributeErrors.find(name);
        if (error != stored.attributeErrors.end()) {
            return error->second;
        }
        stored.attributes.insert_or_assign(std::string(name), value);
        return axerror::kSuccess;
    });
}

AXReply<AXAttributeValue::Array> FakeAccessibility::copyActionNames(const AXElement& element) {
    using Reply = AXReply<AXAttributeValue::Array>;
    return onElement<Reply>("copyActionNames", element, [&](Element& stored) -> Reply {
        return {axerror::kSuccess, stored.actions};
    });
}

// Does not go through onElement(), because that would run the handler with lock_ held. The handler
// is copied out instead, so it can change the tree the way a real action would, such as removing a
// closed window.
AXError FakeAccessibility::performAction(const AXElement& element, std::string_view action) {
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
        performed_.push_back(AXPerformed{stored->id, std::string(action)});
        handler = stored->actionHandler;
    }
    // Without a handler the action succeeds and is merely logged. Its name is not compared with
    // the element's action names.
    return handler ? handler(action) : axerror::kSuccess;
}

// Searches depth first and returns the deepest element whose frame holds the point. With a window
// at (0,0) of 100 by 100 and a button in it at (10,10) of 20 by 20, (15,15) gives the button,
// while (30,30) gives the window because right and bottom edges are excluded. Positions are
// compared as they are, not relative to the parent. Expects lock_ to be held.
std::optional<AXElement> FakeAccessibility::hitTest(const std::string& id, double x, double y,
                                                    int depth) const {
    // The depth cap keeps a scripted cycle from recursing without end.
    if (depth > 64) {
        return std::nullopt;
    }
    auto found = elements_.find(id);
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
                // A child without a position or a size is skipped together with everything below
                // it.
                if (position == childAttributes.end() || size == childAttributes.end()) {
                    continue;
                }
                const auto* p = position->second.get<AXPoint>();
                const auto* s = size->second.get<AXSize>();
                if (p && s && x >= p->x && y >= p->y && x < p->x + s->width && y < p->y + s->height) {
                    // A removed child gives nothing here, so the search moves on to the next
                    // sibling.
                    if (auto deeper = hitTest(childElement->first, x, y, depth + 1)) {
                        return deeper;
                    }
                }
            }
        }
    }
    // Depth 0 is the starting application, whose own frame was never tested, so a point that hits
    // none of its children gives none instead of the application.
    return depth == 0 ? std::nullopt : std::optional<AXElement>(handleFor(id));
}

AXReply<AXElement> FakeAccessibility::copyElementAtPosition(const AXElement& application, double x,
                                                            double y) {
    if (auto error = beginAccessibilityCall("copyElementAtPosition", application)) {
        return {error, std::nullopt};
    }
    std::lock_guard guard(lock_);
    auto hit = hitTest(std::string(application.identity()), x, y, 0);
    if (!hit) {
        return {axerror::kNoValue, std::nullopt};
    }
    return {axerror::kSuccess, *hit};
}

bool FakeAccessibility::hasWindowNumberLookup() {
    std::lock_guard guard(lock_);
    return windowNumberLookup_;
}

bool FakeAccessibility::windowFramesComeFromWindowServer() {
    std::lock_guard guard(lock_);
    return windowFramesFromWindowServer_;
}

AXReply<std::uint32_t> FakeAccessibility::windowNumber(const AXElement& element) {
    using Reply = AXReply<std::uint32_t>;
    return onElement<Reply>("windowNumber", element, [&](Element& stored) -> Reply {
        // An element without a number answers success with 0, so callers have to check the value
        // as well as the error.
        if (!stored.windowNumber) {
            return {axerror::kSuccess, 0u};
        }
        return {axerror::kSuccess, *stored.windowNumber};
    });
}

// Loads nothing; it only hands out a scope to be counted. prefetches_ grows with each granted
// scope and never falls, while the live count drops when the caller destroys one. A call refused
// at the gate returns null and changes neither.
std::unique_ptr<AXPrefetchScope> FakeAccessibility::prefetchTree(const AXElement& application, float,
                                                                 std::int64_t) {
    if (beginAccessibilityCall("prefetchTree", application) != axerror::kSuccess) {
        return nullptr;
    }
    std::lock_guard guard(lock_);
    ++prefetches_;
    return std::make_unique<FakePrefetch>(livePrefetches_);
}

}  // namespace vek::testing
