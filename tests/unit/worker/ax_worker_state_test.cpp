/*
 * Runs getState against a fake desktop and checks the reply together with what the worker keeps
 * afterwards: the stored snapshot and the observed window bounds. The fixture gives the process
 * one window holding one button, then acquires a handle; tests alter the desktop before the
 * request, or during the tree walk through an accessibility hook. A successful request leaves a
 * snapshot that later requests can resolve, while one that fails partway must leave nothing
 * behind. The parameterized suite at the end decides when an empty tree earns a hint in the reply.
 */
#include "worker_test_support.h"

namespace vek::testing {
namespace {

AXAttributeValue text(std::string value) {
    return AXAttributeValue{std::move(value)};
}

// `rest` follows the handle directly, so it must be empty or start with a comma; the closing brace
// is added here.
std::string params(const std::string& handle, const std::string& rest) {
    return R"({"appHandle":")" + handle + "\"" + rest + "}";
}

// The worker on a desktop whose process shows window 7 with one button in its tree.
class AXWorkerGetState : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        window = desktop.accessibility.addElement(kPid, std::nullopt,
                                                  {{"AXRole", text("AXWindow")},
                                                   {"AXTitle", text("Seven")},
                                                   {"AXPosition", AXAttributeValue{AXPoint{10, 20}}},
                                                   {"AXSize", AXAttributeValue{AXSize{300, 200}}}});
        // Ties the tree's window to number 7 of the window server, which is how a request with
        // windowId 7 finds its subtree.
        desktop.accessibility.setWindowNumber(window, 7);
        button = desktop.accessibility.addElement(kPid, window,
                                                  {{"AXRole", text("AXButton")}, {"AXTitle", text("OK")}});
        desktop.accessibility.setActionNames(button, {text("AXPress")});
        AXElement application = desktop.accessibility.applicationElement(kPid);
        // The application lists just window 7, although the window server also shows its window 9.
        // The case of a shown window that the tree does not have relies on that gap.
        desktop.accessibility.setAttribute(
            application, "AXWindows", AXAttributeValue{AXAttributeValue::Array{AXAttributeValue{window}}});
        desktop.accessibility.setAttribute(application, "AXFocusedWindow", AXAttributeValue{window});
        handle = acquire();
    }

    AXElement window;
    AXElement button;
    std::string handle;
};

TEST_F(AXWorkerGetState, WindowSnapshotListsEveryWindowAndRecordsOnlyItsOwn) {
    JSONValue state = result("getState", params(handle, R"(,"windowId":7,"maxElements":10,"maxDepth":5)"));
    EXPECT_EQ(state["appHandle"], JSONValue(handle));
    EXPECT_EQ(state["pid"], JSONValue(kPid));
    EXPECT_EQ(state["windowId"], JSONValue(7));
    EXPECT_EQ(state["focusedWindowId"], JSONValue(7));
    // The window gets a line but no index; the button is [0]. That is why `elements` holds one
    // entry although the tree shows two nodes.
    EXPECT_EQ(state["tree"],
              JSONValue("AX scope=window offsets=UTF-16\n- AXWindow \"Seven\"\n  - [0] AXButton \"OK\""));
    EXPECT_EQ(state["elements"].array()->size(), 1u);
    // The list still includes window 9, even though the request was limited to 7.
    EXPECT_EQ(state["windows"].array()->size(), 2u);
    EXPECT_EQ(state["truncated"], JSONValue(false));
    EXPECT_NE(state["snapshotId"].string()->find(":snapshot:"), std::string::npos);
    EXPECT_EQ(onWorker([&] { return worker->observedBounds(handle, 7); }), (WindowBounds{10, 20, 300, 200}));
    // Being listed is not being observed: window 9 appears in the reply, but no bounds are
    // recorded for it, so it does not become a target for coordinate input.
    EXPECT_FALSE(onWorker([&] { return worker->observedBounds(handle, 9); }).has_value());

    std::string snapshot = *state["snapshotId"].string();
    // Resolves the index the way a follow-up request would, through the snapshot id from the
    // reply, to show that [0] in the text and the stored element are the same button.
    AXElement indexed = onWorker([&] {
        return worker->element(
            handle, parametersFor("setValue",
                                  params(handle, R"(,"snapshotId":")" + snapshot + R"(","elementIndex":0)")));
    });
    EXPECT_EQ(indexed, button);

    // Without a windowId the scope is the whole application: windowId comes back as null, and
    // bounds are now recorded for window 9 as well.
    JSONValue whole = result("getState", params(handle, R"(,"maxElements":10,"maxDepth":5)"));
    EXPECT_EQ(whole["windowId"], JSONValue());
    EXPECT_TRUE(whole["tree"].string()->starts_with("AX scope=application"));
    EXPECT_TRUE(snapshotResolves(handle, snapshot)) << "window and application snapshots live side by side";
    EXPECT_TRUE(onWorker([&] { return worker->observedBounds(handle, 9); }).has_value());

    // A second snapshot of window 7 replaces the first, whose id then no longer resolves. The
    // application snapshot taken in between did not have that effect, because its scope differs.
    result("getState", params(handle, R"(,"windowId":7,"maxElements":10,"maxDepth":5)"));
    EXPECT_FALSE(snapshotResolves(handle, snapshot));
}

// The bounds are inclusive, 1 to 10000 elements and 1 to 100 levels, and the cases sit just
// outside them: 0, 10001 and 101. A fraction such as 1.5 is refused and not rounded, and the
// number 1 is not taken for true. A missing maxElements is an error too, not a default.
TEST_F(AXWorkerGetState, ParameterFailures) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(,"maxDepth":5)", "maxElements must be finite"},
        {R"(,"maxElements":10001,"maxDepth":5)", "maxElements must be an integer in 1...10000"},
        {R"(,"maxElements":0,"maxDepth":5)", "maxElements must be an integer in 1...10000"},
        {R"(,"maxElements":5,"maxDepth":101)", "maxDepth must be an integer in 1...100"},
        {R"(,"maxElements":5,"maxDepth":1.5)", "maxDepth must be an integer in 1...100"},
        {R"(,"maxElements":5,"maxDepth":5,"includeMenus":1)", "includeMenus must be a boolean"},
        {R"(,"maxElements":5,"maxDepth":5,"details":"yes")", "details must be a boolean"},
    };
    for (const auto& [rest, message] : cases) {
        NativeFailure failure = executeFailure("getState", params(handle, rest));
        EXPECT_EQ(failure.code(), "INVALID_ARGUMENT") << rest;
        EXPECT_EQ(failure.message(), message) << rest;
    }
    // Window 11 does exist, but it belongs to process 200. A handle gives access to its own
    // process's windows only, so the answer is the same code as for a closed window.
    desktop.processes.addProcess(200, "Other", "/usr/bin/other");
    desktop.windowServer.addWindow(FakeWindowServer::window(11, 200, "Foreign", 0, 0, 50, 50));
    EXPECT_EQ(
        executeFailure("getState", params(handle, R"(,"windowId":11,"maxElements":5,"maxDepth":5)")).code(),
        "WINDOW_UNAVAILABLE");
}

TEST_F(AXWorkerGetState, AnElementVanishingMidWalkIsAStaleSnapshotAndStoresNothing) {
    // Removes the button at the moment its action names are read. The walk has already reached it
    // by then, so the loss can only surface in the middle of the observation.
    desktop.accessibility.setAccessibilityHook([&](std::string_view call, const AXElement& element) {
        if (call == "copyActionNames" && element == button) {
            desktop.accessibility.removeElement(button);
        }
    });
    std::size_t before = onWorker([&] { return worker->snapshotCount(); });
    NativeFailure failure =
        executeFailure("getState", params(handle, R"(,"windowId":7,"maxElements":10,"maxDepth":5)"));
    EXPECT_EQ(failure,
              NativeFailure("STALE_SNAPSHOT",
                            "Accessibility tree changed during observation; read fresh getAXState", -25202));
    EXPECT_EQ(onWorker([&] { return worker->snapshotCount(); }), before);
    // The bounds must stay unrecorded as well; otherwise a failed observation would open the
    // window to coordinate input.
    EXPECT_FALSE(onWorker([&] { return worker->observedBounds(handle, 7); }).has_value());
}

TEST_F(AXWorkerGetState, ChecksAfterTheWalkSeeAProcessThatExitedOrALock) {
    // The screen is unlocked when the request starts and locks during the walk, so a check made
    // only beforehand would let the snapshot through.
    desktop.accessibility.setAccessibilityHook([&](std::string_view call, const AXElement&) {
        if (call == "copyActionNames") {
            lockScreen(true);
        }
    });
    EXPECT_EQ(executeFailure("getState", params(handle, R"(,"maxElements":10,"maxDepth":5)")).code(),
              "SESSION_LOCKED");
    EXPECT_EQ(onWorker([&] { return worker->snapshotCount(); }), 0u);
}

// The window of a window snapshot is checked again after the walk: gone, it fails the snapshot; moved to
// another layer (a dock's), it is still the application's own, though no longer listed.
TEST_F(AXWorkerGetState, ChecksAfterTheWalkSeeTheWindowGoneOrOnAnotherLayer) {
    struct Case {
        const char* name;
        // std::function, because these changes capture the fixture to reach its desktop.
        std::function<void()> change;
        const char* failure;  // empty: the snapshot is taken
    };
    const Case cases[] = {
        {"closed", [&] { desktop.windowServer.removeWindow(7); }, "WINDOW_UNAVAILABLE"},
        {"on the dock layer",
         [&] {
             // Number, process, title and frame stay as they were and only the layer changes, so
             // the layer alone accounts for the window missing from the list.
             RawWindowEntry docked = FakeWindowServer::window(7, kPid, "Seven", 10, 20, 300, 200);
             docked.layer = windowlayer::kDock;
             desktop.windowServer.removeWindow(7);
             desktop.windowServer.addWindow(docked);
         },
         ""},
    };
    for (const Case& c : cases) {
        // Limits the change to the first read of action names in each case. The flag also proves,
        // after the request, that the hook ran at all; without that check a case could pass with
        // the desktop untouched.
        bool changed = false;
        desktop.accessibility.setAccessibilityHook([&](std::string_view call, const AXElement&) {
            if (call == "copyActionNames" && !changed) {
                changed = true;
                c.change();
            }
        });
        const std::string request = params(handle, R"(,"windowId":7,"maxElements":10,"maxDepth":5)");
        if (*c.failure != '\0') {
            EXPECT_EQ(executeFailure("getState", request).code(), c.failure) << c.name;
            // Expecting zero works because the failing case comes first. The cases share one
            // worker, and the dock case stores a snapshot, so a failing case added after it would
            // need a different count.
            EXPECT_EQ(onWorker([&] { return worker->snapshotCount(); }), 0u) << c.name;
        } else {
            JSONValue state = result("getState", request);
            EXPECT_EQ(state["elements"].array()->size(), 1u) << c.name;
            EXPECT_EQ(state["windows"].array()->size(), 1u) << c.name << ": only window 9 is listed";
        }
        EXPECT_TRUE(changed) << c.name;
        // Puts window 7 back on its usual layer for the next case. The dock case leaves an entry
        // with that number, hence the removal before the addition.
        desktop.windowServer.removeWindow(7);
        desktop.windowServer.addWindow(FakeWindowServer::window(7, kPid, "Seven", 10, 20, 300, 200));
    }
}

TEST_F(AXWorkerGetState, CoordinateChecksCompareTheAccessibilityFrame) {
    desktop.accessibility.setWindowFramesFromWindowServer(false);  // the tree's own frames
    ProcessIdentity identity = identityOf(kPid);
    // The tree's frame, origin (10, 20) and size 300 by 200, agrees with the window server's, so
    // the window is accepted. This first call shows that the later failure comes from the move
    // alone.
    EXPECT_EQ(onWorker([&] { return worker->coordinateWindow(identity, 7, nullptr); }).windowID, 7u);
    // Shifts the tree's window from x = 10 to x = 50 while the window server keeps 10. The worker
    // cannot tell which is right and refuses, since a point computed from either could land
    // elsewhere.
    desktop.accessibility.setAttribute(window, "AXPosition", AXAttributeValue{AXPoint{50, 20}});
    EXPECT_EQ(
        failureOf([&] {
            onWorker([&] { return worker->coordinateWindow(identity, 7, nullptr); });
        }).message(),
        "Window display and accessibility bounds disagree. Read fresh state; if unchanged, use AX actions or "
        "explicitly restore the window before capture or coordinate input");
}

// A snapshot of windows with nothing in them must not read as success: toolkits that decided at start-up
// not to build a tree, or have not built it yet, look exactly like that.
struct EmptyTreeCase {
    std::string name;
    // The window and button are passed in because the cases are built outside the fixture and
    // cannot name its members.
    std::function<void(FakeDesktop&, const AXElement& window, const AXElement& button)> arrange;
    std::string rest;
    std::optional<std::string> hint;  // a part of it; none: no hint member
};

class AXWorkerEmptyTree : public AXWorkerGetState, public ::testing::WithParamInterface<EmptyTreeCase> {};

TEST_P(AXWorkerEmptyTree, EmptyTreesOfShownWindowsCarryAHint) {
    const EmptyTreeCase& c = GetParam();
    c.arrange(desktop, window, button);
    JSONValue state = result("getState", params(handle, c.rest));
    const JSONValue::Object& members = *state.object();
    // Looked up in the object itself, so that the check is about the member being absent and not
    // about its value.
    auto hint = members.find("hint");
    if (!c.hint) {
        // GoogleTest evaluates the streamed text only when the expectation fails. Here that means
        // a hint was found, so the iterator is dereferenced only when it points to a member.
        EXPECT_EQ(hint, members.end()) << *hint->second.string();
        return;
    }
    ASSERT_NE(hint, members.end()) << *state["tree"].string();
    EXPECT_NE(hint->second.string()->find(*c.hint), std::string::npos) << *hint->second.string();
    // Whichever cause the hint names, it must also point to launchApp.
    EXPECT_NE(hint->second.string()->find("launchApp"), std::string::npos);
}

const std::string notOnTheBus = "exposes no accessibility tree";
const std::string emptyWindows = "show nothing inside";
// Ten elements and five levels are ample for a window with one button, so with these limits an
// empty result means an empty tree and not a walk cut short.
const std::string limits = R"(,"maxElements":10,"maxDepth":5)";

// The cases separate three situations: content was found, the tree is empty though windows are
// shown, and emptiness proves nothing. A maximum of one element belongs to the last: the walk
// stops early, so no hint is given. Window 9 belongs to the second, as it is on screen but absent
// from the tree.
INSTANTIATE_TEST_SUITE_P(
    Cases, AXWorkerEmptyTree,
    ::testing::Values(
        EmptyTreeCase{"WindowWithAButton", [](FakeDesktop&, const AXElement&, const AXElement&) {}, limits,
                      std::nullopt},
        EmptyTreeCase{"WindowContentGone",
                      [](FakeDesktop& desktop, const AXElement&, const AXElement& button) {
                          // The window stays in the tree without its only child, which calls for
                          // the hint about empty windows and not the one about a missing tree.
                          desktop.accessibility.removeElement(button);
                      },
                      limits, emptyWindows},
        EmptyTreeCase{"LimitStoppedTheWalkFirst", [](FakeDesktop&, const AXElement&, const AXElement&) {},
                      R"(,"maxElements":1,"maxDepth":5)", std::nullopt},
        EmptyTreeCase{"ApplicationListsNoWindow",
                      [](FakeDesktop& desktop, const AXElement& window, const AXElement&) {
                          AXElement application = desktop.accessibility.applicationElement(100);
                          desktop.accessibility.removeElement(window);
                          // The list is emptied along with the removal, so that it no longer names
                          // the removed window. The window server still shows 7 and 9, and that
                          // mismatch is what triggers the hint.
                          desktop.accessibility.setAttribute(application, "AXWindows",
                                                             AXAttributeValue{AXAttributeValue::Array{}});
                          desktop.accessibility.setAttribute(application, "AXFocusedWindow", std::nullopt);
                      },
                      limits, notOnTheBus},
        EmptyTreeCase{"ShownWindowTheTreeDoesNotHave",
                      [](FakeDesktop&, const AXElement&, const AXElement&) {},
                      R"(,"windowId":9,"maxElements":10,"maxDepth":5)", notOnTheBus},
        EmptyTreeCase{"NoWindowOnScreen",
                      [](FakeDesktop& desktop, const AXElement&, const AXElement& button) {
                          desktop.accessibility.removeElement(button);
                          // With 7 and 9 both gone from the window server the process shows
                          // nothing, so an empty tree is what one would expect and a hint would
                          // mislead.
                          desktop.windowServer.removeWindow(7);
                          desktop.windowServer.removeWindow(9);
                      },
                      limits, std::nullopt}),
    [](const ::testing::TestParamInfo<EmptyTreeCase>& testCase) { return testCase.param.name; });

}  // namespace
}  // namespace vek::testing
