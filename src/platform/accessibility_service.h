#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vek {

// The accessibility error numbers the rules above this interface tell apart. Backends translate their
// own failures into these (design.md lists the AT-SPI mapping) so that AXAccess decides once, for
// every backend, what reads as "absent" and what fails.
using AXError = std::int32_t;
namespace axerror {
inline constexpr AXError kSuccess = 0;
inline constexpr AXError kFailure = -25200;
inline constexpr AXError kIllegalArgument = -25201;
inline constexpr AXError kInvalidElement = -25202;  // the object or its application is gone
inline constexpr AXError kCannotComplete = -25204;  // the messaging timeout expired
inline constexpr AXError kAttributeUnsupported = -25205;
inline constexpr AXError kActionUnsupported = -25206;
inline constexpr AXError kNotImplemented = -25208;
inline constexpr AXError kAPIDisabled = -25211;  // the accessibility bus does not answer
inline constexpr AXError kNoValue = -25212;
}  // namespace axerror

// What a backend's element handle must provide. `identity()` is stable for the life of the object it
// stands for and equal for two handles of the same object (AT-SPI: bus name + object path), which the
// tree walk relies on to visit an element once.
class AXElementObject {
public:
    virtual ~AXElementObject() = default;
    virtual const std::string& identity() const = 0;
};

// A cheap, copyable, ref-counted handle to one accessibility object of another application. Equality
// and hash follow the object it stands for, not the handle. An empty handle equals only empty handles.
class AXElement {
public:
    AXElement() = default;
    explicit AXElement(std::shared_ptr<const AXElementObject> object) : object_(std::move(object)) {}

    // The backend's object; backends downcast to their own type (only they create handles).
    const AXElementObject* object() const { return object_.get(); }
    explicit operator bool() const { return object_ != nullptr; }

    std::string_view identity() const {
        return object_ ? std::string_view(object_->identity()) : std::string_view();
    }
    friend bool operator==(const AXElement& a, const AXElement& b) {
        return a.identity() == b.identity() && bool(a) == bool(b);
    }
    std::size_t hash() const { return std::hash<std::string_view>{}(identity()); }

private:
    std::shared_ptr<const AXElementObject> object_;
};

// The boxed geometric values. Ranges count UTF-16 code units (the backend converts from code points).
struct AXPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const AXPoint&, const AXPoint&) = default;
};
struct AXSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const AXSize&, const AXSize&) = default;
};
struct AXRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    friend bool operator==(const AXRange&, const AXRange&) = default;
};
// An attribute's failure inside a batch reply: the batch does not fail as a whole.
struct AXErrorBox {
    AXError error = axerror::kFailure;
    friend bool operator==(const AXErrorBox&, const AXErrorBox&) = default;
};
// The platform's explicit null object (distinct from "no value"), as a batch reply may hold.
struct AXNull {
    friend bool operator==(const AXNull&, const AXNull&) = default;
};
struct AXURL {
    std::string text;
    friend bool operator==(const AXURL&, const AXURL&) = default;
};

// One attribute value as the platform hands it over; the type checks of AXAccess run on it.
struct AXAttributeValue {
    using Array = std::vector<AXAttributeValue>;
    std::variant<AXNull, std::string, bool, double, AXURL, AXElement, Array, AXPoint, AXSize, AXRange,
                 AXErrorBox>
        value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    friend bool operator==(const AXAttributeValue&, const AXAttributeValue&) = default;
};

// A reply: the error number beside the result. `value` may be empty on success (AXAccess treats that
// as a fault of the platform) and is ignored on failure.
template <class T>
struct AXReply {
    AXError error = axerror::kSuccess;
    std::optional<T> value;
};

// Held while a projection reads one application's tree: the backend may have read the whole tree in one
// bulk call and serves the per-element reads of it from that copy until the scope is destroyed.
class AXPrefetchScope {
public:
    virtual ~AXPrefetchScope() = default;
};

// The accessibility service of the desktop (AT-SPI2 on Linux). Per element and per call, as low as the
// rules above need: every deciding rule (what reads as absent, walk order, error mapping) lives in
// AXAccess and the accessibility subsystem. Thread: the worker's serial executor; a call may block up to
// the element's messaging timeout. Backends may be shared by several workers, so they lock what they
// share.
class AccessibilityService {
public:
    virtual ~AccessibilityService() = default;

    // False means every other call would be refused (the accessibility bus does not answer).
    virtual bool isProcessTrusted() = 0;
    // The root element of a process's accessibility tree; never fails (a missing process shows up as
    // kInvalidElement on the first read).
    virtual AXElement applicationElement(std::int32_t pid) = 0;
    // Later calls on `element` give up after `seconds` with kCannotComplete.
    virtual AXError setMessagingTimeout(const AXElement& element, float seconds) = 0;

    virtual AXReply<AXAttributeValue> copyAttributeValue(const AXElement& element, std::string_view name) = 0;
    // On success the array has one entry per name, in order; a failed attribute holds an AXErrorBox.
    virtual AXReply<AXAttributeValue::Array> copyMultipleAttributeValues(
        const AXElement& element, std::span<const std::string_view> names) = 0;
    virtual AXReply<bool> isAttributeSettable(const AXElement& element, std::string_view name) = 0;
    virtual AXError setAttributeValue(const AXElement& element, std::string_view name,
                                      const AXAttributeValue& value) = 0;
    // An array that should hold strings (a backend fault may put other values in it).
    virtual AXReply<AXAttributeValue::Array> copyActionNames(const AXElement& element) = 0;
    // Requests the action; its effect is not reported.
    virtual AXError performAction(const AXElement& element, std::string_view action) = 0;
    // The deepest element of `application` under a global point (top-left origin, points).
    virtual AXReply<AXElement> copyElementAtPosition(const AXElement& application, double x, double y) = 0;

    // Whether the window-number lookup exists in this backend; without it windowNumber is never called.
    virtual bool hasWindowNumberLookup() = 0;
    // The window-server number of a window or sheet element (0 when there is none).
    virtual AXReply<std::uint32_t> windowNumber(const AXElement& element) = 0;
    // Whether a window element's frame is, by construction, the window server's frame of the window it
    // stands for (a backend without frames of its own), so that comparing the two can never disagree.
    virtual bool windowFramesComeFromWindowServer() = 0;

    // Bulk read of the tree under `application` for one observation; null when the backend cannot (the
    // reads then go to the application one by one). Failure is never reported here: a later read sees it.
    // The observation visits at most `maxVisits` objects, so a backend that must read a long list of
    // children to answer it (to leave out hidden ones) need read no further than that many can reach.
    virtual std::unique_ptr<AXPrefetchScope> prefetchTree(const AXElement& application, float timeoutSeconds,
                                                          std::int64_t maxVisits) = 0;
};

// Attribute and action names shared by the backends and the rules above them.
namespace axname {
inline constexpr std::string_view kRole = "AXRole";
inline constexpr std::string_view kSubrole = "AXSubrole";
inline constexpr std::string_view kTitle = "AXTitle";
inline constexpr std::string_view kValue = "AXValue";
inline constexpr std::string_view kDescription = "AXDescription";
inline constexpr std::string_view kPlaceholderValue = "AXPlaceholderValue";
inline constexpr std::string_view kIdentifier = "AXIdentifier";
inline constexpr std::string_view kHelp = "AXHelp";
inline constexpr std::string_view kURL = "AXURL";
inline constexpr std::string_view kEnabled = "AXEnabled";
inline constexpr std::string_view kFocused = "AXFocused";
inline constexpr std::string_view kSelected = "AXSelected";
inline constexpr std::string_view kExpanded = "AXExpanded";
inline constexpr std::string_view kPosition = "AXPosition";
inline constexpr std::string_view kSize = "AXSize";
inline constexpr std::string_view kChildren = "AXChildren";
inline constexpr std::string_view kParent = "AXParent";
inline constexpr std::string_view kSelectedText = "AXSelectedText";
inline constexpr std::string_view kSelectedTextRange = "AXSelectedTextRange";
inline constexpr std::string_view kWindows = "AXWindows";
inline constexpr std::string_view kFocusedWindow = "AXFocusedWindow";
inline constexpr std::string_view kMainWindow = "AXMainWindow";
inline constexpr std::string_view kMain = "AXMain";
inline constexpr std::string_view kMinimized = "AXMinimized";
inline constexpr std::string_view kHidden = "AXHidden";
inline constexpr std::string_view kMenuBar = "AXMenuBar";
inline constexpr std::string_view kMenuItemCmdChar = "AXMenuItemCmdChar";
inline constexpr std::string_view kMenuItemCmdModifiers = "AXMenuItemCmdModifiers";
// Setting either to true on an application element switches its accessibility on (AT-SPI: IsEnabled).
inline constexpr std::string_view kManualAccessibility = "AXManualAccessibility";
inline constexpr std::string_view kEnhancedUserInterface = "AXEnhancedUserInterface";
inline constexpr std::string_view kPress = "AXPress";
inline constexpr std::string_view kConfirm = "AXConfirm";
inline constexpr std::string_view kRaise = "AXRaise";
}  // namespace axname

}  // namespace vek

template <>
struct std::hash<vek::AXElement> {
    std::size_t operator()(const vek::AXElement& element) const noexcept { return element.hash(); }
};
