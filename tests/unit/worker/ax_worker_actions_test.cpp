/*
 * Checks how the worker resolves action names and carries out paste, secondary actions, value
 * changes and text selection. The fixture obtains an application handle, stores a snapshot and
 * adds a menu bar with a Paste item to the fake accessibility tree, so that requests can address
 * element 0 of that snapshot. Some requests act at once and return a result, while paste and raise
 * return a plan that is carried out in a later step. For paste that step takes a caller's check,
 * which runs between finding the menu item and pressing it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/foreground_plan.h"
#include "worker/paste_plan.h"
#include "worker_test_support.h"

namespace vek::testing {
namespace {

AXAttributeValue str(std::string value) {
    return AXAttributeValue{std::move(value)};
}

struct ActionRow {
    std::string requested;
    std::vector<std::string> offered;
    std::optional<std::string> resolved;  // none: missing or ambiguous
};

// The complete name of a custom action spans three lines. Its key comes from the text between
// "Name:" and the line break before "Target:", here "copylink".
const std::string kCustom = "Name:Copy Link\nTarget:0x0\nSelector:(null)";

TEST(ResolveAction, MatchesExactlyThenByKey) {
    // Keys drop the AX prefix, spaces and case, so " Show Menu " and "AXShowMenu" both become
    // "showmenu". With "AXPress" and "press" both offered, "press" equals one of them exactly,
    // whereas "Press" equals neither and its key fits both, which is ambiguous.
    const std::vector<ActionRow> rows = {
        {"AXPress", {"AXPress", "AXShowMenu"}, "AXPress"},
        {"press", {"AXPress", "AXShowMenu"}, "AXPress"},
        {" Show Menu ", {"AXPress", "AXShowMenu"}, "AXShowMenu"},
        {"raise", {"AXRaise"}, "AXRaise"},
        {"copy link", {"AXPress", kCustom}, kCustom},
        {"COPYLINK", {"AXPress", kCustom}, kCustom},
        {"press", {"AXPress", "press"}, "press"},  // the exact name wins over a shared key
        {"Press", {"AXPress", "press"}, std::nullopt},
        {"activate", {"AXPress"}, std::nullopt},
        {"click", {}, std::nullopt},
    };
    for (const auto& row : rows) {
        if (row.resolved) {
            EXPECT_EQ(AXWorker::resolveAction(row.requested, row.offered), *row.resolved) << row.requested;
        } else {
            // Missing and ambiguous names share one failure, whose message tells the caller to use
            // the complete name.
            EXPECT_EQ(
                failureOf([&] { AXWorker::resolveAction(row.requested, row.offered); }),
                NativeFailure("NATIVE_ERROR",
                              "Action is missing or ambiguous; read details=true and use its complete name"))
                << row.requested;
        }
    }
    EXPECT_EQ(AXWorker::actionKey("Name:A b\nTarget:x"), "ab");
    // Without a "Target:" line the text is not a custom action, so "Name:" stays part of the key.
    EXPECT_EQ(AXWorker::actionKey("Name:no target"), "name:notarget");
}

// A handle with a snapshot whose element 0 is a pressable window, and a menu bar with a Paste command.
class ActionsTest : public WorkerTest {
protected:
    // The base class has to be set up first, since acquiring the handle needs its worker. The menu
    // bar is attached after the snapshot is stored, because paste looks for it on the application
    // element and not in the snapshot.
    void SetUp() override {
        WorkerTest::SetUp();
        handle = acquire();
        snapshotID = storeSnapshot(handle, std::nullopt);
        target = onWorker([&] { return worker->snapshot(handle, snapshotID).elements.at(0); });
        AXElement application = desktop.accessibility.applicationElement(kPid);
        AXElement bar = desktop.accessibility.addElement(kPid, std::nullopt, {{"AXRole", str("AXMenuBar")}});
        desktop.accessibility.setAttribute(application, "AXMenuBar", AXAttributeValue{bar});
        // The item has no title, so it can be recognised as Paste only by its shortcut attributes.
        pasteItem = desktop.accessibility.addElement(kPid, bar,
                                                     {{"AXRole", str("AXMenuItem")},
                                                      {"AXMenuItemCmdChar", str("v")},
                                                      {"AXMenuItemCmdModifiers", AXAttributeValue{0.0}}});
        desktop.accessibility.setActionNames(pasteItem, {str("AXPress")});
    }

    // The extra text is inserted as it stands, so it must be one or more complete JSON members
    // without the outer braces.
    std::string elementParams(const std::string& extra) {
        return R"({"appHandle":")" + handle + R"(","snapshotId":")" + snapshotID + R"(","elementIndex":0,)" +
               extra + "}";
    }
    // Skips the paste request, so tests of the second step can start directly from a plan. The
    // timeout is in seconds here.
    PastePlan plan() {
        PastePlan made;
        made.handle = handle;
        made.text = "x";
        made.format = "text";
        made.maxBytes = 1024;
        made.readTimeout = 1;
        made.maxElements = 100;
        made.maxDepth = 10;
        return made;
    }
    std::size_t pressesOfPaste() {
        std::size_t count = 0;
        for (const auto& performed : desktop.accessibility.performedActions()) {
            // The comparison adds 1 or 0; checking the element's identity keeps presses of other
            // elements out of the count.
            count += performed.element == std::string(pasteItem.identity()) && performed.action == "AXPress";
        }
        return count;
    }

    std::string handle;
    std::string snapshotID;
    AXElement target;
    AXElement pasteItem;
};

TEST_F(ActionsTest, PasteReturnsAPlanWithItsParameters) {
    DriverOutcome outcome = execute(
        "paste",
        R"({"appHandle":")" + handle +
            R"(","text":"hi","format":"html","maxClipboardBytes":2048,"pasteReadTimeoutMs":1500,"maxElements":50,"maxDepth":6})");
    ASSERT_EQ(outcome.kind(), DriverOutcome::Kind::paste);
    const PastePlan& made = *outcome.pastePlan();
    EXPECT_EQ(made.handle, handle);
    EXPECT_EQ(made.text, "hi");
    EXPECT_EQ(made.format, "html");
    EXPECT_EQ(made.maxBytes, 2048);
    // The request gives milliseconds and the plan holds seconds: 1500 becomes 1.5.
    EXPECT_DOUBLE_EQ(made.readTimeout, 1.5);
    EXPECT_EQ(made.maxElements, 50);
    EXPECT_EQ(made.maxDepth, 6);
    EXPECT_EQ(
        executeFailure(
            "paste",
            R"({"appHandle":")" + handle +
                R"(","text":"hi","maxClipboardBytes":1023,"pasteReadTimeoutMs":1,"maxElements":1,"maxDepth":1})")
            .code(),
        "INVALID_ARGUMENT");
}

TEST_F(ActionsTest, PerformPastePressesOnlyAfterTheCheckAndFreshChecks) {
    std::vector<std::string> order;
    // Records the press in the same list as the check, which makes their order comparable.
    desktop.accessibility.setActionHandler(pasteItem, [&](std::string_view) {
        order.push_back("pressed");
        return axerror::kSuccess;
    });
    onWorker([&] { worker->performPaste(plan(), [&] { order.push_back("check"); }); });
    EXPECT_EQ(order, (std::vector<std::string>{"check", "pressed"}));

    // The check fails: nothing is pressed.
    EXPECT_EQ(failureOf([&] {
                  // What the check throws reaches the caller unchanged.
                  onWorker([&] {
                      worker->performPaste(plan(),
                                           [] { throw NativeFailure("CLIPBOARD_CHANGED", "changed"); });
                  });
              }).code(),
              "CLIPBOARD_CHANGED");
    // The screen locks, or the request is cancelled, while the check runs: nothing is pressed.
    EXPECT_EQ(
        failureOf([&] { onWorker([&] { worker->performPaste(plan(), [&] { lockScreen(true); }); }); }).code(),
        "SESSION_LOCKED");
    // Without unlocking, the next attempt would report the locked session and never show the
    // cancellation. The cancelled case comes last because the latch stays cancelled.
    lockScreen(false);
    EXPECT_EQ(failureOf([&] { onWorker([&] { worker->performPaste(plan(), [&] { latch->cancel(); }); }); }),
              NativeFailure::helperCancelled());
    // The one press belongs to the successful run at the start.
    EXPECT_EQ(pressesOfPaste(), 1u);
}

TEST_F(ActionsTest, PerformPasteWithoutAPasteCommandFailsBeforeTheCheck) {
    desktop.accessibility.setAttribute(desktop.accessibility.applicationElement(kPid), "AXMenuBar",
                                       std::nullopt);
    bool checked = false;
    EXPECT_EQ(failureOf([&] { onWorker([&] { worker->performPaste(plan(), [&] { checked = true; }); }); }),
              NativeFailure("UNSUPPORTED", "The application does not expose a Paste menu command"));
    // The item is looked up first, so a caller's check is not run for a paste that cannot happen.
    EXPECT_FALSE(checked);
}

TEST_F(ActionsTest, SecondaryActionsPerformOrPlanARaise) {
    desktop.accessibility.setActionNames(target, {str("AXShowMenu"), str("AXRaise")});
    JSONValue done = result("performSecondaryAction", elementParams(R"("action":"show menu")"));
    EXPECT_EQ(done, AXWorker::actionResult());
    ASSERT_FALSE(desktop.accessibility.performedActions().empty());
    EXPECT_EQ(desktop.accessibility.performedActions().back().action, "AXShowMenu");

    // These attributes are set after the snapshot was stored, and window number 7 still appears in
    // the plan, so the plan reads the element's present state.
    desktop.accessibility.setAttribute(target, "AXRole", str("AXWindow"));
    desktop.accessibility.setAttribute(target, "AXMain", AXAttributeValue{true});
    desktop.accessibility.setWindowNumber(target, 7);
    DriverOutcome raise = execute("performSecondaryAction", elementParams(R"("action":"raise")"));
    ASSERT_EQ(raise.kind(), DriverOutcome::Kind::foreground);
    const ForegroundPlan& plan = *raise.foregroundPlan();
    EXPECT_EQ(plan.appHandle, handle);
    EXPECT_EQ(plan.identity.pid, kPid);
    EXPECT_EQ(plan.snapshotID, snapshotID);
    EXPECT_EQ(plan.index, 0);
    EXPECT_EQ(plan.targetWindowID, 7u);
    EXPECT_EQ(plan.role, "AXWindow");
    EXPECT_EQ(plan.main, true);
    // The minimized attribute was not set in this test; the plan keeps it unknown instead of
    // reporting false.
    EXPECT_EQ(plan.minimized, std::nullopt);
    EXPECT_EQ(desktop.accessibility.performedActions().size(), 1u);  // the raise itself is the coordinator's
}

TEST_F(ActionsTest, SetValueAndSelectTextReachTheElement) {
    EXPECT_EQ(result("setValue", elementParams(R"("value":"42")")), AXWorker::actionResult());
    EXPECT_EQ(desktop.accessibility.attributeOf(target, "AXValue"), str("42"));
    // The range has to be settable because selecting text means writing this attribute.
    desktop.accessibility.setSettable(target, "AXSelectedTextRange", true);
    EXPECT_EQ(result("selectText", elementParams(R"("text":"2","selectionType":"cursor_before")")),
              AXWorker::actionResult());
    // In "42" the text "2" starts at offset 1, and cursor_before places an empty range there:
    // position 1, length 0.
    EXPECT_EQ(desktop.accessibility.attributeOf(target, "AXSelectedTextRange"),
              (AXAttributeValue{AXRange{1, 0}}));
    // The value is still "42", which contains no "9".
    EXPECT_EQ(executeFailure("selectText", elementParams(R"("text":"9")")).code(), "TEXT_NOT_FOUND");
}

}  // namespace
}  // namespace vek::testing
