/*
 * Turns key names and UTF-8 text into keyboard events for one process and posts them with pauses
 * in between. Both entry points work in two phases: names are resolved and all events built first,
 * then they are posted, so an unknown name or a missing event source fails before the target has
 * seen anything. Cancellation is polled between events, and one that arrives while a key is down
 * is reported only after the matching key-up has gone out. The name tables are constant and shared
 * by the static lookups and by `pressKey`, while `typeText` bypasses them and carries characters
 * in the events themselves.
 */
#include "input/keyboard_input.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "protocol/native_failure.h"

namespace vek {

namespace {

// A modifier or key press pauses this long after every down event and every modifier up.
constexpr double kKeyPause = 0.008;

// One row of the key table. Names have to be lower case, because `keyCode` lowers the request
// before comparing; an alias is simply another row with the same code, as "return" and "enter"
// both give 36.
struct NamedCode {
    std::string_view name;
    std::uint16_t code;
};

// Virtual key codes of the US layout; the X11 backend maps each to a keysym in its own one table.
constexpr NamedCode kKeyCodes[] = {
    {"a", 0},
    {"s", 1},
    {"d", 2},
    {"f", 3},
    {"h", 4},
    {"g", 5},
    {"z", 6},
    {"x", 7},
    {"c", 8},
    {"v", 9},
    {"b", 11},
    {"q", 12},
    {"w", 13},
    {"e", 14},
    {"r", 15},
    {"y", 16},
    {"t", 17},
    {"1", 18},
    {"2", 19},
    {"3", 20},
    {"4", 21},
    {"6", 22},
    {"5", 23},
    {"=", 24},
    {"9", 25},
    {"7", 26},
    {"-", 27},
    {"8", 28},
    {"0", 29},
    {"]", 30},
    {"o", 31},
    {"u", 32},
    {"[", 33},
    {"i", 34},
    {"p", 35},
    {"l", 37},
    {"j", 38},
    {"'", 39},
    {"k", 40},
    {";", 41},
    {"\\", 42},
    {",", 43},
    {"/", 44},
    {"n", 45},
    {"m", 46},
    {".", 47},
    {"`", 50},
    {"return", 36},
    {"enter", 36},
    {"tab", 48},
    {"space", 49},
    {"delete", 51},
    {"backspace", 51},
    {"escape", 53},
    {"esc", 53},
    {"command", 55},
    {"cmd", 55},
    {"shift", 56},
    {"capslock", 57},
    {"option", 58},
    {"alt", 58},
    {"control", 59},
    {"ctrl", 59},
    {"fn", 63},
    {"kp_decimal", 65},
    {"kp_multiply", 67},
    {"kp_add", 69},
    {"kp_clear", 71},
    {"kp_divide", 75},
    {"kp_enter", 76},
    {"kp_subtract", 78},
    {"kp_equal", 81},
    {"kp_0", 82},
    {"kp_1", 83},
    {"kp_2", 84},
    {"kp_3", 85},
    {"kp_4", 86},
    {"kp_5", 87},
    {"kp_6", 88},
    {"kp_7", 89},
    {"kp_8", 91},
    {"kp_9", 92},
    {"kp_separator", 95},
    {"f5", 96},
    {"f6", 97},
    {"f7", 98},
    {"f3", 99},
    {"f8", 100},
    {"f9", 101},
    {"f11", 103},
    {"f10", 109},
    {"f12", 111},
    {"home", 115},
    {"pageup", 116},
    {"del", 117},
    {"forward_delete", 117},
    {"f4", 118},
    {"end", 119},
    {"f2", 120},
    {"pagedown", 121},
    {"f1", 122},
    {"left", 123},
    {"left_arrow", 123},
    {"right", 124},
    {"right_arrow", 124},
    {"down", 125},
    {"down_arrow", 125},
    {"up", 126},
    {"up_arrow", 126},
};

// Ties a modifier name to the key that is pressed and the flag that events carry while it is held.
struct NamedModifier {
    std::string_view name;
    KeyboardInput::Modifier modifier;
};

// Being a key is not enough to be a modifier: "capslock" has a row in the key table but none here,
// so `modifier` rejects it.
constexpr NamedModifier kModifiers[] = {
    {"command", {55, eventflag::kCommand}}, {"cmd", {55, eventflag::kCommand}},
    {"shift", {56, eventflag::kShift}},     {"option", {58, eventflag::kAlternate}},
    {"alt", {58, eventflag::kAlternate}},   {"control", {59, eventflag::kControl}},
    {"ctrl", {59, eventflag::kControl}},    {"fn", {63, eventflag::kSecondaryFn}},
};

constexpr std::uint16_t kTabKey = 48;
constexpr std::uint16_t kReturnKey = 36;
// Marks a key whose character travels in `unicodeText`. The code is the same as that of "a", so
// the code alone does not tell which character is meant.
constexpr std::uint16_t kTextKey = 0;

// Works byte by byte. The lambda takes `unsigned char` because `std::tolower` is undefined for
// negative values, which bytes of non-ASCII text would give where `char` is signed.
std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// No timestamp is set here; the poster stamps each event at the moment it is posted.
InputEvent keyEvent(std::uint16_t code, bool down, std::uint64_t flags) {
    InputEvent event;
    event.type = down ? InputEventType::keyDown : InputEventType::keyUp;
    event.keyCode = code;
    event.flags = flags;
    return event;
}

// Scalars from 0x10000 up need a surrogate pair. For U+1F600 the offset is 0xF600; its upper ten
// bits are 0x3D and its lower ten 0x200, which gives 0xD83D 0xDE00.
std::u16string utf16(char32_t scalar) {
    if (scalar < 0x10000) {
        return std::u16string(1, static_cast<char16_t>(scalar));
    }
    char32_t offset = scalar - 0x10000;
    return {static_cast<char16_t>(0xD800 + (offset >> 10)), static_cast<char16_t>(0xDC00 + (offset & 0x3FF))};
}

}  // namespace

KeyboardInput::KeyboardInput(std::shared_ptr<const PIDEventPoster> poster, double textEventInterval,
                             CancellationCheck checkCancellation)
    : poster_(std::move(poster)),
      textEventInterval_(textEventInterval),
      checkCancellation_(std::move(checkCancellation)) {}

std::uint16_t KeyboardInput::keyCode(std::string_view name) {
    std::string key = lowered(name);
    for (const auto& entry : kKeyCodes) {
        if (entry.name == key) {
            return entry.code;
        }
    }
    throw NativeFailure::unknownKeyName(name);
}

KeyboardInput::Modifier KeyboardInput::modifier(std::string_view name) {
    std::string key = lowered(name);
    for (const auto& entry : kModifiers) {
        if (entry.name == key) {
            return entry.modifier;
        }
    }
    throw NativeFailure::unsupportedModifier(name);
}

// Flags are combined with OR, so repeated names and aliases change nothing, and an empty list
// gives 0. One unknown name throws for the whole list.
std::uint64_t KeyboardInput::modifierFlags(const std::vector<std::string>& names) {
    std::uint64_t flags = 0;
    for (const auto& name : names) {
        flags |= modifier(name).flag;
    }
    return flags;
}

std::vector<char32_t> KeyboardInput::scalars(std::string_view text) {
    std::vector<char32_t> result;
    // The byte count is an upper bound, as a scalar takes at least one byte; "é" is two bytes but
    // one scalar.
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        result.push_back(utf8::nextScalar(text, position));
    }
    return result;
}

void KeyboardInput::requireSource() const {
    if (!poster_->sourceAvailable()) {
        throw NativeFailure::keyboardSourceUnavailable();
    }
}

// Presses the modifiers in order, then the key, and releases them in reverse. The worker's thread
// is blocked for the pauses in between.
void KeyboardInput::pressKey(std::string_view key, const std::vector<std::string>& modifiers,
                             std::int32_t pid) {
    checkCancellation_();
    std::vector<std::string> names = modifiers;
    std::string_view pressed = key;
    // The table has no "+" row, so it becomes "=" with shift added. A caller who already passed
    // "shift" still gets one shift press, since duplicates are dropped below.
    if (key == "+" || lowered(key) == "plus") {
        pressed = "=";
        names.emplace_back("shift");
    }
    std::uint16_t code = keyCode(pressed);
    // One press per modifier key: "cmd" and "command" together press command once.
    std::vector<Modifier> kept;
    for (const auto& name : names) {
        Modifier found = modifier(name);
        // Compared by key code rather than by name, which is what makes aliases count as the same
        // key.
        bool seen = std::any_of(kept.begin(), kept.end(),
                                [&](const Modifier& held) { return held.keyCode == found.keyCode; });
        if (!seen) {
            kept.push_back(found);
        }
    }
    requireSource();

    struct ModifierEvents {
        InputEvent down;
        InputEvent up;
    };
    std::vector<ModifierEvents> modifierEvents;
    std::uint64_t flags = 0;
    for (const auto& held : kept) {
        // A modifier's up event carries the flags from before it was pressed. For command then
        // shift, the downs carry command and command+shift; in reverse, shift's up carries command
        // and command's up carries 0.
        std::uint64_t before = flags;
        flags |= held.flag;
        modifierEvents.push_back(
            {keyEvent(held.keyCode, true, flags), keyEvent(held.keyCode, false, before)});
    }
    InputEvent keyDown = keyEvent(code, true, flags);
    InputEvent keyUp = keyEvent(code, false, flags);

    GestureScope gesture(*poster_);
    // Counts the modifiers that are down right now, so a gesture broken off halfway releases
    // exactly those.
    std::size_t pressedModifiers = 0;
    auto releaseModifiers = [&] {
        while (pressedModifiers > 0) {
            --pressedModifiers;
            poster_->postToProcess(modifierEvents[pressedModifiers].up, pid);
            poster_->pause(kKeyPause);
        }
    };
    try {
        for (const auto& events : modifierEvents) {
            checkCancellation_();
            poster_->postToProcess(events.down, pid);
            // Raised only after the post succeeded and before the pause, so the count matches what
            // was actually sent.
            ++pressedModifiers;
            poster_->pause(kKeyPause);
        }
        checkCancellation_();
    } catch (...) {
        releaseModifiers();
        throw;
    }
    // Keeps a cancellation seen while the key is down. Throwing it at once would skip the key-up
    // and leave the key held in the target.
    std::optional<NativeFailure> remembered;
    try {
        poster_->postToProcess(keyDown, pid);
    } catch (...) {
        releaseModifiers();
        throw;
    }
    poster_->pause(kKeyPause);
    try {
        checkCancellation_();
    } catch (const NativeFailure& failure) {
        remembered = failure;
    }
    // No pause follows this event; the modifiers go up directly after it. With one modifier the
    // gesture therefore pauses three times, about 24 ms in all.
    poster_->postToProcess(keyUp, pid);
    releaseModifiers();
    if (remembered) {
        throw *remembered;
    }
    // Reports a cancellation that came in during the release, when there was nothing left to cut
    // short.
    checkCancellation_();
}

// Sends one down and up pair per scalar, without modifier flags. The interval is waited after each
// of the two events, so a text of 50 pairs pauses 100 times.
void KeyboardInput::typeText(std::string_view text, std::int32_t pid) {
    checkCancellation_();
    requireSource();
    std::vector<char32_t> all = scalars(text);
    // "\r\n" is one line break.
    std::vector<char32_t> typed;
    typed.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Drops the "\r" only when "\n" follows, so "a\r\nb" becomes three pairs: a, Return, b. A
        // lone "\r" stays and is typed as Return too.
        if (all[i] == U'\r' && i + 1 < all.size() && all[i + 1] == U'\n') {
            continue;
        }
        typed.push_back(all[i]);
    }
    struct KeyPair {
        InputEvent down;
        InputEvent up;
    };
    std::vector<KeyPair> pairs;
    pairs.reserve(typed.size());
    std::u16string carried;
    for (char32_t scalar : typed) {
        std::uint16_t code = scalar == U'\t'                        ? kTabKey
                             : (scalar == U'\n' || scalar == U'\r') ? kReturnKey
                                                                    : kTextKey;
        KeyPair pair{keyEvent(code, true, 0), keyEvent(code, false, 0)};
        if (code == kTextKey) {
            pair.down.unicodeText = utf16(scalar);
            // The up event repeats the character, so both halves of the pair describe the same
            // key.
            pair.up.unicodeText = pair.down.unicodeText;
            // Collects just the characters sent as Unicode; tabs and line breaks go out as real
            // keys and are left out.
            carried += pair.down.unicodeText;
        }
        pairs.push_back(std::move(pair));
    }
    // Empty text opens no gesture and prepares nothing, but a pending cancellation is still
    // reported.
    if (pairs.empty()) {
        checkCancellation_();
        return;
    }

    GestureScope gesture(*poster_);
    // The event service gets all characters of the text at once, ahead of the first key event.
    poster_->events().prepareText(carried);
    for (const auto& pair : pairs) {
        checkCancellation_();
        poster_->postToProcess(pair.down, pid);
        poster_->pause(textEventInterval_);
        try {
            checkCancellation_();
        } catch (...) {
            // The key is already down at this point, so its up goes out, with the usual pause,
            // before the cancellation travels on. The remaining pairs are never posted.
            poster_->postToProcess(pair.up, pid);
            poster_->pause(textEventInterval_);
            throw;
        }
        poster_->postToProcess(pair.up, pid);
        poster_->pause(textEventInterval_);
    }
    checkCancellation_();
}

}  // namespace vek
