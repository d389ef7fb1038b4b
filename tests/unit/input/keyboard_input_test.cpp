/*
 * Checks the key events that KeyboardInput produces for single presses and typed text, and what
 * remains on the timeline when a call fails or is cancelled. Calls go through the shared poster
 * into the recording timeline, and the tests read the result back as key lines or as an outline of
 * posts and pauses. To cancel, a hook sets the fixture's switch during a chosen post, and a later
 * check inside the running call throws. The timeline accumulates, so tests that compare several
 * recorded calls clear its steps between them.
 */
#include "input/keyboard_input.h"

#include <gmock/gmock.h>

#include "input_test_support.h"

namespace vek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::int32_t kPid = 100;

class KeyboardTest : public InputTest {
protected:
    // The check closure points at the fixture's own switch, so setting cancel.cancelled later
    // reaches the keyboard already built here. Base class members are constructed first, so poster
    // and cancel exist by now. The 0.005 seconds show up as the 5.0 ms pauses in typed text;
    // pressKey shows 8.0 ms pauses with the same value.
    KeyboardInput keyboard{poster, 0.005, cancel.check()};

    // "down <code> <flags>" / "up <code> <flags>" per posted key event.
    std::vector<std::string> keys() const {
        std::vector<std::string> lines;
        for (const auto& event : timeline.posted()) {
            char line[64];
            // Whatever is not a keyDown prints as "up". The # flag adds 0x to nonzero values only,
            // so cleared flags read as a plain 0.
            std::snprintf(line, sizeof line, "%s %u %#llx",
                          event.type == InputEventType::keyDown ? "down" : "up", event.keyCode,
                          static_cast<unsigned long long>(event.flags));
            lines.emplace_back(line);
        }
        return lines;
    }
};

TEST_F(KeyboardTest, KeyNamesAndModifiersResolveThroughTheirTables) {
    struct Case {
        std::string name;
        std::uint16_t code;
    };
    // Several names may share one code: "a" and "A" both give 0, "Return" and "enter" both give
    // 36.
    for (const Case& c : std::vector<Case>{{"a", 0},
                                           {"A", 0},
                                           {"Return", 36},
                                           {"enter", 36},
                                           {"\\", 42},
                                           {"`", 50},
                                           {"kp_8", 91},
                                           {"F12", 111},
                                           {"del", 117},
                                           {"Backspace", 51},
                                           {"up_arrow", 126},
                                           {"Esc", 53}}) {
        EXPECT_EQ(KeyboardInput::keyCode(c.name), c.code) << c.name;
    }
    NativeFailure unknown = failureOf([] { KeyboardInput::keyCode("F13"); });
    EXPECT_EQ(unknown.code(), "NATIVE_ERROR");
    EXPECT_EQ(unknown.message(), "Unknown key name: F13");
    EXPECT_EQ(KeyboardInput::modifierFlags({"CMD", "shift", "Option", "ctrl", "fn"}),
              eventflag::kCommand | eventflag::kShift | eventflag::kAlternate | eventflag::kControl |
                  eventflag::kSecondaryFn);
    // One unknown name rejects the whole list, even after a valid one, and the message keeps the
    // caller's spelling.
    NativeFailure modifier = failureOf([] { KeyboardInput::modifierFlags({"shift", "Hyper"}); });
    EXPECT_EQ(modifier.code(), "INVALID_ARGUMENT");
    EXPECT_EQ(modifier.message(), "Unsupported key modifier: Hyper");
}

TEST_F(KeyboardTest, PressKeyWrapsTheKeyInItsModifiers) {
    struct Case {
        std::string key;
        std::vector<std::string> modifiers;
        std::vector<std::string> events;
    };
    // Each modifier is a key event of its own, and its flag stays on the events until it is
    // released. With ctrl and shift the flags grow 0x40000, 0x60000, then shrink in reverse:
    // shift's release carries the 0x40000 still held, ctrl's carries 0. "+" brings its own shift
    // (56) although none was asked for, and "Cmd" with "command" presses key 55 just once.
    const std::vector<Case> cases = {
        {"Delete", {}, {"down 51 0", "up 51 0"}},
        {"+", {}, {"down 56 0x20000", "down 24 0x20000", "up 24 0x20000", "up 56 0"}},
        {"a", {"Cmd", "command"}, {"down 55 0x100000", "down 0 0x100000", "up 0 0x100000", "up 55 0"}},
        {"a",
         {"ctrl", "shift"},
         {"down 59 0x40000", "down 56 0x60000", "down 0 0x60000", "up 0 0x60000", "up 56 0x40000",
          "up 59 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        timeline.steps.clear();
        keyboard.pressKey(c.key, c.modifiers, kPid);
        EXPECT_THAT(keys(), ElementsAreArray(c.events));
        for (const auto& step : timeline.steps) {
            if (step.kind == InputStep::Kind::post) {
                // The target PID has to match in two places: the PID handed to the event service
                // and the field inside the event.
                EXPECT_EQ(step.pid, kPid);
                EXPECT_EQ(step.event.field(eventfield::kTargetProcessID), kPid);
            }
        }
    }
    timeline.steps.clear();
    keyboard.pressKey("a", {"shift"}, kPid);
    // Both downs and the key's release are followed by 8 ms, or by nothing when another release
    // comes next: the two ups are adjacent, with one pause before the gesture ends.
    EXPECT_THAT(timeline.outline(), ElementsAre("post 10", "pause 8.0", "post 10", "pause 8.0", "post 11",
                                                "post 11", "pause 8.0", "finish"));
}

TEST_F(KeyboardTest, BadKeysFailBeforeAnythingIsPosted) {
    EXPECT_EQ(failureOf([&] { keyboard.pressKey("F13", {"shift"}, kPid); }).message(),
              "Unknown key name: F13");
    EXPECT_EQ(failureOf([&] {
                  keyboard.pressKey("a", {"shift", "super"}, kPid);
              }).message(),
              "Unsupported key modifier: super");
    desktop.events.setEventSourceAvailable(false);
    EXPECT_EQ(failureOf([&] { keyboard.pressKey("a", {}, kPid); }).message(),
              "Could not create keyboard event source");
    EXPECT_EQ(failureOf([&] { keyboard.typeText("a", kPid); }).message(),
              "Could not create keyboard event source");
    // This covers all four failures above: names and the event source are checked before the first
    // modifier goes down, and not even a prepare or finish step is recorded.
    EXPECT_TRUE(timeline.steps.empty());
}

TEST_F(KeyboardTest, CancellationAfterADownStillReleasesEverything) {
    struct Case {
        std::string name;
        // Counts posts only; pauses and the finish step do not advance it.
        int cancelAfterPosts;
        std::vector<std::string> events;
    };
    // Releases are posted although the switch stays set, so they must not depend on the
    // cancellation check. In the last case the events equal those of a complete press, yet the
    // call still reports the cancellation.
    const std::vector<Case> cases = {
        {"after the first modifier", 1, {"down 59 0x40000", "up 59 0"}},
        {"after both modifiers", 2, {"down 59 0x40000", "down 56 0x60000", "up 56 0x40000", "up 59 0"}},
        {"after the key",
         3,
         {"down 59 0x40000", "down 56 0x60000", "down 0 0x60000", "up 0 0x60000", "up 56 0x40000",
          "up 59 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        timeline.steps.clear();
        cancel.cancelled = false;
        int posts = 0;
        timeline.hook = [&](const InputStep& step) {
            if (step.kind == InputStep::Kind::post && ++posts == c.cancelAfterPosts) {
                cancel.cancelled = true;
            }
        };
        EXPECT_EQ(failureOf([&] {
                      keyboard.pressKey("a", {"ctrl", "shift"}, kPid);
                  }).code(),
                  "NATIVE_CANCELLED");
        EXPECT_THAT(keys(), ElementsAreArray(c.events));
        EXPECT_EQ(timeline.outline().back(), "finish");
    }
}

TEST_F(KeyboardTest, TypedTextTravelsAsUnicodeScalarByScalar) {
    keyboard.typeText("a\r\n\tb\xC3\xA9\xF0\x9F\x98\x80\r", kPid);
    auto events = timeline.posted();
    // Seven keys with a down and an up each: "\r\n" collapses into one Return, and the four-byte
    // emoji is a single key.
    ASSERT_EQ(events.size(), 14u);
    std::vector<std::uint16_t> codes;
    std::vector<std::u16string> texts;
    for (std::size_t i = 0; i < events.size(); i += 2) {
        EXPECT_EQ(events[i].type, InputEventType::keyDown);
        EXPECT_EQ(events[i + 1].type, InputEventType::keyUp);
        EXPECT_EQ(events[i].keyCode, events[i + 1].keyCode);
        EXPECT_EQ(events[i].unicodeText, events[i + 1].unicodeText);
        EXPECT_EQ(events[i].flags, 0u);
        codes.push_back(events[i].keyCode);
        texts.push_back(events[i].unicodeText);
    }
    // Return (36) and Tab (48) travel as key codes with empty text. Characters use code 0 and
    // carry their text in the event, so 0 does not mean the letter "a" here.
    EXPECT_THAT(codes, ElementsAre(0, 36, 48, 0, 0, 0, 36));
    EXPECT_THAT(texts, ElementsAre(u"a", u"", u"", u"b", u"\u00e9", u"\U0001F600", u""));
    // The announced text is what the events carry, and each key is paced on both edges.
    ASSERT_EQ(timeline.steps.front().kind, InputStep::Kind::prepare);
    EXPECT_EQ(timeline.steps.front().text, u"ab\u00e9\U0001F600");
    auto outline = timeline.outline();
    EXPECT_EQ(std::count(outline.begin(), outline.end(), "pause 5.0"), 14);
    EXPECT_EQ(outline.back(), "finish");
}

TEST_F(KeyboardTest, EmptyTextPostsNothing) {
    keyboard.typeText("", kPid);
    EXPECT_TRUE(timeline.steps.empty());
    // Empty input returns without prepare or finish, but cancellation is still consulted.
    EXPECT_GT(cancel.checks, 0);
}

TEST_F(KeyboardTest, CancelledTypingLeavesNoKeyDown) {
    int posts = 0;
    timeline.hook = [&](const InputStep& step) {
        // The third post is the down of "b". Its up and both pauses still follow, and "c" is never
        // started.
        if (step.kind == InputStep::Kind::post && ++posts == 3) {
            cancel.cancelled = true;
        }
    };
    EXPECT_EQ(failureOf([&] { keyboard.typeText("abc", kPid); }).code(), "NATIVE_CANCELLED");
    EXPECT_THAT(timeline.outline(), ElementsAre("prepare", "post 10", "pause 5.0", "post 11", "pause 5.0",
                                                "post 10", "pause 5.0", "post 11", "pause 5.0", "finish"));
}

TEST_F(KeyboardTest, IllFormedUtf8BecomesReplacementCharacters) {
    // Bad bytes are replaced one by one: the lone C3 gives one U+FFFD and keeps the "(", the
    // encoded surrogate ED A0 80 gives three, and F4 90 80 80, beyond U+10FFFF, gives four.
    EXPECT_THAT(
        KeyboardInput::scalars("a\xC3(\xED\xA0\x80z\xF4\x90\x80\x80"),
        ElementsAre(U'a', 0xFFFD, U'(', 0xFFFD, 0xFFFD, 0xFFFD, U'z', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD));
}

}  // namespace
}  // namespace vek::testing
