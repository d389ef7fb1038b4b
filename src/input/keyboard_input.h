#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "input/pid_event_poster.h"

namespace vek {

// Types text and presses key combinations for one process. Owns the vocabulary of key names and modifier
// names (one table each) and the pacing of typed text: every typed key-down and key-up is followed by the
// connection's text event interval, because toolkits drop or reorder keys that arrive faster.
//
// Every gesture is built completely before its first event is posted, and every exit path after a key
// went down posts its up (modifiers included).
//
// Thread: the worker's serial executor; blocks it during pauses. Owner: the worker.
class KeyboardInput {
public:
    using CancellationCheck = std::function<void()>;

    struct Modifier {
        std::uint16_t keyCode = 0;
        std::uint64_t flag = 0;
    };

    KeyboardInput(std::shared_ptr<const PIDEventPoster> poster, double textEventInterval,
                  CancellationCheck checkCancellation);

    // key: a name of the key table ("+" and "plus" press "=" with shift). Modifiers in press order.
    void pressKey(std::string_view key, const std::vector<std::string>& modifiers, std::int32_t pid);
    // UTF-8 text, sent scalar by scalar as Unicode; tab and line breaks as their keys.
    void typeText(std::string_view text, std::int32_t pid);

    // "NATIVE_ERROR" "Unknown key name: <name>" for a name outside the table.
    static std::uint16_t keyCode(std::string_view name);
    // "INVALID_ARGUMENT" "Unsupported key modifier: <name>" for a name outside the table.
    static Modifier modifier(std::string_view name);
    static std::uint64_t modifierFlags(const std::vector<std::string>& names);

    // The Unicode scalars of UTF-8 text; an ill-formed sequence counts as U+FFFD.
    static std::vector<char32_t> scalars(std::string_view text);

private:
    void requireSource() const;

    std::shared_ptr<const PIDEventPoster> poster_;
    double textEventInterval_;
    CancellationCheck checkCancellation_;
};

}  // namespace vek
