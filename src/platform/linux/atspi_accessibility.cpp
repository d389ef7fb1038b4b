/*
 * Answers accessibility requests (attributes, actions, hit tests, window numbers) by calling
 * AT-SPI objects over D-Bus. A request arrives with an opaque element handle; resolve turns it
 * into an AtspiNode, from a tree cache or freshly read, and attribute maps that node's roles,
 * states, text and extents to AX values. prefetchTree fills one cache per bus name and returns a
 * Scope: while it lives, reads go to those caches and window matches are remembered, and its end
 * retires them. The entry points that touch this shared state take lock_, and the private helpers
 * run with it already held.
 */
#include "platform/linux/atspi_accessibility.h"

#include <atspi/atspi-constants.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <tuple>

#include "platform/linux/atspi_actions.h"
#include "platform/linux/atspi_roles.h"
#include "platform/linux/atspi_text_offsets.h"
#include "platform/linux/atspi_tree_cache.h"
#include "platform/linux/atspi_window_relative.h"
#include "platform/linux/launch_accessibility.h"

namespace vek {

namespace {

// Web engines give every container a text made of one U+FFFC (the embedded-object character) per child:
// no value of its own, and a line of thousands of them for a long list. Text with anything else in it
// stays as it is, so offsets into it keep their meaning.
bool onlyEmbeddedObjects(const std::string& text) {
    // One U+FFFC takes three bytes in UTF-8, so a mark must be removed whole; stepping by single
    // bytes would leave a broken remainder that matches nothing.
    static constexpr std::string_view objectCharacter = "\xEF\xBF\xBC";
    std::string_view rest = text;
    while (!rest.empty()) {
        if (rest.starts_with(objectCharacter)) {
            rest.remove_prefix(objectCharacter.size());
        } else if (rest.front() == ' ' || rest.front() == '\n') {
            // Blanks and line breaks between marks carry no content either: mark, newline, mark
            // runs down to an empty rest and gives true, while a mark followed by "a" stops at the
            // letter.
            rest.remove_prefix(1);
        } else {
            return false;
        }
    }
    // An empty text skips the loop and must not count as embedded objects: an empty input field
    // then still reports an empty string as its value instead of no value.
    return !text.empty();
}

// Both the registry and the applications' own bus names are addressed with this path. It also
// serves as a marker: a node whose parent has this path sits directly below its application, which
// attribute and extentsOrigin test for.
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

// The whole text of an object, read afresh; none when it does not answer.
std::optional<std::string> currentText(AtspiBus& bus, const AtspiRef& ref, int timeoutMs) {
    AtspiCall call;
    call.destination = ref.bus;
    call.path = ref.path;
    call.interface = "org.a11y.atspi.Text";
    call.method = "GetText";
    // An end offset of -1 asks for everything up to the end. g_variant_new returns a floating
    // reference; sinking it makes it an owned one that the call can release.
    call.arguments.reset(g_variant_ref_sink(g_variant_new("(ii)", 0, -1)));
    call.replyType = G_VARIANT_TYPE("(s)");
    AtspiReply reply = bus.call(std::move(call), timeoutMs);
    if (reply.error != axerror::kSuccess || !reply.value) {
        return std::nullopt;
    }
    const gchar* text = nullptr;
    // "&s" lends a pointer into the reply, so the text has to be copied before the reply is
    // destroyed at the end of this function.
    g_variant_get(reply.value.get(), "(&s)", &text);
    return std::string(text);
}

// The selection of an object's text in code points, read afresh: the first selection, or else the caret
// as an empty one; none when it does not answer.
std::optional<std::pair<gint32, gint32>> currentSelection(AtspiBus& bus, const AtspiRef& ref, int timeoutMs) {
    // Takes over a floating argument tuple, or null for a method without arguments, and waits for
    // the answer. Callers name the reply type they are about to unpack.
    auto ask = [&](const char* method, GVariant* arguments, const char* replyType) {
        AtspiCall call;
        call.destination = ref.bus;
        call.path = ref.path;
        call.interface = "org.a11y.atspi.Text";
        call.method = method;
        call.arguments.reset(arguments == nullptr ? nullptr : g_variant_ref_sink(arguments));
        call.replyType = G_VARIANT_TYPE(replyType);
        return bus.call(std::move(call), timeoutMs);
    };
    AtspiReply count = ask("GetNSelections", nullptr, "(i)");
    if (count.error != axerror::kSuccess || !count.value) {
        return std::nullopt;
    }
    gint32 selections = 0;
    g_variant_get(count.value.get(), "(i)", &selections);
    if (selections > 0) {
        AtspiReply first = ask("GetSelection", g_variant_new("(i)", 0), "(ii)");
        if (first.error != axerror::kSuccess || !first.value) {
            return std::nullopt;
        }
        gint32 start = 0, end = 0;
        g_variant_get(first.value.get(), "(ii)", &start, &end);
        // The two ends are put in rising order because a toolkit may report a selection made
        // backwards; setAttributeValue orders the range it waits for in the same way.
        return std::pair{std::min(start, end), std::max(start, end)};
    }
    // Without a selection the caret stands in for one. It is a property and not a method of the
    // Text interface, hence the detour through the Properties interface.
    AtspiCall call;
    call.destination = ref.bus;
    call.path = ref.path;
    call.interface = "org.freedesktop.DBus.Properties";
    call.method = "Get";
    call.arguments.reset(g_variant_ref_sink(g_variant_new("(ss)", "org.a11y.atspi.Text", "CaretOffset")));
    call.replyType = G_VARIANT_TYPE("(v)");
    AtspiReply caret = bus.call(std::move(call), timeoutMs);
    if (caret.error != axerror::kSuccess || !caret.value) {
        return std::nullopt;
    }
    GVariant* inner = nullptr;
    g_variant_get(caret.value.get(), "(v)", &inner);
    std::optional<std::pair<gint32, gint32>> result;
    // A property reply can hold a variant of another type, and g_variant_get_int32 demands an
    // INT32. Another type leaves the result empty, and the code still runs on to the unref that
    // "(v)" makes necessary.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) {
        gint32 offset = g_variant_get_int32(inner);
        result = std::pair{offset, offset};
    }
    g_variant_unref(inner);
    return result;
}

// Waits a short while for a write to show: until `shows` holds (true) or 1 s passed (false). Firefox
// and Chromium apply a selection a moment after the call that asked for it has returned; the caller's
// read-back would otherwise find the old one.
bool writeShows(const std::function<bool()>& shows) {
    constexpr auto kPatience = std::chrono::milliseconds(1000);
    constexpr auto kPoll = std::chrono::milliseconds(25);
    // The condition is tested before the clock, so a write that shows at once costs no sleep and
    // the condition runs at least once. With quick answers there are about 40 polls in the second;
    // a slow answer can stretch the wait, as the deadline is looked at only between polls.
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (!shows()) {
        if (std::chrono::steady_clock::now() >= giveUp) {
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

// The timeout a new element starts with until setMessagingTimeout replaces it. applicationElement
// also uses it for the registry question it asks before the element exists.
constexpr float kDefaultTimeoutSeconds = 5;
// How long isProcessTrusted repeats its last answer, a yes as well as a no, before it pings the
// registry again.
constexpr auto kTrustMemory = std::chrono::seconds(2);
// How far the search for an application's menu bar looks (objects read) before giving up.
constexpr std::size_t kMenuBarSearchLimit = 400;
// Children lists up to this long are read whole to tell the hidden children apart (a walk reads them next);
// of a longer one only the states come first (see shownChildrenOf).
constexpr std::size_t kChildrenReadWhole = 64;
// The cap on the doubling stretches in shownChildrenOf: 64, 128, 256, 512, 1024 and then 1024 each
// time, which bounds the size of one batch of state questions.
constexpr std::size_t kLongestStretch = 1024;

// Rounds up so that a tiny positive timeout does not become 0: 0.0005 s gives 1 ms and 0.25 s
// gives 250 ms. The negated comparison sends NaN, zero and negative values to 1 ms, and the cap
// stays below the largest int, without which the cast would be undefined.
int milliseconds(float seconds) {
    if (!(seconds > 0)) {
        return 1;
    }
    return static_cast<int>(std::min(std::ceil(seconds * 1000.0f), 2'000'000'000.0f));
}

// A pid of 0 or below is turned away before the path is built. For others the presence of the
// /proc entry decides, whoever owns the process.
bool processExists(std::int32_t pid) {
    return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

AXReply<AXAttributeValue> value(AXAttributeValue v) {
    return {axerror::kSuccess, std::move(v)};
}
// Says that the attribute makes sense for this element but has nothing to report now; unsupported
// says that the element does not know the attribute. Callers get different error codes for the
// two.
AXReply<AXAttributeValue> noValue() {
    return {axerror::kNoValue, std::nullopt};
}
AXReply<AXAttributeValue> unsupported() {
    return {axerror::kAttributeUnsupported, std::nullopt};
}

// The part of a UTF-8 text between two code point offsets.
std::string codePointSlice(const std::string& text, std::int64_t start, std::int64_t end) {
    // Both ends start at the text's size, so an offset past the end is cut there. Bytes of the
    // form 10xxxxxx continue a character and are not counted. For "aéb" with start 1 and end 2,
    // the second character begins at byte 1 and the third at byte 3, so bytes 1 and 2, the "é",
    // are returned. The loop runs one step past the last byte so that an offset equal to the
    // character count is met too.
    std::size_t begin = text.size();
    std::size_t finish = text.size();
    std::int64_t points = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (points == start)
                begin = std::min(begin, i);
            if (points == end) {
                finish = i;
                break;
            }
            ++points;
        }
    }
    // If end lies before start, the loop stops before it meets start; begin is then still the
    // text's size, and the result is empty instead of an out-of-order substr.
    return begin <= finish ? text.substr(begin, finish - begin) : std::string();
}

}  // namespace

// What stands behind an AXElement handle of this backend. Handles are passed around as const, so
// the two things that change later, the timeout and the resolved child, are mutable. Entry points
// recognise their own handles by a dynamic_cast to this type and refuse others.
class AtspiAccessibility::Element final : public AXElementObject {
public:
    // The kind decides what ref means: the object itself, the root of an application's first bus
    // name (empty when it has none), or, for indexedChild, the parent in whose list index counts.
    // Code that uses ref without looking at kind would ask the parent instead of the child.
    enum class Kind { object, application, indexedChild };

    static std::shared_ptr<Element> object(AtspiRef ref) {
        auto element = std::make_shared<Element>();
        element->kind = Kind::object;
        // Must be built before the next line moves ref away.
        element->identity_ = ref.bus + ref.path;
        element->ref = std::move(ref);
        return element;
    }
    static std::shared_ptr<Element> application(std::int32_t pid, std::vector<std::string> buses) {
        auto element = std::make_shared<Element>();
        element->kind = Kind::application;
        element->pid = pid;
        element->buses = std::move(buses);
        if (!element->buses.empty()) {
            // A process may own several bus names; the first one gives the handle its ref and
            // identity, while the whole list stays in buses for applicationAttribute to go
            // through.
            element->ref = AtspiRef{element->buses.front(), kRootPath};
            element->identity_ = element->ref.bus + element->ref.path;
        } else {
            element->identity_ = "pid:" + std::to_string(pid);
        }
        return element;
    }
    // A child read by its index: its identity is its place, resolved on first use.
    static std::shared_ptr<Element> indexedChild(AtspiRef parent, std::int32_t index) {
        auto element = std::make_shared<Element>();
        element->kind = Kind::indexedChild;
        // The "#" and the index keep this identity apart from the parent's. It also differs from
        // the identity the same child has as a Kind::object handle, so the two do not compare as
        // one by identity. Like above, it is taken before parent is moved.
        element->identity_ = parent.bus + parent.path + "#" + std::to_string(index);
        element->ref = std::move(parent);
        element->index = index;
        return element;
    }

    const std::string& identity() const override { return identity_; }

    Kind kind = Kind::object;
    AtspiRef ref;
    std::int32_t pid = 0;
    std::vector<std::string> buses;
    std::int32_t index = 0;
    // Atomic because setMessagingTimeout stores it without taking lock_, possibly while another
    // thread reads it during a call.
    mutable std::atomic<float> timeout{kDefaultTimeoutSeconds};
    mutable std::optional<AtspiRef> resolved;  // indexed children, under the service's lock

    int timeoutMs() const { return milliseconds(timeout.load()); }

private:
    std::string identity_;
};

// The outcome of looking up a handle. The element pointer is borrowed from the AXElement that was
// passed in and must not outlive it. Success with a null node is a legal state: an application
// handle for a process that is not on the bus. Callers therefore test the error first and then the
// node.
struct AtspiAccessibility::Resolved {
    const Element* element = nullptr;
    std::shared_ptr<const AtspiNode> node;
    AXError error = axerror::kSuccess;
};

// Marks the life of one observation. It is built by prefetchTree with the lock held, but its
// destructor takes the lock itself. It refers to its owner, so the owner has to outlive it.
class AtspiAccessibility::Scope final : public AXPrefetchScope {
public:
    Scope(AtspiAccessibility& owner, std::vector<std::string> buses)
        : owner_(owner), buses_(std::move(buses)) {
        // A new observation reads the window list afresh, for every scope alive.
        ++owner_.scopes_;
        owner_.scopeWindows_.reset();
        owner_.matchedWindows_.clear();
        owner_.windowOrigins_.clear();
    }
    ~Scope() override {
        std::lock_guard guard(owner_.lock_);
        for (const std::string& bus : buses_) {
            if (auto found = owner_.caches_.find(bus); found != owner_.caches_.end()) {
                // The tree is only moved aside here, so ending an observation does not wait for a
                // large tree to be freed; the next prefetchTree clears retired_ while it waits for
                // the application anyway.
                owner_.retired_.push_back(std::move(found->second));
                owner_.caches_.erase(found);
            }
        }
        // Scopes may overlap. maxVisits_ only grows while some scope lives, as prefetchTree keeps
        // the larger value, so it can go back to 0 only with the last one. From then on
        // matchWindow and extentsOrigin no longer use the remembered maps.
        if (--owner_.scopes_ == 0) {
            owner_.maxVisits_ = 0;
            owner_.scopeWindows_.reset();
            owner_.matchedWindows_.clear();
            owner_.windowOrigins_.clear();
        }
    }

private:
    AtspiAccessibility& owner_;
    std::vector<std::string> buses_;
};

AtspiAccessibility::AtspiAccessibility(X11WindowServer& windows, AccessibilityBus& bus,
                                       bool directConnections)
    : windows_(windows), bus_(bus, directConnections) {}
AtspiAccessibility::~AtspiAccessibility() = default;

// ---- Trust, applications, status ----------------------------------------------------------------------

bool AtspiAccessibility::isProcessTrusted() {
    // Trusted here means that the accessibility registry answers a ping within a second. The
    // answer is remembered briefly because an absent registry would otherwise cost that wait on
    // every question.
    std::lock_guard guard(lock_);
    auto now = std::chrono::steady_clock::now();
    if (trusted_ && now - trustedAt_ < kTrustMemory) {
        return *trusted_;
    }
    AtspiCall call;
    call.destination = "org.a11y.atspi.Registry";
    call.path = kRootPath;
    call.interface = "org.freedesktop.DBus.Peer";
    call.method = "Ping";
    trusted_ = bus_.call(std::move(call), 1000).error == axerror::kSuccess;
    // The time was taken before the ping, so the memory runs from its start: a ping that used up
    // its full 1000 ms leaves about one of the two seconds.
    trustedAt_ = now;
    return *trusted_;
}

std::vector<std::string> AtspiAccessibility::busNamesOf(std::int32_t pid, int timeoutMs) {
    // The registry's children are the roots of the registered applications, which name a bus
    // connection but no process. So the pid of each bus name is asked from the bus daemon and the
    // names are filtered by it. An unreachable registry gives the same empty list as a process
    // that never registered.
    AtspiCall list;
    list.destination = "org.a11y.atspi.Registry";
    list.path = kRootPath;
    list.interface = "org.a11y.atspi.Accessible";
    list.method = "GetChildren";
    list.replyType = G_VARIANT_TYPE("(a(so))");
    AtspiReply reply = bus_.call(std::move(list), timeoutMs);
    if (reply.error != axerror::kSuccess) {
        return {};
    }
    std::vector<std::string> names;
    // This is a new reference, released after the loop. The strings the iterator lends point into
    // it, so they are copied into names before that.
    GVariant* array = g_variant_get_child_value(reply.value.get(), 0);
    GVariantIter iterator;
    g_variant_iter_init(&iterator, array);
    const gchar* busName = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iterator, "(&s&o)", &busName, &path)) {
        names.emplace_back(busName);
    }
    g_variant_unref(array);
    std::vector<std::string> unknown;
    for (const std::string& name : names) {
        if (!pidOfBus_.contains(name)) {
            unknown.push_back(name);
        }
    }
    if (!unknown.empty()) {
        // The names not met before are asked together in one run instead of one wait each. The
        // replies are matched by position: pids[i] answers for unknown[i].
        std::vector<AtspiCall> calls;
        for (const std::string& name : unknown) {
            AtspiCall call;
            call.destination = "org.freedesktop.DBus";
            call.path = "/org/freedesktop/DBus";
            call.interface = "org.freedesktop.DBus";
            call.method = "GetConnectionUnixProcessID";
            call.arguments.reset(g_variant_ref_sink(g_variant_new("(s)", name.c_str())));
            call.replyType = G_VARIANT_TYPE("(u)");
            calls.push_back(std::move(call));
        }
        std::vector<AtspiReply> pids = bus_.run(calls, timeoutMs);
        for (std::size_t i = 0; i < unknown.size(); ++i) {
            guint32 owner = 0;
            // A failed lookup is not remembered, so the name is left out this time and asked again
            // on the next call.
            if (pids[i].error == axerror::kSuccess) {
                g_variant_get(pids[i].value.get(), "(u)", &owner);
                pidOfBus_[unknown[i]] = static_cast<std::int32_t>(owner);
            }
        }
    }
    std::vector<std::string> mine;
    for (const std::string& name : names) {
        auto found = pidOfBus_.find(name);
        if (found != pidOfBus_.end() && found->second == pid) {
            mine.push_back(name);
        }
    }
    return mine;
}

// The single-name counterpart of busNamesOf; both fill and use pidOfBus_, so a name that either
// has resolved costs the other no call. A failure gives none and leaves no entry.
std::optional<std::int32_t> AtspiAccessibility::pidOfBus(const std::string& bus, int timeoutMs) {
    auto found = pidOfBus_.find(bus);
    if (found != pidOfBus_.end()) {
        return found->second;
    }
    AtspiCall call;
    call.destination = "org.freedesktop.DBus";
    call.path = "/org/freedesktop/DBus";
    call.interface = "org.freedesktop.DBus";
    call.method = "GetConnectionUnixProcessID";
    call.arguments.reset(g_variant_ref_sink(g_variant_new("(s)", bus.c_str())));
    call.replyType = G_VARIANT_TYPE("(u)");
    AtspiReply reply = bus_.call(std::move(call), timeoutMs);
    if (reply.error != axerror::kSuccess) {
        return std::nullopt;
    }
    guint32 owner = 0;
    g_variant_get(reply.value.get(), "(u)", &owner);
    pidOfBus_[bus] = static_cast<std::int32_t>(owner);
    return static_cast<std::int32_t>(owner);
}

// Succeeds for any pid: a process without a tree gets a handle with no bus names, and later calls
// report what that means. The names are fixed at this moment, so an application that registers
// afterwards is seen only through a new handle.
AXElement AtspiAccessibility::applicationElement(std::int32_t pid) {
    std::lock_guard guard(lock_);
    return AXElement(Element::application(pid, busNamesOf(pid, milliseconds(kDefaultTimeoutSeconds))));
}

// Does not take lock_ itself: setAttributeValue calls it while holding the lock.
AXError AtspiAccessibility::setStatusEnabled() {
    // Qt and Chromium build their trees only when a screen reader is said to run; toolkits that are on
    // already are left alone (a property that is already true is not written).
    return switchAccessibilityStatusOn(bus_.session(), 1000) ? axerror::kSuccess : axerror::kFailure;
}

AXError AtspiAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
    const auto* object = dynamic_cast<const Element*>(element.object());
    if (object == nullptr) {
        return axerror::kIllegalArgument;
    }
    // Only this handle changes. Children, parents and windows handed out through it are new
    // elements and start with the default timeout again.
    object->timeout.store(seconds);
    return axerror::kSuccess;
}

// ---- Reading nodes --------------------------------------------------------------------------------------

std::shared_ptr<const AtspiNode> AtspiAccessibility::readNode(const AtspiRef& ref, int timeoutMs,
                                                              AXError& error) {
    // When the object's bus has a cache, the cache answers, and it works with the timeout
    // prefetchTree gave it, not with the one passed in here. Otherwise the object is read for this
    // one call. Null comes back with error saying why.
    auto cache = caches_.find(ref.bus);
    if (cache != caches_.end()) {
        return cache->second->node(ref, error);
    }
    std::vector<AtspiNodeReader::Result> read = reader_.read({ref}, timeoutMs);
    error = read.front().error;
    if (error != axerror::kSuccess) {
        return nullptr;
    }
    return std::make_shared<AtspiNode>(std::move(read.front().node));
}

// Checks go from cheap to costly: the handle's type, the bus connection, the process or the
// child's place, and last the node itself. Losing the bus as a whole is reported as kAPIDisabled,
// apart from the errors of a single object.
AtspiAccessibility::Resolved AtspiAccessibility::resolve(const AXElement& element) {
    Resolved resolved;
    resolved.element = dynamic_cast<const Element*>(element.object());
    if (resolved.element == nullptr) {
        resolved.error = axerror::kIllegalArgument;
        return resolved;
    }
    if (!bus_.connection()) {
        resolved.error = axerror::kAPIDisabled;
        return resolved;
    }
    const Element& object = *resolved.element;
    const int timeoutMs = object.timeoutMs();
    AtspiRef ref = object.ref;
    switch (object.kind) {
        case Element::Kind::application:
            // The kInvalidElement of a dead process has to survive the steps below: the return for
            // empty buses hands it out as it is, and the check in front of readNode keeps a root
            // still in a cache from replacing it.
            if (!processExists(object.pid)) {
                resolved.error = axerror::kInvalidElement;
            }
            if (object.buses.empty()) {
                return resolved;  // a process without a tree on the bus
            }
            break;
        case Element::Kind::indexedChild:
            // The place is looked up once and the object found is kept in the handle, so later
            // calls reach the same object even when the parent's list has shifted. A failed lookup
            // is not kept and is tried again next time.
            if (!object.resolved) {
                std::optional<AtspiRef> child;
                AXError error = axerror::kSuccess;
                auto cache = caches_.find(object.ref.bus);
                // A parent already in the cache lets the cache find the child; its count is
                // clamped first, so a negative count from a toolkit becomes 0. Without one, the
                // toolkit is asked for the child at that index directly.
                const AtspiNode* parent = cache == caches_.end() ? nullptr : cache->second->known(object.ref);
                if (parent != nullptr) {
                    const std::int32_t count =
                        std::clamp(parent->childCount, 0, AtspiNodeReader::kMaxChildren);
                    child = cache->second->childAt(object.ref, object.index, count, error);
                } else {
                    std::tie(child, error) = reader_.childAtIndex(object.ref, object.index, timeoutMs);
                }
                if (!child) {
                    // No value at an index means that the list has become shorter and the handle
                    // points at nothing, which for a caller is an invalid element, not a missing
                    // attribute.
                    resolved.error = error == axerror::kNoValue ? axerror::kInvalidElement : error;
                    return resolved;
                }
                object.resolved = child;
            }
            ref = *object.resolved;
            break;
        case Element::Kind::object:
            break;
    }
    if (resolved.error == axerror::kSuccess) {
        resolved.node = readNode(ref, timeoutMs, resolved.error);
    }
    return resolved;
}

// Looks in the cache alone, without the connection check, process check and index lookup of
// resolve. A null node means "not held", not an error, and the caller falls back to resolve.
// Application handles end that way, as does an indexed child whose place was not looked up yet.
AtspiAccessibility::Resolved AtspiAccessibility::resolveHeld(const AXElement& element) {
    Resolved resolved;
    resolved.element = dynamic_cast<const Element*>(element.object());
    if (resolved.element == nullptr) {
        return resolved;
    }
    const Element& object = *resolved.element;
    std::optional<AtspiRef> ref;
    if (object.kind == Element::Kind::object) {
        ref = object.ref;
    } else if (object.kind == Element::Kind::indexedChild) {
        ref = object.resolved;
    }
    if (auto cache = ref ? caches_.find(ref->bus) : caches_.end(); cache != caches_.end()) {
        resolved.node = cache->second->held(*ref);
    }
    return resolved;
}

// Needed to name menu items, whose AX role depends on what holds them. A parent missing from the
// cache is asked for its role only, which is one small call instead of a full read.
std::optional<std::uint32_t> AtspiAccessibility::parentRole(const AtspiNode& node, int timeoutMs) {
    if (!node.parent) {
        return std::nullopt;
    }
    auto cache = caches_.find(node.parent->bus);
    if (cache != caches_.end()) {
        if (const AtspiNode* parent = cache->second->known(*node.parent)) {
            return parent->role;
        }
    }
    AtspiCall call;
    call.destination = node.parent->bus;
    call.path = node.parent->path;
    call.interface = "org.a11y.atspi.Accessible";
    call.method = "GetRole";
    call.replyType = G_VARIANT_TYPE("(u)");
    AtspiReply reply = bus_.call(std::move(call), timeoutMs);
    if (reply.error != axerror::kSuccess) {
        return std::nullopt;
    }
    guint32 role = 0;
    g_variant_get(reply.value.get(), "(u)", &role);
    return role;
}

AXAttributeValue AtspiAccessibility::elementFor(const AtspiRef& ref) {
    return AXAttributeValue{AXElement(Element::object(ref))};
}

// Lists the children as handles without judging whether they are shown. The form depends on what
// the node knows: its list of children gives object handles, an oversized table gives its cells in
// view, and anything else gives handles by index that are looked up on first use.
AXAttributeValue AtspiAccessibility::childrenOf(const AtspiNode& node, int timeoutMs) {
    // Each handle is made in its place in the list: GCC 12 doubted whether temporary values moved into
    // the list had been initialised (-Wmaybe-uninitialized through the variant's move).
    AXAttributeValue list{AXAttributeValue::Array{}};
    auto& children = std::get<AXAttributeValue::Array>(list.value);
    auto append = [&children](std::shared_ptr<const Element> child) {
        children.emplace_back().value.emplace<AXElement>(std::move(child));
    };
    if (node.children) {
        children.reserve(node.children->size());
        for (const AtspiRef& child : *node.children) {
            append(Element::object(child));
        }
    } else {
        // A table with more cells than could ever be listed (a spreadsheet's sheet) shows those in view.
        if (node.childCount > AtspiNodeReader::kMaxChildren || node.childCount < 0) {
            // A negative count takes this way too. When the reader has no answer, the code goes on
            // to the listing by index below.
            if (auto cells = reader_.cellsInView(node, timeoutMs)) {
                children.reserve(cells->size());
                for (const AtspiRef& cell : *cells) {
                    append(Element::object(cell));
                }
                return list;
            }
        }
        // Read one index at a time, as far as the caller's limits go: never the whole list.
        const std::int32_t count = std::clamp(node.childCount, 0, AtspiNodeReader::kMaxChildren);
        // After the clamp a negative count gives an empty list and a count above kMaxChildren is
        // cut there. Making these handles asks nothing of the application.
        children.reserve(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i) {
            append(Element::indexedChild(node.ref, i));
        }
    }
    return list;
}

// Items of a closed menu are not visible, yet a caller has to find them to use them. Take a closed
// File menu with 8 items: the menu stays because it has children, and its items stay because their
// parent is a menu. A closed popup with 0 children below a window is dropped.
bool AtspiAccessibility::shownOrMenu(const AtspiNode& parent, const AtspiNode& child) {
    auto menuLike = [](std::uint32_t role) {
        return role == ATSPI_ROLE_MENU_BAR || role == ATSPI_ROLE_MENU || role == ATSPI_ROLE_POPUP_MENU ||
               role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_CHECK_MENU_ITEM ||
               role == ATSPI_ROLE_RADIO_MENU_ITEM || role == ATSPI_ROLE_TEAROFF_MENU_ITEM;
    };
    // A hidden menu that holds nothing is no exception: Firefox keeps its popups (context menus, a
    // button's drop-down) under the window, empty until they open.
    return child.has(ATSPI_STATE_VISIBLE) || menuLike(parent.role) ||
           (menuLike(child.role) && child.childCount > 0);
}

// Filters the result of childrenOf by shownOrMenu. There are three ways to learn what is hidden:
// by index for a node whose cache lists it so, from the cache with as few extra reads as possible,
// or by reading the children when there is no cache.
AXAttributeValue AtspiAccessibility::shownChildrenOf(const AtspiNode& node, int timeoutMs) {
    auto cache = caches_.find(node.ref.bus);
    if (cache != caches_.end() && cache->second->listsByIndex(node)) {
        return shownChildrenByIndex(node, *cache->second);
    }
    AXAttributeValue list = childrenOf(node, timeoutMs);
    // Without a list of children, the handles are by index or are cells in view, and there are no
    // refs to match flags against, so they go out unfiltered.
    if (!node.children || node.children->empty()) {
        return list;
    }
    // A child that cannot be read stays, for the caller to meet its error.
    std::vector<bool> hidden(node.children->size(), false);
    if (cache != caches_.end()) {
        // A walk reads the children next, so reading them here (the first one brings its siblings along)
        // costs nothing more, up to a point: of a long list a walk within its limits reads only the first
        // ones. There the children the cache lacks are asked only for their states first, a stretch at a
        // time, and only as far as the observation can visit (one shown child more, so that a walk stopped
        // there is still told there was more); a child is read whole only when its states leave the
        // question open (not visible), and the children past the stretches asked are left as they are.
        std::vector<std::optional<std::uint64_t>> states(hidden.size());
        // How many children from the front get judged. The flags of those behind it stay false, so
        // these are handed out without being looked at.
        std::size_t decided = hidden.size();
        if (hidden.size() > kChildrenReadWhole) {
            // A limit of 0 or less means that none was set, and the whole list is then examined.
            const auto reach = static_cast<std::size_t>(maxVisits_ > 0 ? maxVisits_ : INT64_MAX);
            std::size_t shown = 0;
            // Stretches double so that a long list takes few round trips. With 5000 visible
            // children and maxVisits_ at 100, the first 64 are not enough, the next 128 bring the
            // count to 192, and the following step sees 192 > 100 and stops: decided is 192 and
            // the other 4808 are passed on unexamined.
            std::size_t stretch = kChildrenReadWhole;
            for (std::size_t begin = 0; begin < hidden.size();
                 stretch = std::min(stretch * 2, kLongestStretch)) {
                if (shown > reach) {
                    decided = begin;
                    break;
                }
                const std::size_t end = std::min(hidden.size(), begin + stretch);
                std::vector<AtspiRef> unknown;
                // Holds the position in the child list of each ref in unknown, so that the answer
                // for unknown[j] lands at states[where[j]].
                std::vector<std::size_t> where;
                for (std::size_t i = begin; i < end; ++i) {
                    const AtspiNode* known = cache->second->known((*node.children)[i]);
                    if (known == nullptr) {
                        unknown.push_back((*node.children)[i]);
                        where.push_back(i);
                    } else if (shownOrMenu(node, *known)) {
                        ++shown;
                    }
                }
                std::vector<std::optional<std::uint64_t>> asked = reader_.states(unknown, timeoutMs);
                for (std::size_t j = 0; j < where.size(); ++j) {
                    states[where[j]] = asked[j];
                    // Counts just the children whose states say visible. Hidden menus that will be
                    // kept and children without an answer are missing from the count, which can
                    // make the loop ask further than needed but not stop too early.
                    shown += asked[j] && (*asked[j] >> ATSPI_STATE_VISIBLE) & 1u ? 1 : 0;
                }
                begin = end;
            }
        }
        for (std::size_t i = 0; i < decided; ++i) {
            const AtspiRef& ref = (*node.children)[i];
            // Asked again here instead of reusing the first pass: reading an earlier child may
            // have brought this one into the cache meanwhile.
            const AtspiNode* known = cache->second->known(ref);
            if (known == nullptr && states[i] && (*states[i] >> ATSPI_STATE_VISIBLE) & 1u) {
                continue;  // shown, whatever else it is
            }
            AXError error = axerror::kSuccess;
            // Owns the node that known is pointed at below, so it has to live until the flag has
            // been set.
            std::shared_ptr<const AtspiNode> read;
            if (known == nullptr && (read = cache->second->node(ref, error))) {
                known = read.get();
            }
            hidden[i] = known != nullptr && !shownOrMenu(node, *known);
        }
    } else {
        // Outside an observation nothing would keep what is read, so the children are read in one
        // batch, with result i belonging to child i. A failed read leaves its flag false and the
        // child in the list.
        std::vector<AtspiNodeReader::Result> read = reader_.read(*node.children, timeoutMs);
        for (std::size_t i = 0; i < hidden.size(); ++i) {
            hidden[i] = read[i].error == axerror::kSuccess && !shownOrMenu(node, read[i].node);
        }
    }
    auto& children = std::get<AXAttributeValue::Array>(list.value);
    std::size_t i = 0;
    // The counter pairs each entry with its flag. This holds because childrenOf makes exactly one
    // handle per ref, in the same order, when node.children is set; filtering or reordering the
    // list before this point would drop the wrong entries.
    std::erase_if(children, [&](const AXAttributeValue&) { return hidden[i++]; });
    return list;
}

// The variant for nodes whose cache lists children by index: each child is found and read in turn,
// with hidden ones left out, up to the limit of the observation.
AXAttributeValue AtspiAccessibility::shownChildrenByIndex(const AtspiNode& node, AtspiTreeCache& cache) {
    AXAttributeValue list{AXAttributeValue::Array{}};
    auto& children = std::get<AXAttributeValue::Array>(list.value);
    auto append = [&children](std::shared_ptr<const Element> child) {
        children.emplace_back().value.emplace<AXElement>(std::move(child));
    };
    // Told apart as they come, until one shown child more than the observation can visit (so that a walk
    // stopped there is still told there was more); the rest stay unread, handed out by index.
    const std::int32_t count = node.childCount;
    // With 10 children, maxVisits_ at 3 and children 0 and 2 hidden, the loop keeps 1, 3, 4 and 5,
    // and stops at index 6 with four shown. Children 6 to 9 follow as index handles, so the list
    // has 8 entries. Hidden ones among the last four are still in it.
    std::int64_t shown = 0;
    std::int32_t index = 0;
    for (; index < count && shown <= maxVisits_; ++index) {
        AXError error = axerror::kSuccess;
        std::optional<AtspiRef> ref = cache.childAt(node.ref, index, count, error);
        std::shared_ptr<const AtspiNode> child = ref ? cache.node(*ref, error) : nullptr;
        if (!child) {
            append(Element::indexedChild(node.ref, index));  // its error reaches whoever visits it
            ++shown;
        } else if (shownOrMenu(node, *child)) {
            append(Element::object(*ref));
            ++shown;
        }
    }
    for (; index < count; ++index) {
        append(Element::indexedChild(node.ref, index));
    }
    return list;
}

// ---- Attributes ----------------------------------------------------------------------------------------

std::optional<std::optional<AtspiRef>> AtspiAccessibility::cachedMenuBar(const Element& application) {
    // The same search as the one that reads (breadth first below the windows, the active ones first), on
    // what the caches hold: reading would detail a burst of objects per window and level, none of which
    // a paste needs, and a GTK application lists a window for each of its menus.
    std::vector<std::pair<const AtspiTreeCache*, const AtspiNode*>> windows;
    // The outer optional says whether the caches can answer at all, the inner one whether there is
    // a menu bar. One bus name without a seeded cache or a known root makes the whole answer
    // unknown, since the menu bar might be there; the caller then searches by reading.
    for (const std::string& busName : application.buses) {
        auto cache = caches_.find(busName);
        if (cache == caches_.end() || !cache->second->seeded()) {
            return std::nullopt;
        }
        const AtspiRef root{busName, kRootPath};
        if (!cache->second->known(root)) {
            return std::nullopt;
        }
        for (const AtspiRef& child : cache->second->seededChildren(root)) {
            const AtspiNode* node = cache->second->known(child);
            if (node != nullptr && isAtspiWindowRole(node->role)) {
                windows.emplace_back(cache->second.get(), node);
            }
        }
    }
    // Stable, so that windows keep their bus order within the active and the inactive group.
    std::stable_partition(windows.begin(), windows.end(),
                          [](const auto& window) { return window.second->has(ATSPI_STATE_ACTIVE); });
    std::optional<AtspiRef> found;
    int foundDepth = 0;
    for (const auto& [cache, window] : windows) {
        int depth = 0;
        auto menuBar = cache->shallowest(window->ref, ATSPI_ROLE_MENU_BAR, depth);
        // The strict comparison lets the earlier window win a tie: an active window's menu bar at
        // depth 3 stays ahead of another window's at depth 3, but one at depth 2 replaces it.
        if (menuBar && (!found || depth < foundDepth)) {
            found = menuBar;
            foundDepth = depth;
        }
    }
    return found;
}

AXReply<AXAttributeValue> AtspiAccessibility::applicationAttribute(const Element& application,
                                                                   std::string_view name) {
    const int timeoutMs = application.timeoutMs();
    // The role and the hidden flag need no tree, so they are answered before the test for bus
    // names and hold even for a process that is not on the bus.
    if (name == axname::kRole) {
        return value(AXAttributeValue{std::string("AXApplication")});
    }
    if (name == axname::kHidden) {
        return value(AXAttributeValue{false});
    }
    if (application.buses.empty()) {
        return noValue();
    }
    if (name == axname::kMenuBar) {
        if (auto found = cachedMenuBar(application)) {
            return *found ? value(elementFor(**found)) : noValue();
        }
    }
    // The windows of every application object the process owns, in bus order.
    AXAttributeValue::Array children;
    // The refs behind children, for the window search below, which needs nodes and not handles. A
    // root without a list of its children adds to children alone.
    std::vector<AtspiRef> childRefs;
    std::string title;
    for (const std::string& busName : application.buses) {
        AXError error = axerror::kSuccess;
        auto root = readNode(AtspiRef{busName, kRootPath}, timeoutMs, error);
        if (!root) {
            // With several bus names, one that has gone does not spoil the answer of the others.
            // When it is the only one, or the error is a different one, the request fails.
            if (error == axerror::kInvalidElement && application.buses.size() > 1) {
                continue;
            }
            return {error, std::nullopt};
        }
        if (title.empty()) {
            title = root->name;
        }
        AXAttributeValue list = childrenOf(*root, timeoutMs);
        for (AXAttributeValue& child : std::get<AXAttributeValue::Array>(list.value)) {
            children.push_back(std::move(child));
        }
        if (root->children) {
            childRefs.insert(childRefs.end(), root->children->begin(), root->children->end());
        }
    }
    if (name == axname::kTitle) {
        return value(AXAttributeValue{title});
    }
    if (name == axname::kChildren) {
        return value(AXAttributeValue{std::move(children)});
    }
    if (name == axname::kWindows || name == axname::kFocusedWindow || name == axname::kMainWindow ||
        name == axname::kMenuBar) {
        AXAttributeValue::Array windows;
        std::optional<AtspiRef> active;
        std::vector<std::shared_ptr<const AtspiNode>> windowNodes;
        for (const AtspiRef& ref : childRefs) {
            AXError error = axerror::kSuccess;
            auto node = readNode(ref, timeoutMs, error);
            if (!node || !isAtspiWindowRole(node->role)) {
                continue;
            }
            windows.push_back(elementFor(ref));
            windowNodes.push_back(node);
            // The first active window in bus order answers for both the focused and the main
            // window. With no active window both have no value.
            if (!active && node->has(ATSPI_STATE_ACTIVE)) {
                active = ref;
            }
        }
        if (name == axname::kWindows) {
            return value(AXAttributeValue{std::move(windows)});
        }
        if (name == axname::kMenuBar) {
            // Breadth-first below the windows (the active one first): menu bars sit near the top.
            std::stable_partition(windowNodes.begin(), windowNodes.end(),
                                  [](const auto& node) { return node->has(ATSPI_STATE_ACTIVE); });
            std::vector<std::shared_ptr<const AtspiNode>> queue = windowNodes;
            // Counts attempted reads of children, failed ones included, to bound the traffic. The
            // limit is tested between nodes, so a node's child list that has been begun is read to
            // its end and the total may pass 400. The windows at the start of the queue do not
            // count.
            std::size_t read = 0;
            for (std::size_t i = 0; i < queue.size() && read < kMenuBarSearchLimit; ++i) {
                const AtspiNode& node = *queue[i];
                if (node.role == ATSPI_ROLE_MENU_BAR) {
                    return value(elementFor(node.ref));
                }
                // A node that only gives a count has no refs to follow, and the search does not go
                // below it.
                if (!node.children) {
                    continue;
                }
                for (const AtspiRef& child : *node.children) {
                    AXError error = axerror::kSuccess;
                    if (auto childNode = readNode(child, timeoutMs, error)) {
                        queue.push_back(childNode);
                    }
                    ++read;
                }
            }
            return noValue();
        }
        if (!active) {
            return noValue();
        }
        return value(elementFor(*active));
    }
    return unsupported();
}

// Maps one attribute name to a value from the node's fields. Most names cost no further call; the
// frame, the children, the parent and a menu item's role may ask the bus or the window server.
AXReply<AXAttributeValue> AtspiAccessibility::attribute(const Resolved& resolved, std::string_view name) {
    if (resolved.error != axerror::kSuccess) {
        return {resolved.error, std::nullopt};
    }
    // Application handles have to leave here: theirs is the one kind that can come with success
    // and a null node, which the dereference below would not survive.
    if (resolved.element->kind == Element::Kind::application) {
        return applicationAttribute(*resolved.element, name);
    }
    const AtspiNode& node = *resolved.node;
    const int timeoutMs = resolved.element->timeoutMs();
    const bool window = isAtspiWindowRole(node.role);
    const bool menuLike = node.role == ATSPI_ROLE_MENU || node.role == ATSPI_ROLE_MENU_ITEM ||
                          node.role == ATSPI_ROLE_CHECK_MENU_ITEM ||
                          node.role == ATSPI_ROLE_RADIO_MENU_ITEM ||
                          node.role == ATSPI_ROLE_TEAROFF_MENU_ITEM;
    // Worked out when an attribute needs it, because the parent's role may cost a bus call. That
    // role is asked for menu-like nodes only; 0 is passed for others and when the parent does not
    // answer.
    auto names = [&] { return axRoleNames(node, menuLike ? parentRole(node, timeoutMs).value_or(0) : 0); };
    const bool password = node.role == ATSPI_ROLE_PASSWORD_TEXT;

    if (name == axname::kRole) {
        return value(AXAttributeValue{names().role});
    }
    if (name == axname::kSubrole) {
        std::string subrole = names().subrole;
        return subrole.empty() ? noValue() : value(AXAttributeValue{subrole});
    }
    if (name == axname::kTitle) {
        if (names().role == "AXStaticText") {
            return noValue();  // a label's text is its value
        }
        return value(AXAttributeValue{node.name});
    }
    if (name == axname::kValue) {
        // Stands before the other sources, so a password field reports no value whatever number or
        // text the node holds.
        if (password) {
            return noValue();
        }
        // A cell shows its text: LibreOffice's cells also offer a number, 0 for text and for empty cells.
        if (node.role == ATSPI_ROLE_TABLE_CELL && node.text && !onlyEmbeddedObjects(*node.text)) {
            return value(AXAttributeValue{*node.text});
        }
        // The order of the sources decides for objects that have several. Outside table cells a
        // number comes before text; then tab buttons give 1 or 0 for selected, and check boxes and
        // radio buttons for checked or pressed; then comes the text, and last the name, for labels
        // that have no text.
        if (node.value) {
            return value(AXAttributeValue{*node.value});
        }
        AXRoleNames roles = names();
        if (roles.subrole == "AXTabButton") {
            return value(AXAttributeValue{node.has(ATSPI_STATE_SELECTED) ? 1.0 : 0.0});
        }
        if (roles.role == "AXCheckBox" || roles.role == "AXRadioButton") {
            return value(
                AXAttributeValue{node.has(ATSPI_STATE_CHECKED) || node.has(ATSPI_STATE_PRESSED) ? 1.0 : 0.0});
        }
        if (node.text && !onlyEmbeddedObjects(*node.text)) {
            return value(AXAttributeValue{*node.text});
        }
        if (roles.role == "AXStaticText") {
            return value(AXAttributeValue{node.name});
        }
        return noValue();
    }
    if (name == axname::kDescription) {
        return node.description.empty() ? noValue() : value(AXAttributeValue{node.description});
    }
    if (name == axname::kPlaceholderValue) {
        auto found = node.attributes.find("placeholder-text");
        return found == node.attributes.end() ? noValue() : value(AXAttributeValue{found->second});
    }
    if (name == axname::kIdentifier) {
        if (!node.accessibleId.empty()) {
            return value(AXAttributeValue{node.accessibleId});
        }
        auto found = node.attributes.find("id");
        return found == node.attributes.end() ? noValue() : value(AXAttributeValue{found->second});
    }
    if (name == axname::kEnabled) {
        return value(AXAttributeValue{node.has(ATSPI_STATE_SENSITIVE) || node.has(ATSPI_STATE_ENABLED)});
    }
    if (name == axname::kFocused) {
        return value(
            AXAttributeValue{node.has(ATSPI_STATE_FOCUSED) || (window && node.has(ATSPI_STATE_ACTIVE))});
    }
    if (name == axname::kMain) {
        return window ? value(AXAttributeValue{node.has(ATSPI_STATE_ACTIVE)}) : unsupported();
    }
    if (name == axname::kMinimized) {
        return window ? value(AXAttributeValue{node.has(ATSPI_STATE_ICONIFIED)}) : unsupported();
    }
    if (name == axname::kSelected) {
        return node.has(ATSPI_STATE_SELECTABLE) ? value(AXAttributeValue{node.has(ATSPI_STATE_SELECTED)})
                                                : noValue();
    }
    if (name == axname::kExpanded) {
        return node.has(ATSPI_STATE_EXPANDABLE) ? value(AXAttributeValue{node.has(ATSPI_STATE_EXPANDED)})
                                                : noValue();
    }
    if (name == axname::kPosition || name == axname::kSize) {
        // A window prefers the frame the window server reports, decorations included. The
        // toolkit's own extents serve when no entry matched or one of the four numbers is missing.
        std::optional<RawWindowBounds> frame;
        if (window) {
            if (auto matched = matchWindow(node, timeoutMs); matched && matched->bounds) {
                frame = matched->bounds;
            }
        }
        if (frame && frame->x && frame->y && frame->width && frame->height) {
            return name == axname::kPosition ? value(AXAttributeValue{AXPoint{*frame->x, *frame->y}})
                                             : value(AXAttributeValue{AXSize{*frame->width, *frame->height}});
        }
        // The extents of such a node were left out when it was read and are fetched now. This has
        // to happen before the test for screenOrigin and extentSize below.
        if (node.extentsDeferred) {
            AXError error = axerror::kSuccess;
            auto cache = caches_.find(node.ref.bus);
            if (cache == caches_.end() || !cache->second->readDeferredExtents(node.ref, error)) {
                error = axerror::kCannotComplete;  // a node of a cache that is gone: never kept past it
            }
            if (error != axerror::kSuccess) {
                return {error, std::nullopt};
            }
        }
        if (!node.screenOrigin || !node.extentSize) {
            return noValue();
        }
        if (name == axname::kSize) {
            return value(
                AXAttributeValue{AXSize{double(node.extentSize->first), double(node.extentSize->second)}});
        }
        // A frame placed wrongly would send a click elsewhere: without its window's place, none.
        auto origin = extentsOrigin(node, timeoutMs);
        if (!origin) {
            return noValue();
        }
        // The origin is (0, 0) for a toolkit that answers in screen coordinates. For a
        // window-relative one with its origin at (200, 150), an object at (10, 20) is reported at
        // (210, 170).
        return value(AXAttributeValue{
            AXPoint{origin->first + node.screenOrigin->first, origin->second + node.screenOrigin->second}});
    }
    if (name == axname::kChildren) {
        return value(shownChildrenOf(node, timeoutMs));
    }
    if (name == axname::kParent) {
        if (!node.parent || node.parent->bus == "org.a11y.atspi.Registry") {
            return noValue();
        }
        // The parent of a top-level window is given as an application handle instead of a plain
        // object, so that application attributes such as the window list work on it. It covers
        // every bus name of the process. If the pid cannot be found, the plain object handle below
        // is returned.
        if (node.parent->path == kRootPath) {
            auto pid = pidOfBus(node.parent->bus, timeoutMs);
            if (pid) {
                return value(
                    AXAttributeValue{AXElement(Element::application(*pid, busNamesOf(*pid, timeoutMs)))});
            }
        }
        return value(elementFor(*node.parent));
    }
    if (name == axname::kSelectedTextRange || name == axname::kSelectedText) {
        // A label's caret means nothing to an agent; only text that can be edited or selected has a
        // selection.
        if (password || !node.text ||
            !(node.has(ATSPI_STATE_EDITABLE) || node.has(ATSPI_STATE_SELECTABLE_TEXT))) {
            return noValue();
        }
        std::int64_t start = 0;
        std::int64_t end = 0;
        // A selection comes before the caret, and its ends may arrive in either order. A caret
        // counts as an empty selection at its place; a negative caret means that there is none.
        if (node.selection) {
            start = std::min(node.selection->first, node.selection->second);
            end = std::max(node.selection->first, node.selection->second);
        } else if (node.caret && *node.caret >= 0) {
            start = end = *node.caret;
        } else {
            return noValue();
        }
        if (name == axname::kSelectedText) {
            return value(AXAttributeValue{codePointSlice(*node.text, start, end)});
        }
        // AT-SPI counts characters, while AXRange counts UTF-16 units. In a text of one emoji
        // followed by "ab", the selection of "ab" runs from character 1 to 3; the emoji takes two
        // units, so the range is location 2, length 4 - 2 = 2. Converting both ends and
        // subtracting keeps the length right when such characters lie inside the selection.
        const std::int64_t location = utf16Offset(*node.text, start);
        return value(AXAttributeValue{AXRange{location, utf16Offset(*node.text, end) - location}});
    }
    if (name == axname::kURL) {
        return node.uri ? value(AXAttributeValue{AXURL{*node.uri}}) : noValue();
    }
    if (name == axname::kHelp) {
        auto found = node.attributes.find("tooltip");
        return found == node.attributes.end() ? noValue() : value(AXAttributeValue{found->second});
    }
    if (name == axname::kMenuItemCmdChar || name == axname::kMenuItemCmdModifiers) {
        // Both attributes run through the same loop and take the first binding that yields a
        // character, so the character and the modifiers belong to the same shortcut.
        for (const auto& [action, binding] : node.actions) {
            AXKeyBinding key = axKeyBinding(binding);
            if (key.character.empty()) {
                continue;
            }
            return name == axname::kMenuItemCmdChar ? value(AXAttributeValue{key.character})
                                                    : value(AXAttributeValue{double(key.modifiers)});
        }
        return noValue();
    }
    return unsupported();
}

AXReply<AXAttributeValue> AtspiAccessibility::copyAttributeValue(const AXElement& element,
                                                                 std::string_view name) {
    std::lock_guard guard(lock_);
    // For these two a node the cache already holds is enough, which spares the checks and the
    // possible read of resolve. Attributes that change more often go the full way.
    if (name == axname::kRole || name == axname::kSubrole) {
        if (Resolved held = resolveHeld(element); held.node) {
            return attribute(held, name);
        }
    }
    return attribute(resolve(element), name);
}

AXReply<AXAttributeValue::Array> AtspiAccessibility::copyMultipleAttributeValues(
    const AXElement& element, std::span<const std::string_view> names) {
    std::lock_guard guard(lock_);
    // The handle is looked up once and every name is answered from that one node, so the values
    // fit together and cost one read between them.
    Resolved resolved = resolve(element);
    if (resolved.error != axerror::kSuccess) {
        return {resolved.error, std::nullopt};
    }
    AXAttributeValue::Array values;
    values.reserve(names.size());
    for (std::string_view name : names) {
        AXReply<AXAttributeValue> reply = attribute(resolved, name);
        if (reply.error == axerror::kSuccess && reply.value) {
            values.push_back(std::move(*reply.value));
        } else {
            // An error takes the place of its value, so values[i] belongs to names[i] whatever
            // fails. A success without a value is boxed as kNoValue for the same reason.
            values.push_back(AXAttributeValue{
                AXErrorBox{reply.error == axerror::kSuccess ? axerror::kNoValue : reply.error}});
        }
    }
    return {axerror::kSuccess, std::move(values)};
}

AXReply<bool> AtspiAccessibility::isAttributeSettable(const AXElement& element, std::string_view name) {
    std::lock_guard guard(lock_);
    Resolved resolved = resolve(element);
    if (resolved.error != axerror::kSuccess) {
        return {resolved.error, std::nullopt};
    }
    // Success without a node is a process that is not on the bus; nothing in it can be set, which
    // is an answer and not an error.
    if (!resolved.node) {
        return {axerror::kSuccess, false};
    }
    const AtspiNode& node = *resolved.node;
    const bool editable = node.has(ATSPI_STATE_EDITABLE);
    if (name == axname::kValue) {
        // An object may offer the EditableText interface and still be read-only, so text needs the
        // editable state as well. For a number the interface alone decides.
        return {axerror::kSuccess, ((node.interfaces & atspiinterface::kEditableText) && editable) ||
                                       (node.interfaces & atspiinterface::kValue)};
    }
    if (name == axname::kSelectedTextRange) {
        return {axerror::kSuccess, (node.interfaces & atspiinterface::kText) &&
                                       (editable || node.has(ATSPI_STATE_SELECTABLE_TEXT))};
    }
    if (name == axname::kFocused) {
        return {axerror::kSuccess, node.has(ATSPI_STATE_FOCUSABLE)};
    }
    return {axerror::kSuccess, false};
}

AXError AtspiAccessibility::setAttributeValue(const AXElement& element, std::string_view name,
                                              const AXAttributeValue& newValue) {
    std::lock_guard guard(lock_);
    const auto* object = dynamic_cast<const Element*>(element.object());
    if (object == nullptr) {
        return axerror::kIllegalArgument;
    }
    // Handled before resolve because the switch is meant for applications that have no tree yet:
    // resolve would give no node, and the request would end as unsupported before anything was
    // switched on.
    if (object->kind == Element::Kind::application &&
        (name == axname::kManualAccessibility || name == axname::kEnhancedUserInterface)) {
        if (!bus_.connection()) {
            return axerror::kAPIDisabled;
        }
        return setStatusEnabled();
    }
    Resolved resolved = resolve(element);
    if (resolved.error != axerror::kSuccess) {
        return resolved.error;
    }
    if (!resolved.node) {
        return axerror::kAttributeUnsupported;
    }
    const AtspiNode& node = *resolved.node;
    const int timeoutMs = object->timeoutMs();
    AtspiCall call;
    call.destination = node.ref.bus;
    call.path = node.ref.path;
    std::optional<std::string> textBefore;
    std::optional<std::pair<gint32, gint32>> selectionWanted;
    // The branches only fill in the call, which is sent once below. Their order matters for an
    // object with both interfaces: a string goes to EditableText first, while a number goes to
    // Value.
    if (name == axname::kValue && newValue.is<std::string>() &&
        (node.interfaces & atspiinterface::kEditableText)) {
        // A password's text is never read, so its write goes unchecked.
        if ((node.interfaces & atspiinterface::kText) && node.role != ATSPI_ROLE_PASSWORD_TEXT) {
            // Holding a text here is what turns on the check after the write. It stays empty for a
            // password, for an object that does not answer, and when the text already is the
            // wanted one, since waiting for a change would then end in a false failure.
            textBefore = currentText(bus_, node.ref, timeoutMs);
            if (textBefore == *newValue.get<std::string>()) {
                textBefore.reset();  // nothing to see change
            }
        }
        call.interface = "org.a11y.atspi.EditableText";
        call.method = "SetTextContents";
        call.arguments.reset(g_variant_ref_sink(g_variant_new("(s)", newValue.get<std::string>()->c_str())));
    } else if (name == axname::kValue && (node.interfaces & atspiinterface::kValue) &&
               (newValue.is<double>() || newValue.is<std::string>())) {
        double number = 0;
        // A string is accepted when it begins with a number: "12px" sets 12, while "abc" leaves
        // the end pointer at the start and is refused.
        if (const double* given = newValue.get<double>()) {
            number = *given;
        } else {
            char* end = nullptr;
            const std::string& text = *newValue.get<std::string>();
            number = std::strtod(text.c_str(), &end);
            if (end == text.c_str()) {
                return axerror::kIllegalArgument;
            }
        }
        call.interface = "org.freedesktop.DBus.Properties";
        call.method = "Set";
        call.arguments.reset(g_variant_ref_sink(
            g_variant_new("(ssv)", "org.a11y.atspi.Value", "CurrentValue", g_variant_new_double(number))));
    } else if (name == axname::kSelectedTextRange && newValue.is<AXRange>() &&
               (node.interfaces & atspiinterface::kText) && node.text) {
        const AXRange& range = *newValue.get<AXRange>();
        // Start and end are converted separately, since a length in UTF-16 units is not a length
        // in characters. With one emoji followed by "ab", location 2 and length 2 become
        // characters 1 and 3.
        const auto start = static_cast<gint32>(codePointOffset(*node.text, range.location));
        const auto end = static_cast<gint32>(codePointOffset(*node.text, range.location + range.length));
        // Kept in the form currentSelection returns, low end first and both ends equal for a
        // caret, so that the wait after the call can compare the two directly.
        selectionWanted = std::pair{std::min(start, end), std::max(start, end)};
        call.interface = "org.a11y.atspi.Text";
        if (start == end) {
            call.method = "SetCaretOffset";
            call.arguments.reset(g_variant_ref_sink(g_variant_new("(i)", start)));
        } else if (node.selection) {
            // Changes selection number 0, which has to exist already; an object without a
            // selection gets one through AddSelection instead.
            call.method = "SetSelection";
            call.arguments.reset(g_variant_ref_sink(g_variant_new("(iii)", 0, start, end)));
        } else {
            call.method = "AddSelection";
            call.arguments.reset(g_variant_ref_sink(g_variant_new("(ii)", start, end)));
        }
    } else if (name == axname::kFocused && newValue.is<bool>() && *newValue.get<bool>() &&
               (node.interfaces & atspiinterface::kComponent)) {
        // Focus can be taken but not given up this way: a request to set it to false ends in the
        // unsupported branch.
        call.interface = "org.a11y.atspi.Component";
        call.method = "GrabFocus";
    } else {
        return axerror::kAttributeUnsupported;
    }
    AtspiReply reply = bus_.call(std::move(call), timeoutMs);
    if (reply.error != axerror::kSuccess) {
        return reply.error;
    }
    // No reply type was set because the methods differ: some answer with a boolean, while setting
    // a property returns nothing. The type is therefore tested before unpacking, and a false
    // counts as a refusal.
    if (reply.value && g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE("(b)"))) {
        gboolean done = FALSE;
        g_variant_get(reply.value.get(), "(b)", &done);
        if (!done) {
            return axerror::kFailure;
        }
    }
    // Firefox answers SetTextContents on a web page's field with success and changes nothing. A write
    // took when the text moved off what it was (a control may turn the value into something else than
    // was asked: a length limit); an object that does not answer is not taken for a failed write.
    if (textBefore && !writeShows([&] { return currentText(bus_, node.ref, timeoutMs) != textBefore; })) {
        // Reached only when the object still answered with its old text at the end of the wait. A
        // field that held "abc" and cut the new text to "abcd" counts as written.
        return axerror::kFailure;
    }
    // The selection is checked by the caller; it only gets the moment it needs to land.
    if (selectionWanted) {
        // The result is dropped on purpose: a selection that has not landed after the wait still
        // returns success. An object that stops answering ends the wait at once.
        writeShows([&] {
            auto now = currentSelection(bus_, node.ref, timeoutMs);
            return !now || *now == *selectionWanted;
        });
    }
    return axerror::kSuccess;
}

// ---- Actions -------------------------------------------------------------------------------------------

AXReply<AXAttributeValue::Array> AtspiAccessibility::copyActionNames(const AXElement& element) {
    std::lock_guard guard(lock_);
    Resolved resolved = resolve(element);
    if (resolved.error != axerror::kSuccess) {
        return {resolved.error, std::nullopt};
    }
    AXAttributeValue::Array names;
    if (!resolved.node) {
        return {axerror::kSuccess, std::move(names)};
    }
    const AtspiNode& node = *resolved.node;
    // The parent's role is given as 0, which saves a call. performAction names the actions with
    // the same arguments, so every toolkit action listed here is found there again.
    const std::string role = axRoleNames(node, 0).role;
    for (const auto& [action, binding] : node.actions) {
        // GTK gives some images an unnamed action that nothing can name back.
        if (std::string name = axActionName(action, role); !action.empty() && !name.empty()) {
            names.push_back(AXAttributeValue{std::move(name)});
        }
    }
    // The window manager raises a window; the toolkit does not offer it.
    if (isAtspiWindowRole(node.role)) {
        names.push_back(AXAttributeValue{std::string(axname::kRaise)});
    }
    return {axerror::kSuccess, std::move(names)};
}

AXError AtspiAccessibility::performAction(const AXElement& element, std::string_view action) {
    std::lock_guard guard(lock_);
    Resolved resolved = resolve(element);
    if (resolved.error != axerror::kSuccess) {
        return resolved.error;
    }
    if (!resolved.node) {
        return axerror::kActionUnsupported;
    }
    const AtspiNode& node = *resolved.node;
    const int timeoutMs = resolved.element->timeoutMs();
    const std::string role = axRoleNames(node, 0).role;
    // Accepts the toolkit's own name for an action as well as the AX name it maps to. The first
    // match is final: if it fails, no later action of the same name is tried.
    for (std::size_t i = 0; i < node.actions.size(); ++i) {
        const std::string& raw = node.actions[i].first;
        const std::string name = axActionName(raw, role);
        if (name.empty() || (raw != action && name != action)) {
            continue;
        }
        AtspiCall call;
        call.destination = node.ref.bus;
        call.path = node.ref.path;
        call.interface = "org.a11y.atspi.Action";
        call.method = "DoAction";
        // DoAction takes the position in the object's own list of actions. Unnamed actions are
        // skipped by the loop but still counted, so node.actions must not be filtered beforehand.
        call.arguments.reset(g_variant_ref_sink(g_variant_new("(i)", static_cast<gint32>(i))));
        call.replyType = G_VARIANT_TYPE("(b)");
        AtspiReply reply = bus_.call(std::move(call), timeoutMs);
        if (reply.error != axerror::kSuccess) {
            return reply.error;
        }
        gboolean done = FALSE;
        g_variant_get(reply.value.get(), "(b)", &done);
        return done ? axerror::kSuccess : axerror::kFailure;
    }
    // Comes after the loop, so an action of that name offered by the toolkit goes first. Without a
    // matching entry in the window server's list there is nothing to activate.
    if (action == axname::kRaise && isAtspiWindowRole(node.role)) {
        auto matched = matchWindow(node, timeoutMs);
        if (!matched || !matched->number) {
            return axerror::kFailure;
        }
        return windows_.activateWindow(*matched->number) ? axerror::kSuccess : axerror::kFailure;
    }
    return axerror::kActionUnsupported;
}

AXReply<AXElement> AtspiAccessibility::copyElementAtPosition(const AXElement& application, double x,
                                                             double y) {
    std::lock_guard guard(lock_);
    Resolved resolved = resolve(application);
    if (resolved.error != axerror::kSuccess) {
        return {resolved.error, std::nullopt};
    }
    const auto* object = resolved.element;
    const int timeoutMs = object->timeoutMs();
    // Bus names exist on application handles only, so a handle of another kind ends here with no
    // value, as does a failure to list the windows.
    AXReply<AXAttributeValue> windows = applicationAttribute(*object, axname::kWindows);
    if (windows.error != axerror::kSuccess || !windows.value) {
        return {axerror::kNoValue, std::nullopt};
    }
    // The windows are tried in the order of the window list, and the first one with an object
    // under the point gives the answer.
    for (const AXAttributeValue& entry : std::get<AXAttributeValue::Array>(windows.value->value)) {
        const AXElement* handle = entry.get<AXElement>();
        const auto* window = handle != nullptr ? dynamic_cast<const Element*>(handle->object()) : nullptr;
        if (window == nullptr) {
            continue;
        }
        std::optional<AtspiRef> deepest;
        AtspiRef current = window->ref;
        // The point in the coordinates the toolkit answers in.
        double localX = x;
        double localY = y;
        const bool relative = reader_.windowRelative(current.bus, timeoutMs);
        if (relative) {
            AXError error = axerror::kSuccess;
            auto windowNode = readNode(current, timeoutMs, error);
            auto origin = windowNode ? extentsOrigin(*windowNode, timeoutMs) : std::nullopt;
            if (!origin) {
                // Without the window's place on the screen the point cannot be translated, and
                // asking with untranslated numbers could hit a wrong object; the next window is
                // tried.
                continue;
            }
            // A screen point of (500, 300) with the window's origin at (200, 150) is asked as
            // (300, 150).
            localX -= origin->first;
            localY -= origin->second;
        }
        // Each step asks the object under the point for its own child there; bounded like any walk.
        for (int depth = 0; depth < 100; ++depth) {
            AtspiCall call;
            call.destination = current.bus;
            call.path = current.path;
            call.interface = "org.a11y.atspi.Component";
            call.method = "GetAccessibleAtPoint";
            call.arguments.reset(g_variant_ref_sink(g_variant_new(
                "(iiu)", static_cast<gint32>(std::lround(localX)), static_cast<gint32>(std::lround(localY)),
                relative ? atspicoordinates::kWindow : atspicoordinates::kScreen)));
            call.replyType = G_VARIANT_TYPE("((so))");
            AtspiReply reply = bus_.call(std::move(call), timeoutMs);
            // An error on the way down ends the descent but keeps the deepest object found so far
            // as the answer.
            if (reply.error != axerror::kSuccess) {
                break;
            }
            GVariant* pair = g_variant_get_child_value(reply.value.get(), 0);
            const gchar* busName = nullptr;
            const gchar* path = nullptr;
            g_variant_get(pair, "(&s&o)", &busName, &path);
            AtspiRef next{busName, path};
            g_variant_unref(pair);
            // The null path says that there is no child at the point, and an object that names
            // itself is already the deepest; without the second test the loop would ask it again
            // up to its limit.
            if (next.path == "/org/a11y/atspi/null" || next == current) {
                break;
            }
            deepest = next;
            current = next;
        }
        // Set only by an answer from below, so a window in which nothing lies under the point is
        // passed over and not returned itself.
        if (deepest) {
            return {axerror::kSuccess, AXElement(Element::object(*deepest))};
        }
    }
    return {axerror::kNoValue, std::nullopt};
}

// ---- Windows -------------------------------------------------------------------------------------------

std::optional<RawWindowEntry> AtspiAccessibility::matchWindow(const AtspiNode& node, int timeoutMs) {
    if (!node.screenOrigin || !node.extentSize) {
        return std::nullopt;
    }
    // One observation reads the window server's list once and matches each window once: its frame, its
    // number and the projection's window checks all ask.
    if (scopes_ > 0) {
        if (auto found = matchedWindows_.find(node.ref); found != matchedWindows_.end()) {
            return found->second;
        }
        if (!scopeWindows_) {
            scopeWindows_ = windows_.windowList();
        }
        std::optional<RawWindowEntry> matched = matchWindowIn(node, timeoutMs, scopeWindows_);
        // A window without a match is remembered as well, so its search is not repeated for each
        // attribute of the observation.
        matchedWindows_.emplace(node.ref, matched);
        return matched;
    }
    return matchWindowIn(node, timeoutMs, windows_.windowList());
}

// Finds the window server's entry for a toolkit window. The two sides share no number, so entries
// of the same process are compared by size, place and title, and the lowest score wins.
std::optional<RawWindowEntry> AtspiAccessibility::matchWindowIn(
    const AtspiNode& node, int timeoutMs, const std::optional<std::vector<RawWindowEntry>>& list) {
    std::optional<std::int32_t> pid = pidOfBus(node.ref.bus, timeoutMs);
    if (!pid || !list) {
        return std::nullopt;
    }
    const double x = node.screenOrigin->first;
    const double y = node.screenOrigin->second;
    const double width = node.extentSize->first;
    const double height = node.extentSize->second;
    // The window manager's decorations grow the outer frame by a title bar and borders, no more.
    constexpr double kDecorations = 128;
    std::optional<RawWindowEntry> best;
    double bestScore = 0;
    for (const RawWindowEntry& entry : *list) {
        if (entry.ownerPID != pid || !entry.number || !entry.bounds || !entry.bounds->x || !entry.bounds->y ||
            !entry.bounds->width || !entry.bounds->height) {
            continue;
        }
        const RawWindowBounds& b = *entry.bounds;
        const double dw = *b.width - width;
        const double dh = *b.height - height;
        if (dw < 0 || dh < 0 || dw > kDecorations || dh > kDecorations) {
            continue;
        }
        // An 800x600 window at (101, 137) against an 802x638 frame at (100, 100) gives 2 + 38 = 40
        // for size and 1 + 37 = 38 for place, 78 in all, or 77.5 with the same title. An
        // undecorated window that fits exactly scores 0.
        double score = dw + dh;
        const bool inside =
            x >= *b.x && y >= *b.y && x + width <= *b.x + *b.width && y + height <= *b.y + *b.height;
        if (inside) {
            // Inside the frame each offset is at most the matching size difference, so this score
            // stays at or below 512. Any entry that fits by place therefore beats one that fits by
            // size alone, with its 10000.
            score += std::abs(x - *b.x) + std::abs(y - *b.y);
        } else if (x == 0 && y == 0) {
            score += 10000;  // extents relative to the window itself (GTK 4): only the size can match
        } else {
            continue;
        }
        if (entry.name && *entry.name == node.name) {
            // Half a point is less than one pixel of difference, so with whole-pixel frames the
            // title settles ties only, such as two windows of equal size at the same place. A tie
            // that remains goes to the earlier entry.
            score -= 0.5;
        }
        if (!best || score < bestScore) {
            best = entry;
            bestScore = score;
        }
    }
    return best;
}

// One step up the tree for extentsOrigin. A node known to the cache answers even when it has no
// parent; otherwise just the Parent property is read, not the whole object.
std::optional<AtspiRef> AtspiAccessibility::parentOf(const AtspiRef& ref, int timeoutMs) {
    if (auto cache = caches_.find(ref.bus); cache != caches_.end()) {
        if (const AtspiNode* known = cache->second->known(ref)) {
            return known->parent;
        }
    }
    AtspiCall call;
    call.destination = ref.bus;
    call.path = ref.path;
    call.interface = "org.freedesktop.DBus.Properties";
    call.method = "Get";
    call.arguments.reset(g_variant_ref_sink(g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Parent")));
    call.replyType = G_VARIANT_TYPE("(v)");
    AtspiReply reply = bus_.call(std::move(call), timeoutMs);
    if (reply.error != axerror::kSuccess) {
        return std::nullopt;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply.value.get(), "(v)", &inner);
    std::optional<AtspiRef> parent;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE("(so)"))) {
        const gchar* busName = nullptr;
        const gchar* path = nullptr;
        g_variant_get(inner, "(&s&o)", &busName, &path);
        // AT-SPI names this path when there is no object, so it is turned into an empty result
        // here and callers need not know it.
        if (std::string_view(path) != "/org/a11y/atspi/null") {
            parent = AtspiRef{busName, path};
        }
    }
    g_variant_unref(inner);
    return parent;
}

// Gives what has to be added to the node's extents to get screen coordinates: (0, 0) if the
// toolkit already answers in them, otherwise the place of its window's content. None means that
// the place is unknown, and callers then report no position instead of a wrong one.
std::optional<std::pair<double, double>> AtspiAccessibility::extentsOrigin(const AtspiNode& node,
                                                                           int timeoutMs) {
    if (!reader_.windowRelative(node.ref.bus, timeoutMs)) {
        return std::pair{0.0, 0.0};
    }
    // The node's top-level window: the ancestor whose parent is the application. Bounded, as a toolkit's
    // parent links may form a cycle.
    constexpr int kMaxAncestors = 512;
    // For a button in a panel in a frame, the loop takes two steps: top becomes the panel and then
    // the frame, whose parent is the application root, and stops. For a window itself it takes no
    // step and top stays the node.
    AtspiRef top = node.ref;
    std::optional<AtspiRef> parent = node.parent;
    for (int steps = 0; parent && parent->path != kRootPath; ++steps) {
        // A parent on another bus belongs to a different application, whose window has its own
        // origin, so the climb gives up there as it does at the step limit.
        if (steps == kMaxAncestors || parent->bus != node.ref.bus) {
            return std::nullopt;
        }
        top = *parent;
        parent = parentOf(top, timeoutMs);
    }
    if (!parent) {
        return std::nullopt;  // not (or no longer) in a window
    }
    if (scopes_ > 0) {
        if (auto found = windowOrigins_.find(top); found != windowOrigins_.end()) {
            return found->second;
        }
    }
    std::optional<std::pair<double, double>> origin;
    AXError error = axerror::kSuccess;
    // When the climb took no step, the node is the window and is not read a second time.
    std::shared_ptr<const AtspiNode> window = top == node.ref ? nullptr : readNode(top, timeoutMs, error);
    const AtspiNode& windowNode = window ? *window : node;
    if (windowNode.screenOrigin && windowNode.extentSize) {
        auto matched = matchWindow(windowNode, timeoutMs);
        auto area = matched && matched->number ? windows_.clientArea(*matched->number) : std::nullopt;
        if (area) {
            // With the content at (200, 150) and the window's own extents at (0, 0), the origin is
            // (200, 150). If the toolkit gives the window extents at (-5, -5), it becomes (205,
            // 155).
            auto content =
                windowRelativeOrigin(*area, windowNode.extentSize->first, windowNode.extentSize->second);
            // The window's own extents are relative to the same content origin (0, 0 for GTK 4).
            origin = std::pair{content.first - windowNode.screenOrigin->first,
                               content.second - windowNode.screenOrigin->second};
        }
    }
    // An unknown origin is stored too, so the other objects of that window do not repeat the
    // failed search during this observation.
    if (scopes_ > 0) {
        windowOrigins_.emplace(top, origin);
    }
    return origin;
}

AXReply<std::uint32_t> AtspiAccessibility::windowNumber(const AXElement& element) {
    std::lock_guard guard(lock_);
    Resolved resolved = resolve(element);
    if (resolved.error != axerror::kSuccess) {
        return {resolved.error, std::nullopt};
    }
    // 0 stands for "no window number" and comes with success, both for an element that is not a
    // window and for a window without a match. Callers have to test for it.
    if (!resolved.node || !isAtspiWindowRole(resolved.node->role)) {
        return {axerror::kSuccess, 0u};
    }
    auto matched = matchWindow(*resolved.node, resolved.element->timeoutMs());
    return {axerror::kSuccess, matched && matched->number ? *matched->number : 0u};
}

// Starts an observation of one application. Null means that there is nothing to prefetch or no
// bus; the other methods still work then, reading object by object. The caller keeps the scope for
// as long as it wants the caches used.
std::unique_ptr<AXPrefetchScope> AtspiAccessibility::prefetchTree(const AXElement& application,
                                                                  float timeoutSeconds,
                                                                  std::int64_t maxVisits) {
    std::lock_guard guard(lock_);
    const auto* object = dynamic_cast<const Element*>(application.object());
    if (object == nullptr || object->kind != Element::Kind::application || object->buses.empty() ||
        !bus_.connection()) {
        return nullptr;
    }
    const int timeoutMs = milliseconds(timeoutSeconds);
    maxVisits_ = std::max<std::int64_t>(maxVisits_, maxVisits);
    std::vector<std::unique_ptr<AtspiBus::Started>> items;
    // The requests to all bus names go out before the first answer is awaited, so the waiting
    // times overlap instead of adding up. Each entry of items belongs to the bus name at the same
    // index.
    for (const std::string& busName : object->buses) {
        items.push_back(reader_.startCacheItems(busName, timeoutMs));
    }
    // While the application builds its answer: the last observation's trees are released, and the window
    // list that this one matches its windows against is read.
    retired_.clear();
    std::optional<std::vector<RawWindowEntry>> windows = windows_.windowList();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A cache left by a scope that is still alive for the same bus is replaced, so the newest
        // observation is the one that later reads see.
        caches_.insert_or_assign(
            object->buses[i], std::make_shared<AtspiTreeCache>(reader_, reader_.finishCacheItems(*items[i]),
                                                               timeoutMs, maxVisits));
    }
    auto scope = std::make_unique<Scope>(*this, object->buses);
    // Has to come after the Scope is made, because its constructor clears the window list; set
    // earlier, the list would be lost and matchWindow would have to read it again.
    scopeWindows_ = std::move(windows);
    return scope;
}

}  // namespace vek
