/*
 * Checks the pointer gestures sent to one window: clicks, scrolls and drags posted to its process,
 * and the hover that moves the system pointer. Each test starts from a route naming the owner
 * process, the window and its bounds, and gives points local to that window. Posted events and
 * pauses land on the shared timeline, where both the event fields and the exact pacing are
 * compared. Failure tests confirm that rejected calls post nothing, while cancellation tests
 * confirm that a pressed button is released at the last position reached. Tests that compare
 * several gestures clear the timeline between them.
 */
#include "input/window_pointer_input.h"

#include <gmock/gmock.h>

#include "input_test_support.h"

namespace vek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::int32_t kPid = 100;

class PointerTest : public InputTest {
protected:
    WindowPointerInput pointer{poster, cancel.check()};
    // Window 7 has its origin at (10, 20) and measures 300 by 200, so the local point (5, 6) is
    // (15, 26) on screen. The bounds also set the limits that the rejected points below are
    // measured against.
    WindowRoute route{ProcessIdentity{kPid, 5, 6}, 7, WindowBounds{10, 20, 300, 200}};
};

// The fields every routed pointer event carries, and the ones that vary per event.
struct Expected {
    InputEventType type;
    std::uint32_t button;
    std::int64_t clickState;
    std::int64_t buttonNumber;
    // The click cases all expect 3 here; drags are checked separately for 0.
    std::int64_t subtype;
    // Empty means the field must be absent from the event, as it is for right and middle clicks.
    std::optional<std::int64_t> eventNumber;
};

// The flags are shared by the whole gesture, so modifiers must appear on the opening move as well
// as on the button events. An ASSERT in here leaves only this helper; the calling test carries on
// with its own expectations.
void expectEvents(const std::vector<InputEvent>& events, const std::vector<Expected>& expected,
                  std::uint64_t flags) {
    // Stops before the loop could index past the end of expected.
    ASSERT_EQ(events.size(), expected.size());
    std::optional<std::int64_t> start;
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        const InputEvent& e = events[i];
        EXPECT_EQ(e.type, expected[i].type);
        EXPECT_EQ(e.mouseButton, expected[i].button);
        EXPECT_EQ(e.flags, flags);
        EXPECT_EQ(e.field(eventfield::kClickState), expected[i].clickState);
        EXPECT_EQ(e.field(eventfield::kMouseButtonNumber), expected[i].buttonNumber);
        EXPECT_EQ(e.field(eventfield::kMouseSubtype), expected[i].subtype);
        EXPECT_EQ(e.field(eventfield::kMouseEventNumber), expected[i].eventNumber);
        EXPECT_EQ(e.field(eventfield::kTargetProcessID), kPid);
        EXPECT_EQ(e.field(eventfield::kTargetWindowNumber), 7);
        EXPECT_EQ(e.field(eventfield::kWindowUnderPointer), 7);
        EXPECT_EQ(e.field(eventfield::kWindowUnderPointerThatCanHandle), 7);
        // One start time for the whole gesture, taken before it was built.
        ASSERT_TRUE(e.field(eventfield::kOperationStartNanoseconds));
        // The first event has nothing to compare with. Each later one is compared with its
        // predecessor, which makes the value equal across the gesture.
        if (start) {
            EXPECT_EQ(e.field(eventfield::kOperationStartNanoseconds), start);
        }
        start = e.field(eventfield::kOperationStartNanoseconds);
        EXPECT_GT(e.timestampNanoseconds, static_cast<std::uint64_t>(*start));
    }
}

TEST_F(PointerTest, ClicksPostTheirEventsAndPausesInOrder) {
    using T = InputEventType;
    struct Case {
        std::string button;
        int count;
        std::vector<std::string> modifiers;
        std::uint64_t flags;
        std::vector<Expected> events;
        std::vector<std::string> outline;
    };
    // Clicks open with a move and then post down and up pairs; modifiers are flags on these
    // events, not key events. A left click numbers its move 2 and its buttons 3, and a double
    // click keeps 3 for both pairs while the click state goes from 1 to 2. Left clicks wait 15 ms
    // after the move, 1 ms while pressed and 80 ms between pairs; right and middle clicks wait 12
    // ms and 28 ms. The gesture finishes right after the last up, with no trailing pause.
    const std::vector<Case> cases = {
        {"left",
         1,
         {},
         0,
         {{T::mouseMoved, 0, 0, 0, 3, 2}, {T::leftMouseDown, 0, 1, 0, 3, 3}, {T::leftMouseUp, 0, 1, 0, 3, 3}},
         {"post 5", "pause 15.0", "post 1", "pause 1.0", "post 2", "finish"}},
        {"left",
         2,
         {"shift", "Cmd"},
         eventflag::kShift | eventflag::kCommand,
         {{T::mouseMoved, 0, 0, 0, 3, 2},
          {T::leftMouseDown, 0, 1, 0, 3, 3},
          {T::leftMouseUp, 0, 1, 0, 3, 3},
          {T::leftMouseDown, 0, 2, 0, 3, 3},
          {T::leftMouseUp, 0, 2, 0, 3, 3}},
         {"post 5", "pause 15.0", "post 1", "pause 1.0", "post 2", "pause 80.0", "post 1", "pause 1.0",
          "post 2", "finish"}},
        {"right",
         1,
         {},
         0,
         {{T::mouseMoved, 0, 0, 0, 3, {}},
          {T::rightMouseDown, 1, 1, 1, 3, {}},
          {T::rightMouseUp, 1, 1, 1, 3, {}}},
         {"post 5", "pause 12.0", "post 3", "pause 28.0", "post 4", "finish"}},
        {"middle",
         1,
         {"option"},
         eventflag::kAlternate,
         {{T::mouseMoved, 0, 0, 0, 3, {}},
          {T::otherMouseDown, 2, 1, 2, 3, {}},
          {T::otherMouseUp, 2, 1, 2, 3, {}}},
         {"post 5", "pause 12.0", "post 25", "pause 28.0", "post 26", "finish"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button + " x" + std::to_string(c.count));
        timeline.steps.clear();
        pointer.click(route, WindowPoint{5, 6}, c.button, c.count, c.modifiers);
        expectEvents(timeline.posted(), c.events, c.flags);
        EXPECT_THAT(timeline.outline(), ElementsAreArray(c.outline));
        for (const auto& event : timeline.posted()) {
            // Screen location is window origin plus local point: 10 + 5 = 15 and 20 + 6 = 26. Both
            // forms travel in the event and must agree.
            EXPECT_EQ(event.location, (EventPoint{15, 26}));
            EXPECT_EQ(event.windowLocation, (EventPoint{5, 6}));
        }
    }
}

TEST_F(PointerTest, BadArgumentsFailBeforeAnythingIsPosted) {
    struct Case {
        std::function<void()> call;
        std::string code;
        std::string message;
    };
    const std::string outside = "Point is outside the selected window; use window-local macOS points";
    const std::string count = "Unsupported mouse button or click count";
    // Each call breaks a single rule and is otherwise valid, so the message shows which check
    // refused it.
    const std::vector<Case> cases = {
        {[&] {
             // The far edges are exclusive: x = 300 in a window 300 wide is already outside, as is
             // y = 200 below.
             pointer.click(route, {300, 5}, "left", 1, {});
         },
         "INVALID_ARGUMENT", outside},
        {[&] {
             pointer.click(route, {5, 200}, "left", 1, {});
         },
         "INVALID_ARGUMENT", outside},
        {[&] {
             pointer.click(route, {-0.5, 5}, "left", 1, {});
         },
         "INVALID_ARGUMENT", outside},
        {[&] {
             // NaN compares false with everything, so a test written as "below zero or past the
             // edge" would let it through; it must count as outside.
             pointer.click(route, {std::nan(""), 5}, "left", 1, {});
         },
         "INVALID_ARGUMENT", outside},
        {[&] {
             // A double click is accepted for the left button but refused for the middle one, with
             // the same message as an unknown button.
             pointer.click(route, {5, 5}, "middle", 2, {});
         },
         "INVALID_ARGUMENT", count},
        {[&] {
             pointer.click(route, {5, 5}, "left", 3, {});
         },
         "INVALID_ARGUMENT", count},
        {[&] {
             pointer.click(route, {5, 5}, "back", 1, {});
         },
         "INVALID_ARGUMENT", count},
        {[&] {
             pointer.click(route, {5, 5}, "left", 1, {"hyper"});
         },
         "INVALID_ARGUMENT", "Unsupported key modifier: hyper"},
        {[&] {
             // At least one delta must be nonzero; the next case goes one past the limit of 10.
             pointer.scroll(route, {5, 5}, 0, 0);
         },
         "INVALID_ARGUMENT", "Scroll requires nonzero line deltas within -10...10"},
        {[&] {
             pointer.scroll(route, {5, 5}, 0, 11);
         },
         "INVALID_ARGUMENT", "Scroll requires nonzero line deltas within -10...10"},
        {[&] {
             // Zero duration is below the minimum of 1 ms; the next case has 241 steps, one over
             // the maximum.
             pointer.drag(route, {5, 5}, {6, 6}, 0, 1, "left", {});
         },
         "INVALID_ARGUMENT", "Drag durationMs must be 1...5000 and steps 1...240"},
        {[&] {
             pointer.drag(route, {5, 5}, {6, 6}, 10, 241, "left", {});
         },
         "INVALID_ARGUMENT", "Drag durationMs must be 1...5000 and steps 1...240"},
        {[&] {
             pointer.drag(route, {5, 5}, {6, 6}, 10, 2, "back", {});
         },
         "INVALID_ARGUMENT", "Unsupported mouse button"},
        {[&] {
             // The end point is validated up front too, so a drag cannot press the button and then
             // find its destination unreachable.
             pointer.drag(route, {5, 5}, {300, 6}, 10, 2, "left", {});
         },
         "INVALID_ARGUMENT", outside},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        NativeFailure failure = failureOf(cases[i].call);
        EXPECT_EQ(failure.code(), cases[i].code);
        EXPECT_EQ(failure.message(), cases[i].message);
    }
    // Must come before the two valid clicks below, which do add steps.
    EXPECT_TRUE(timeline.steps.empty());
    // The corners inside the window are accepted.
    pointer.click(route, {0, 0}, "left", 1, {});
    // Half a point inside the exclusive edges of 300 and 200. No expectation is needed, since an
    // exception would fail the test.
    pointer.click(route, {299.5, 199.5}, "left", 1, {});
}

TEST_F(PointerTest, WithoutSourceOrRoutingNothingIsPosted) {
    desktop.events.setWindowRoutingAvailable(false);
    EXPECT_EQ(failureOf([&] {
                  pointer.click(route, {5, 5}, "left", 1, {});
              }).message(),
              "Window-local input routing is unavailable on this macOS version");
    // Routing is still off at this point, so the scroll has two reasons to fail and the event
    // source is the one reported.
    desktop.events.setEventSourceAvailable(false);
    EXPECT_EQ(failureOf([&] {
                  pointer.scroll(route, {5, 5}, 0, 1);
              }).message(),
              "Could not create pointer event source");
    EXPECT_TRUE(timeline.steps.empty());
}

TEST_F(PointerTest, ScrollCarriesVerticalDeltaOnWheelOne) {
    // The horizontal delta comes first and the vertical one second, and the sign is passed on
    // unchanged.
    pointer.scroll(route, {5, 6}, 0, -3);
    auto events = timeline.posted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, InputEventType::mouseMoved);
    EXPECT_EQ(events[1].type, InputEventType::scrollWheel);
    EXPECT_EQ(events[1].scrollLinesVertical, -3);
    EXPECT_EQ(events[1].scrollLinesHorizontal, 0);
    EXPECT_EQ(events[1].location, (EventPoint{15, 26}));
    EXPECT_EQ(events[1].field(eventfield::kTargetWindowNumber), 7);
    // A scroll is not a click, so the field has to be absent rather than zero.
    EXPECT_FALSE(events[1].field(eventfield::kClickState));
    // The pointer is moved to the target and given 12 ms before the wheel event, and 30 ms pass
    // before the gesture finishes.
    EXPECT_THAT(timeline.outline(), ElementsAre("post 5", "pause 12.0", "post 22", "pause 30.0", "finish"));
}

TEST_F(PointerTest, DragMovesInStepsAndReleasesAtTheEnd) {
    // Three steps over 90 ms give 30 ms per step, and each advances by a third of the distance,
    // here (10, 20).
    pointer.drag(route, {0, 0}, {30, 60}, 90, 3, "right", {});
    auto events = timeline.posted();
    // One down, three movements and one up; unlike a click, a drag has no opening mouseMoved.
    ASSERT_EQ(events.size(), 5u);
    std::vector<EventPoint> points;
    for (const auto& e : events) {
        points.push_back(*e.windowLocation);
        EXPECT_EQ(e.field(eventfield::kClickState), 1);
        EXPECT_EQ(e.field(eventfield::kMouseButtonNumber), 1);
        EXPECT_EQ(e.field(eventfield::kMouseSubtype), 0);
    }
    // The last movement lands exactly on the end point and the release repeats it.
    EXPECT_THAT(points, ElementsAre(EventPoint{0, 0}, EventPoint{10, 20}, EventPoint{20, 40},
                                    EventPoint{30, 60}, EventPoint{30, 60}));
    // Around the 30 ms steps stand constant pauses: 16 ms after the press, 50 ms before the
    // release and 100 ms after it.
    EXPECT_THAT(timeline.outline(),
                ElementsAre("post 3", "pause 16.0", "post 7", "pause 30.0", "post 7", "pause 30.0", "post 7",
                            "pause 30.0", "pause 50.0", "post 4", "pause 100.0", "finish"));

    timeline.steps.clear();
    // The smallest allowed duration and step count: one movement of 1 ms, with the surrounding
    // pauses unchanged.
    pointer.drag(route, {1, 1}, {2, 2}, 1, 1, "left", {});
    EXPECT_THAT(timeline.outline(), ElementsAre("post 1", "pause 16.0", "post 6", "pause 1.0", "pause 50.0",
                                                "post 2", "pause 100.0", "finish"));
}

TEST_F(PointerTest, CancellationAfterAButtonWentDownStillReleasesIt) {
    struct Case {
        std::string name;
        std::function<void()> call;
        int cancelAfterPosts;
        std::vector<std::string> outline;
        // Window-local position of the final event, which is the button's release.
        EventPoint releasedAt;
    };
    // The drags go from (1, 1) to (9, 9) in two steps of 10 ms, so the first movement reaches (5,
    // 5). A release must happen where the pointer last was, not at the planned end: (1, 1) when
    // cancelled on the press, (5, 5) after one movement. The 50 ms pause before the release is
    // skipped unless all movements were made, but the 100 ms after it remains. The cancelled
    // double click completes its first pair and never starts the second.
    const std::vector<Case> cases = {
        {"click during the press",
         [&] {
             pointer.click(route, {5, 6}, "left", 2, {});
         },
         2,
         {"post 5", "pause 15.0", "post 1", "pause 1.0", "post 2", "finish"},
         {5, 6}},
        {"right click during the press",
         [&] {
             pointer.click(route, {5, 6}, "right", 1, {});
         },
         2,
         {"post 5", "pause 12.0", "post 3", "pause 28.0", "post 4", "finish"},
         {5, 6}},
        {"drag before the first movement",
         [&] {
             pointer.drag(route, {1, 1}, {9, 9}, 20, 2, "left", {});
         },
         1,
         {"post 1", "pause 16.0", "post 2", "pause 100.0", "finish"},
         {1, 1}},
        {"drag after a movement",
         [&] {
             pointer.drag(route, {1, 1}, {9, 9}, 20, 2, "left", {});
         },
         2,
         {"post 1", "pause 16.0", "post 6", "pause 10.0", "post 2", "pause 100.0", "finish"},
         {5, 5}},
        {"drag before the release",
         [&] {
             pointer.drag(route, {1, 1}, {9, 9}, 20, 2, "left", {});
         },
         3,
         {"post 1", "pause 16.0", "post 6", "pause 10.0", "post 6", "pause 10.0", "pause 50.0", "post 2",
          "pause 100.0", "finish"},
         {9, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        timeline.steps.clear();
        cancel.cancelled = false;
        int posts = 0;
        timeline.hook = [&](const InputStep& step) {
            // The hook runs after the event is recorded, so the chosen post itself is already on
            // the timeline when the switch is set.
            if (step.kind == InputStep::Kind::post && ++posts == c.cancelAfterPosts) {
                cancel.cancelled = true;
            }
        };
        NativeFailure failure = failureOf(c.call);
        EXPECT_EQ(failure.code(), "NATIVE_CANCELLED");
        EXPECT_THAT(timeline.outline(), ElementsAreArray(c.outline));
        EXPECT_EQ(*timeline.posted().back().windowLocation, c.releasedAt);
    }
}

TEST_F(PointerTest, RefusedDeliveryOfTheFirstEventPostsNothing) {
    // Only one post is refused, so a release or retry sent afterwards would be delivered and
    // recorded. The empty result at the end therefore proves that nothing follows a refused first
    // event.
    timeline.refuseNextPosts = 1;
    EXPECT_EQ(failureOf([&] { pointer.click(route, {5, 6}, "left", 1, {}); }).code(), "FOREGROUND_REQUIRED");
    // The click used up the refusal, so it is armed again. A drag's first event is the press
    // itself, and a press that was refused needs no release.
    timeline.refuseNextPosts = 1;
    EXPECT_EQ(failureOf([&] {
                  pointer.drag(route, {1, 1}, {9, 9}, 20, 2, "left", {});
              }).code(),
              "FOREGROUND_REQUIRED");
    EXPECT_TRUE(timeline.posted().empty());
}

TEST_F(PointerTest, SystemPointerHoverNeedsTheTargetInFront) {
    desktop.processes.addProcess(kPid, "Editor", "/usr/bin/editor");
    // Replaces the fixture's literal identity with the one the fake platform reports for this
    // process, so that the route describes a process that exists there.
    route.owner = NativePlatform(desktop.platform()).identity(kPid);
    // Same bounds as the route, so the window itself matches and the foreground process is the
    // only condition unmet at first.
    desktop.windowServer.addWindow(FakeWindowServer::window(7, kPid, "Seven", 10, 20, 300, 200));
    desktop.processes.addProcess(200, "Other", "/usr/bin/other");
    desktop.windowServer.setFrontProcess(200);
    NativePlatform native(desktop.platform());
    // Captures by reference, so each call sees the current state of the fake desktop while the
    // route stays as it was.
    auto hover = [&] {
        WindowPointerInput::hover(route, {5, 6}, native, desktop.windowServer, *poster, cancel.check());
    };
    NativeFailure failure = failureOf(hover);
    EXPECT_EQ(failure.code(), "FOREGROUND_REQUIRED");
    EXPECT_EQ(failure.message(),
              "System-pointer hover requires foreground PID 100 and mouse-hit window 7; observed foreground "
              "PID 200 "
              "and mouse-hit window 7. Activate or raise the target explicitly, then observe again");
    EXPECT_TRUE(timeline.posted().empty());

    // Bringing the owner to the front is the only change, and the same hover now succeeds.
    desktop.windowServer.setFrontProcess(kPid);
    hover();
    EXPECT_EQ(desktop.events.systemPointer(), (EventPoint{15, 26}));

    // Shifting the window by one point, from x = 10 to 11, is enough to make the route stale, even
    // though the owner is still in front.
    desktop.windowServer.moveWindow(7, 11, 20, 300, 200);
    EXPECT_EQ(failureOf(hover).code(), "WINDOW_CHANGED");
}

}  // namespace
}  // namespace vek::testing
