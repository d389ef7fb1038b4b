/*
 * Sends requests such as click, scroll, drag, typeText and hover to the worker on a fake desktop,
 * then checks the posted events, the accessibility actions performed, or the failure returned. The
 * main fixture puts a window and a button in the accessibility tree and stores a snapshot by hand,
 * so that element index 0 resolves without a getState request. Coordinate requests need more: the
 * window's bounds must have been recorded before they are accepted. A table of cases then settles
 * which process receives typed text while a file chooser is up. The closing test exercises the
 * raise decision as a plain function, without a worker.
 */
#include <gmock/gmock.h>

#include "worker/foreground_plan.h"
#include "worker_test_support.h"

namespace vek::testing {
namespace {

using ::testing::ElementsAre;

// Pointer and keyboard actions through the worker: how targets become routes and points, the
// accessibility shortcut of a plain click, and the keyboard's recipient.
class AXWorkerInput : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        // Replaces the pause between input events with one that returns at once, so a multi-step
        // action such as a drag costs the test no waiting time.
        onWorker([&] { worker->setInputPause([](double) {}); });
        handle = acquire();
        // Window 7 in the tree, with a button inside it.
        window = desktop.accessibility.addElement(kPid, std::nullopt,
                                                  {{"AXRole", {std::string("AXWindow")}},
                                                   {"AXPosition", {AXPoint{10, 20}}},
                                                   {"AXSize", {AXSize{300, 200}}}});
        // The number links this tree element to window 7 of the fake window server; element clicks
        // are expected to carry it as their target window.
        desktop.accessibility.setWindowNumber(window, 7);
        // The frame fixes the numbers used further down: the centre is (50 + 20/2, 60 + 10/2) =
        // (60, 65) on screen, and (50, 45) once the window's origin (10, 20) is subtracted.
        button = desktop.accessibility.addElement(kPid, window,
                                                  {{"AXRole", {std::string("AXButton")}},
                                                   {"AXPosition", {AXPoint{50, 60}}},
                                                   {"AXSize", {AXSize{20, 10}}}});
        desktop.accessibility.setActionNames(button, {AXAttributeValue{std::string("AXPress")}});
        // Maps index 0 to the button, under a scope that has the handle but no window. No window
        // bounds are recorded here, which the refusal of coordinate clicks on an unobserved window
        // depends on.
        snapshot = onWorker([&] {
            std::string id = worker->identifier("snapshot");
            worker->storeSnapshot(NativeSnapshot{id, SnapshotScope{handle, std::nullopt}, {{0, button}}});
            return id;
        });
    }

    // `extra` is spliced in just before the closing brace, so it must be empty or start with a
    // comma.
    std::string elementParams(const std::string& extra = "") {
        return R"({"appHandle":")" + handle + R"(","snapshotId":")" + snapshot + R"(","elementIndex":0)" +
               extra + "}";
    }
    std::string windowParams(const std::string& extra) {
        return R"({"appHandle":")" + handle + R"(","windowId":7)" + extra + "}";
    }
    // Reduces the posted events to their types, in posting order, for tests that care about the
    // sequence and not about positions.
    std::vector<InputEventType> postedTypes() {
        std::vector<InputEventType> types;
        for (const auto& posted : desktop.events.postedEvents()) {
            types.push_back(posted.event.type);
        }
        return types;
    }

    std::string handle;
    std::string snapshot;
    AXElement window;
    AXElement button;
};

TEST_F(AXWorkerInput, PlainElementClickIsTheElementsOwnAction) {
    EXPECT_EQ(result("click", elementParams()), AXWorker::actionResult());
    ASSERT_EQ(desktop.accessibility.performedActions().size(), 1u);
    EXPECT_EQ(desktop.accessibility.performedActions()[0].action, "AXPress");
    EXPECT_TRUE(desktop.events.postedEvents().empty());
}

// A modifier rules out the accessibility shortcut: AXPress is on offer, yet no action is performed
// and three pointer events are posted instead. Each must carry the shift flag, the process, the
// window number and both forms of the centre, since the loop checks them one by one.
TEST_F(AXWorkerInput, ModifiedElementClickIsAPointerClickAtTheElementsCentre) {
    result("click", elementParams(R"(,"modifiers":["shift"])"));
    EXPECT_TRUE(desktop.accessibility.performedActions().empty());
    auto posted = desktop.events.postedEvents();
    ASSERT_EQ(posted.size(), 3u);
    for (const auto& event : posted) {
        EXPECT_EQ(event.pid, kPid);
        EXPECT_EQ(event.event.location, (EventPoint{60, 65}));
        EXPECT_EQ(event.event.windowLocation, (EventPoint{50, 45}));
        EXPECT_EQ(event.event.flags, eventflag::kShift);
        EXPECT_EQ(event.event.field(eventfield::kTargetWindowNumber), 7);
    }
}

// Covers a mix of element and window targets, a right button with a double click, a window without
// recorded bounds, and an unknown key name.
TEST_F(AXWorkerInput, TargetsAreCheckedBeforeAnythingHappens) {
    struct Case {
        std::string method;
        std::string params;
        NativeFailure failure;
    };
    const Case cases[] = {
        {"click", elementParams(R"(,"windowId":7)"),
         NativeFailure("INVALID_ARGUMENT", "Element and coordinate targets cannot be combined")},
        {"click", elementParams(R"(,"mouseButton":"right","clickCount":2)"),
         NativeFailure("INVALID_ARGUMENT", "Unsupported mouse button or click count")},
        // A window never observed has no size to trust.
        {"click", windowParams(R"(,"x":5,"y":6)"),
         NativeFailure(
             "STALE_SNAPSHOT",
             "Window has no observation; read getAXState or take a screenshot before coordinate input")},
        {"pressKey", R"({"appHandle":")" + handle + R"(","key":"F13"})",
         NativeFailure("NATIVE_ERROR", "Unknown key name: F13")},
    };
    // The cases share one desktop, so the two checks after the loop cover them together: a single
    // event or action from one of the refused requests would fail the test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params);
        EXPECT_EQ(executeFailure(c.method, c.params), c.failure);
    }
    EXPECT_TRUE(desktop.events.postedEvents().empty());
    EXPECT_TRUE(desktop.accessibility.performedActions().empty());
}

TEST_F(AXWorkerInput, CoordinateActionsUseTheObservedWindow) {
    // Plays the part of an earlier observation. Without this call the click below would be refused
    // with STALE_SNAPSHOT, as in the preceding test.
    onWorker([&] { worker->recordObservedBounds(handle, 7, WindowBounds{10, 20, 300, 200}); });
    result("click", windowParams(R"(,"x":5,"y":6,"mouseButton":"right")"));
    EXPECT_THAT(postedTypes(), ElementsAre(InputEventType::mouseMoved, InputEventType::rightMouseDown,
                                           InputEventType::rightMouseUp));
    // The posted events accumulate across requests, so they are cleared before a sequence is
    // compared exactly.
    desktop.events.clearPostedEvents();
    result("scroll", windowParams(R"(,"x":5,"y":6,"deltaLinesY":-2)"));
    EXPECT_THAT(postedTypes(), ElementsAre(InputEventType::mouseMoved, InputEventType::scrollWheel));
    // Leaving out the deltas altogether is refused with the message about nonzero deltas; there is
    // no default scroll distance.
    EXPECT_EQ(executeFailure("scroll", windowParams(R"(,"x":5,"y":6)")).message(),
              "Scroll requires nonzero line deltas within -10...10");
    desktop.events.clearPostedEvents();
    // Two steps give two dragged events between button down and button up. Unlike the click and
    // the scroll, the drag is expected to begin without a separate mouseMoved.
    result("drag", windowParams(R"(,"fromX":1,"fromY":1,"toX":50,"toY":1,"durationMs":10,"steps":2)"));
    EXPECT_THAT(postedTypes(), ElementsAre(InputEventType::leftMouseDown, InputEventType::leftMouseDragged,
                                           InputEventType::leftMouseDragged, InputEventType::leftMouseUp));

    // The window was resized since it was observed.
    desktop.windowServer.moveWindow(7, 10, 20, 310, 200);
    // Only the width differs, 310 against the recorded 300. The origin is unchanged, so a new size
    // alone is enough to refuse the click.
    EXPECT_EQ(executeFailure("click", windowParams(R"(,"x":5,"y":6)")).code(), "WINDOW_CHANGED");
}

// Two characters produce four events, and the first carries just "h", so the text is not sent as
// one string. The request names no window; the events go to the process behind the handle.
TEST_F(AXWorkerInput, TypedTextGoesToTheApplicationWithoutAPanel) {
    result("typeText", R"({"appHandle":")" + handle + R"(","text":"hi"})");
    auto posted = desktop.events.postedEvents();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].pid, kPid);
    EXPECT_EQ(posted[0].event.unicodeText, u"h");
}

// A file chooser that the desktop portal's backend (pid 300) shows for the application: window 40, transient
// for the application's window 7, in front and focused unless the case changes that.
struct ChooserCase {
    const char* name;
    // A plain function pointer is enough because the cases capture nothing; whatever they alter is
    // reached through the desktop passed in.
    void (*change)(FakeDesktop&);
    std::int32_t recipient;  // 0: refused with `message`, nothing posted
    const char* message;
    // Windows whose activation was requested, in order. A request the window manager refuses is
    // listed too, which is why refused cases can still expect {40}.
    std::vector<std::uint32_t> activated;
};

constexpr std::int32_t kApplication = 100;  // the worker test's process
constexpr std::int32_t kPortal = 300;
constexpr std::int32_t kOther = 400;

// `owner` becomes transientFor, the link by which a chooser is matched to an application's window.
// Title and frame are the same for each chooser, so they cannot influence the outcome.
RawWindowEntry chooserWindow(std::uint32_t id, std::int32_t pid, std::uint32_t owner) {
    RawWindowEntry entry = FakeWindowServer::window(id, pid, "Open File", 60, 60, 200, 150);
    entry.transientFor = owner;
    return entry;
}

// Adds a new window element to the portal's tree and makes it the portal's focused window. A
// second call replaces the focus set by the first. The front process and the window server's list
// are left alone, so those must be set separately.
void focusPortalWindow(FakeDesktop& d, std::uint32_t number) {
    AXElement window = d.accessibility.addElement(kPortal, std::nullopt, {});
    d.accessibility.setWindowNumber(window, number);
    d.accessibility.setAttribute(d.accessibility.applicationElement(kPortal), "AXFocusedWindow",
                                 AXAttributeValue{window});
}

class PortalChooserRecipient : public WorkerTest, public ::testing::WithParamInterface<ChooserCase> {};

TEST_P(PortalChooserRecipient, KeysGoToTheChooserWhileItIsUp) {
    desktop.processes.addProcess(kPortal, "xdg-desktop-portal-gtk", "/usr/libexec/xdg-desktop-portal-gtk");
    desktop.windowServer.addWindow(chooserWindow(40, kPortal, 7));
    focusPortalWindow(desktop, 40);
    desktop.windowServer.setFrontProcess(kPortal);
    std::string handle = acquire();
    // Runs after the common arrangement and after the handle was acquired, so a case can override
    // any part of the setup and acts like a change between two requests.
    GetParam().change(desktop);

    std::string params = R"({"appHandle":")" + handle + R"(","text":"a"})";
    if (GetParam().recipient == 0) {
        NativeFailure failure = executeFailure("typeText", params);
        EXPECT_EQ(failure.code(), "PANEL_NOT_READY");
        EXPECT_EQ(failure.message(), GetParam().message);
        EXPECT_TRUE(desktop.events.postedEvents().empty());
    } else {
        result("typeText", params);
        auto posted = desktop.events.postedEvents();
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted[0].pid, GetParam().recipient);
    }
    // Compared for accepted and refused cases alike: it separates a refusal made outright from one
    // made after trying to bring the chooser forward.
    EXPECT_EQ(desktop.windowServer.activatedWindows(), GetParam().activated);
}

// Each row changes one aspect of a focused chooser that belongs to the application. In the
// ambiguous case, window 42 is transient for 9, another window of the same application, so both
// choosers qualify and the text is refused without activating either.
const ChooserCase kChooserCases[] = {
    {"Focused", [](FakeDesktop&) {}, kPortal, "", {}},
    {"ActivatedWhenTheApplicationTookTheFocusBack",
     [](FakeDesktop& d) { d.windowServer.setFrontProcess(kApplication); },
     kPortal,
     "",
     {40}},
    {"RefusedWhenTheWindowManagerKeepsItBehind",
     [](FakeDesktop& d) {
         d.windowServer.setFrontProcess(kApplication);
         // With activation refused the application stays in front, so the one attempt on window 40
         // fails and the text is not posted to a chooser that lacks the focus.
         d.windowServer.setActivateWindowRefused(true);
     },
     0,
     "System file panel focus changed; observe fresh state",
     {40}},
    {"RefusedWhenThePortalFocusesAnotherApplicationsChooser",
     [](FakeDesktop& d) {
         // The portal is still the front process, but its focused window is now 44 and not 40.
         // Matching the process alone would let the text into the wrong chooser.
         focusPortalWindow(d, 44);
         d.windowServer.setActivateWindowRefused(true);
     },
     0,
     "System file panel focus changed; observe fresh state",
     {40}},
    {"ItsOwnErrorDialogMayHoldTheFocus",
     [](FakeDesktop& d) {
         // Window 41 is transient for 40, which is transient for 7, so the dialog leads back to
         // the application through the chooser. Its focus is accepted as it stands and nothing is
         // activated.
         d.windowServer.addWindow(chooserWindow(41, kPortal, 40));
         focusPortalWindow(d, 41);
     },
     kPortal,
     "",
     {}},
    {"TwoChoosersAreAmbiguous",
     [](FakeDesktop& d) { d.windowServer.addWindow(chooserWindow(42, kPortal, 9)); },
     0,
     "File panel has ambiguous remote recipients",
     {}},
    {"HiddenChooserIsNoRecipient",
     [](FakeDesktop& d) {
         RawWindowEntry hidden = chooserWindow(40, kPortal, 7);
         // Only visibility changes; the portal remains the front process. The text still goes to
         // the application, so being in front does not by itself make the portal the recipient.
         hidden.isOnScreen = false;
         d.windowServer.setWindowEntry(40, hidden);
     },
     kApplication,
     "",
     {}},
    {"ClosedChooserIsNoRecipient",
     [](FakeDesktop& d) { d.windowServer.removeWindow(40); },
     kApplication,
     "",
     {}},
    {"AnotherApplicationsChooserIsNotThisOnes",
     [](FakeDesktop& d) {
         d.processes.addProcess(kOther, "Viewer", "/usr/bin/viewer");
         d.windowServer.addWindow(FakeWindowServer::window(50, kOther, "Viewer", 0, 0, 100, 100));
         // Same window number and portal process, but now transient for window 50 of another
         // process, so this application's text stays with the application.
         d.windowServer.setWindowEntry(40, chooserWindow(40, kPortal, 50));
     },
     kApplication,
     "",
     {}},
    {"ADialogOfAnotherProgramIsNoPortal",
     [](FakeDesktop& d) {
         // The process name equals the portal's while the executable path differs, so the name
         // alone is not enough to be treated as one. Window 40 is removed to leave 43 as the sole
         // candidate.
         d.processes.addProcess(kOther, "xdg-desktop-portal-gtk", "/usr/bin/xdg-desktop-portal-gtk");
         d.windowServer.removeWindow(40);
         d.windowServer.addWindow(chooserWindow(43, kOther, 7));
     },
     kApplication,
     "",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PortalChooserRecipient, ::testing::ValuesIn(kChooserCases),
                         [](const ::testing::TestParamInfo<ChooserCase>& row) {
                             // GoogleTest builds the test name from this string, so row names must
                             // be unique and hold only letters, digits and underscores.
                             return std::string(row.param.name);
                         });

// The button offers just AXPress at first, so the worker moves nothing itself: it returns a route
// and a window-relative point in the outcome. The point is the button's centre, (60, 65) less the
// window's origin (10, 20).
TEST_F(AXWorkerInput, HoverWithoutAlternateUIFallsBackToTheSystemPointer) {
    DriverOutcome outcome = execute("hover", elementParams());
    ASSERT_EQ(outcome.kind(), DriverOutcome::Kind::hover);
    if (const SystemPointerHover* hover = outcome.systemPointerHover()) {
        EXPECT_EQ(hover->route.windowID, 7u);
        EXPECT_EQ(hover->point, (WindowPoint{50, 45}));
    }

    // A control with alternate UI is revealed through accessibility, once.
    desktop.accessibility.setActionNames(button, {AXAttributeValue{std::string("AXShowAlternateUI")},
                                                  AXAttributeValue{std::string("AXShowDefaultUI")}});
    EXPECT_EQ(result("hover", elementParams()), AXWorker::hoverResult("accessibility", false));
    // The repeated hover gives the same reply, but the count below stays at one: alternate UI
    // already revealed is not requested again.
    EXPECT_EQ(result("hover", elementParams()), AXWorker::hoverResult("accessibility", false));
    ASSERT_EQ(desktop.accessibility.performedActions().size(), 1u);
    EXPECT_EQ(desktop.accessibility.performedActions()[0].action, "AXShowAlternateUI");
}

TEST_F(AXWorkerInput, ActivatePlansOnlyTheApplication) {
    DriverOutcome outcome = execute("activate", R"({"appHandle":")" + handle + R"("})");
    ASSERT_EQ(outcome.kind(), DriverOutcome::Kind::foreground);
    ASSERT_TRUE(outcome.foregroundPlan());
    ForegroundPlan plan = *outcome.foregroundPlan();
    EXPECT_EQ(plan.appHandle, handle);
    EXPECT_EQ(plan.identity.pid, kPid);
    // No element index and no target window: the plan names the process only, so no particular
    // window is picked for raising.
    EXPECT_FALSE(plan.index);
    EXPECT_FALSE(plan.targetWindowID);
    ForegroundObservation observation = onWorker([&] { return worker->foregroundObservation(plan); });
    EXPECT_EQ(observation.frontWindowId, 9u);
    EXPECT_EQ(observation.frontWindowPid, kPid);
}

TEST(ForegroundPlan, RaiseIsSkippedOnlyForTheFocusedMainFrontWindow) {
    ForegroundPlan plan;
    plan.identity.pid = 5;
    plan.index = 0;
    plan.targetWindowID = 7;
    plan.role = "AXWindow";
    plan.main = true;
    plan.minimized = false;
    // The second value is the focused window and the third the front window, as the JSON at the
    // end of this test shows. Here both are 7 and the process is 5, matching the plan in full.
    ForegroundObservation front{5, 7, 7, 5};
    EXPECT_FALSE(shouldRaise(plan, front));
    ForegroundPlan minimized = plan;
    minimized.minimized = true;
    ForegroundPlan unknownMain = plan;
    unknownMain.main.reset();
    ForegroundPlan button = plan;
    button.role = "AXButton";
    // Each copy differs from the skipped plan in one field. An unknown main state counts like a
    // window that is not main: when in doubt, raise.
    for (const ForegroundPlan& p : {minimized, unknownMain, button}) {
        EXPECT_TRUE(shouldRaise(p, front));
    }
    EXPECT_TRUE(shouldRaise(plan, ForegroundObservation{6, 7, 7, 6}));
    // Window 7 still has the focus but 8 is in front, so focus alone does not spare the raise.
    EXPECT_TRUE(shouldRaise(plan, ForegroundObservation{5, 7, 8, 5}));
    // A missing window number is written as null and its key is kept, so a reader of the wire form
    // finds the same four keys either way.
    EXPECT_EQ(encodeWire(ForegroundObservation{5, std::nullopt, 7, 5}.json()),
              R"({"focusedWindowId":null,"frontPid":5,"frontWindowId":7,"frontWindowPid":5})");
}

}  // namespace
}  // namespace vek::testing
