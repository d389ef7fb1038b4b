#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// Event types, numbered as the pointer and keyboard rules above refer to them.
enum class InputEventType : std::uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    keyDown = 10,
    keyUp = 11,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

// Modifier flag masks carried in InputEvent::flags (command becomes Control on X11: the primary
// shortcut modifier there).
namespace eventflag {
inline constexpr std::uint64_t kShift = 0x00020000;
inline constexpr std::uint64_t kControl = 0x00040000;
inline constexpr std::uint64_t kAlternate = 0x00080000;
inline constexpr std::uint64_t kCommand = 0x00100000;
inline constexpr std::uint64_t kSecondaryFn = 0x00800000;
}  // namespace eventflag

// Integer fields of an event, by number.
namespace eventfield {
inline constexpr std::uint32_t kMouseEventNumber = 0;
inline constexpr std::uint32_t kClickState = 1;
inline constexpr std::uint32_t kMouseButtonNumber = 3;
inline constexpr std::uint32_t kMouseSubtype = 7;
inline constexpr std::uint32_t kTargetProcessID = 40;
inline constexpr std::uint32_t kTargetWindowNumber = 51;
inline constexpr std::uint32_t kOperationStartNanoseconds = 58;
inline constexpr std::uint32_t kWindowUnderPointer = 91;
inline constexpr std::uint32_t kWindowUnderPointerThatCanHandle = 92;
}  // namespace eventfield

struct EventPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const EventPoint&, const EventPoint&) = default;
};

// One synthetic input event, built completely before anything is posted. A plain value: the input
// subsystem fills it; the backend turns it into device input when it is posted.
struct InputEvent {
    InputEventType type = InputEventType::mouseMoved;
    EventPoint location;                           // global points, origin top left of the main display
    std::optional<EventPoint> windowLocation;      // window-local point, set when routed to a window
    std::uint64_t flags = 0;                       // eventflag masks
    std::uint32_t mouseButton = 0;                 // 0 left, 1 right, 2 middle
    std::uint16_t keyCode = 0;                     // US-layout virtual key code
    std::u16string unicodeText;                    // typed text carried by a key event, UTF-16
    std::int32_t scrollLinesVertical = 0;          // wheel 1, line units
    std::int32_t scrollLinesHorizontal = 0;        // wheel 2, line units
    std::uint64_t timestampNanoseconds = 0;        // uptime, stamped at posting time
    std::map<std::uint32_t, std::int64_t> fields;  // eventfield numbers

    std::optional<std::int64_t> field(std::uint32_t number) const {
        auto found = fields.find(number);
        return found == fields.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
    }
    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// Delivery of synthetic input (XTest on Linux). Thread: the worker's serial executor for the posting
// calls; postToSystem also from the main thread (system-pointer hover). The backend serialises its own
// connection.
class EventService {
public:
    virtual ~EventService() = default;

    // Whether events can be produced at all (X11: the display answers and XTest is present).
    virtual bool sourceAvailable() = 0;
    // Whether events can be addressed to one window by window-local location and window fields.
    virtual bool windowRoutingAvailable() = 0;
    // Delivers the event to process `pid` (and, when it carries kTargetWindowNumber, to that window).
    // Delivery itself is not confirmed; callers verify effects themselves. A backend that must first bring
    // the target in front (X11) throws NativeFailure "FOREGROUND_REQUIRED" when it cannot, and then posts
    // nothing of that event.
    virtual void postToProcess(const InputEvent& event, std::int32_t pid) = 0;
    // The characters a typed text is about to carry, announced once before its first event so that a
    // backend which must set up keys for characters (X11: spare keycodes) does it in one batch.
    virtual void prepareText(std::u16string_view /*text*/) {}
    // The gesture posted since the last call (a click, a drag, a key press, a typed text) is over, on
    // every exit path: the backend undoes what it set up for delivery (pointer position, held modifiers,
    // temporary key bindings).
    virtual void finishGesture() noexcept {}
    // Posts to the system as the user's own device would: moves the real pointer.
    virtual void postToSystem(const InputEvent& event) = 0;
    // System uptime in nanoseconds, the clock of event time stamps.
    virtual std::uint64_t uptimeNanoseconds() = 0;
};

}  // namespace vek
