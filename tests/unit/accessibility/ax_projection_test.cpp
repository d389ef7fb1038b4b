/*
 * Checks the snapshot that AXAccess::project makes of an application or of one window: an indented
 * text for reading, plus elements and JSON nodes for the entries that carry an index. Each test
 * builds a tree on the fake desktop, projects it and mostly compares the whole text, so a change
 * in wording, order or spacing shows up here. Indices are handed out in walk order and link a line
 * such as "[2]" to nodes[2]. Limits, omitted menus, failures and cancellation are tested on the
 * same path, along with the release of the prefetch scope.
 */
#include "accessibility/ax_projection.h"

#include "accessibility/ax_access.h"
#include "ax_test_support.h"

namespace vek::testing {
namespace {

class AXProjectionTest : public AXTest {
protected:
    // The window of the worked example: a titled, focused window with a button, an empty text field and a
    // label, at (100, 80) size 800 by 600.
    AXElement workedExample() {
        AXElement main = window("Untitled", 7);
        desktop.accessibility.setAttribute(main, "AXFocused", flag(true));
        desktop.accessibility.setAttribute(main, "AXPosition", AXAttributeValue{AXPoint{100, 80}});
        desktop.accessibility.setAttribute(main, "AXSize", AXAttributeValue{AXSize{800, 600}});
        // The window gets index 0 in the expected text; windows in other tests that have neither
        // focus nor an action are printed without an index.
        desktop.accessibility.setActionNames(main, {text("AXRaise")});
        AXElement save = add(main, {{"AXRole", text("AXButton")},
                                    {"AXTitle", text("Save")},
                                    {"AXEnabled", flag(true)},
                                    {"AXPosition", AXAttributeValue{AXPoint{110, 120}}},
                                    {"AXSize", AXAttributeValue{AXSize{60, 24.5}}}});
        desktop.accessibility.setActionNames(save, {text("AXPress")});
        AXElement field = add(main, {{"AXRole", text("AXTextField")},
                                     {"AXValue", text("")},
                                     {"AXSelectedTextRange", AXAttributeValue{AXRange{0, 0}}}});
        // The writable value and selection make the field worth an index although it has no
        // actions. The label that follows has neither, so it is printed without one and takes no
        // place in nodes.
        desktop.accessibility.setSettable(field, "AXValue", true);
        desktop.accessibility.setSettable(field, "AXSelectedTextRange", true);
        add(main, {{"AXRole", text("AXStaticText")}, {"AXValue", text("Name")}});
        return main;
    }

    // The default limits are larger than the trees of most tests, so truncation appears only where
    // a test asks for it. Passing no window selects the application scope.
    AXProjection project(std::optional<std::uint32_t> window, std::int64_t maxElements = 100,
                         std::int64_t maxDepth = 10, bool includeMenus = false, bool details = false) {
        return access->project(identity(), window, maxElements, maxDepth, includeMenus, details);
    }
};

TEST_F(AXProjectionTest, WorkedExampleIsByteExact) {
    workedExample();
    AXProjection projection = project(7);
    // The compact form shortens AXRaise to "Raise" and leaves out AXPress on the button, as the
    // index already marks it as usable. The label counts as a line but not as an element, hence
    // three elements for four lines.
    EXPECT_EQ(projection.text,
              "AX scope=window offsets=UTF-16\n"
              "- [0] AXWindow focused \"Untitled\" actions=[\"Raise\"]\n"
              "  - [1] AXButton \"Save\"\n"
              "  - [2] AXTextField valueWritable=true selectionWritable=true value=\"\" selection=[0,0]\n"
              "  - AXStaticText = \"Name\"");
    EXPECT_EQ(projection.elements.size(), 3u);
    EXPECT_FALSE(projection.truncated);
    // The projection opens one prefetch scope for the whole walk and must have closed it by the
    // time it returns.
    EXPECT_EQ(desktop.accessibility.livePrefetchScopes(), 0u);
    EXPECT_EQ(desktop.accessibility.prefetchCount(), 1u);

    AXProjection detailed = project(7, 100, 10, false, true);
    // Only the first two lines are compared: the inner find locates the end of the header, and the
    // outer one starts behind it and locates the end of the window's line. Details add the
    // subrole, the full action names and the bounds with one decimal.
    EXPECT_EQ(detailed.text.substr(0, detailed.text.find('\n', detailed.text.find('\n') + 1)),
              "AX scope=window offsets=UTF-16 bounds=global-points\n"
              "- [0] AXWindow subrole=AXStandardWindow focused \"Untitled\" actions=[\"AXRaise\"] "
              "bounds=[100.0,80.0,800.0,600.0]");
    EXPECT_NE(detailed.text.find(
                  "  - [1] AXButton \"Save\" actions=[\"AXPress\"] bounds=[110.0,120.0,60.0,24.5]\n"),
              std::string::npos);
}

TEST_F(AXProjectionTest, ElementObjectsCarryFourteenKeysInIndexOrder) {
    workedExample();
    AXProjection projection = project(7);
    ASSERT_EQ(projection.nodes.size(), 3u);
    const JSONValue& field = projection.nodes[2];
    // All fourteen keys are expected although this field defines little more than a role, a value
    // and a selection; what it lacks, such as the title, is null.
    EXPECT_EQ(field.object()->size(), 14u);
    EXPECT_EQ(field["index"], JSONValue(2));
    EXPECT_EQ(field["role"], JSONValue("AXTextField"));
    EXPECT_EQ(field["value"], JSONValue(""));
    EXPECT_EQ(field["selectedRange"], JSONValue(JSONValue::Array{JSONValue(0), JSONValue(0)}));
    EXPECT_EQ(field["title"], JSONValue());
    // The nodes keep what the compact text drops: AXPress by its full name, and bounds even though
    // details were not requested.
    EXPECT_EQ(projection.nodes[1]["actions"], JSONValue(JSONValue::Array{JSONValue("AXPress")}));
    EXPECT_EQ(projection.nodes[1]["bounds"],
              JSONValue(JSONValue::Array{JSONValue(110), JSONValue(120), JSONValue(60), JSONValue(24.5)}));
}

TEST_F(AXProjectionTest, ApplicationScopeVisitsAnElementReachedTwiceOnce) {
    AXElement main = workedExample();
    AXElement application = desktop.accessibility.applicationElement(kPid);
    // The same window is now reachable through AXWindows and through AXFocusedWindow, and must
    // still be walked once.
    desktop.accessibility.setAttribute(application, "AXWindows",
                                       AXAttributeValue{AXAttributeValue::Array{AXAttributeValue{main}}});
    desktop.accessibility.setAttribute(application, "AXFocusedWindow", AXAttributeValue{main});
    AXProjection projection = project(std::nullopt);
    EXPECT_TRUE(projection.text.starts_with("AX scope=application offsets=UTF-16\n- [0] AXWindow"));
    // A header and four element lines are joined by four line breaks; a second visit to the window
    // would add four more lines.
    EXPECT_EQ(std::count(projection.text.begin(), projection.text.end(), '\n'), 4);
    EXPECT_EQ(projection.focusedWindowID, 7u);
}

TEST_F(AXProjectionTest, LimitsStopTheReadsNotOnlyTheLines) {
    AXElement main = workedExample();
    for (int i = 0; i < 50; ++i) {
        AXElement row = add(main, {{"AXRole", text("AXRow")}});
        desktop.accessibility.setActionNames(row, {text("AXPress")});
    }
    // The counter is read after the tree is built, so that only the calls of the projection are
    // measured. Reading 53 children takes at least one call each, which alone would go past the
    // bound of 40.
    std::size_t before = desktop.accessibility.accessibilityCallCount();
    AXProjection one = project(7, 1);
    EXPECT_EQ(
        one.text,
        "AX scope=window offsets=UTF-16\n"
        "- [0] AXWindow focused \"Untitled\" actions=[\"Raise\"]\n"
        "Accessibility tree truncated (maxElements=1). Select a narrower window or increase these provider "
        "limits before reading again.");
    EXPECT_TRUE(one.truncated);
    EXPECT_LT(desktop.accessibility.accessibilityCallCount() - before, 40u)
        << "the 53 children were never read";

    // Depth is counted from 0 at the root, so maxDepth=0 still prints the window and cuts off its
    // children.
    AXProjection shallow = project(7, 100, 0);
    EXPECT_TRUE(
        shallow.text.ends_with("Accessibility tree truncated (maxDepth=0). Select a narrower window or "
                               "increase these provider limits before reading again."));
    std::optional<AXAttributeValue> children = desktop.accessibility.attributeOf(main, "AXChildren");
    ASSERT_TRUE(children);
    const auto* list = children->get<AXAttributeValue::Array>();
    ASSERT_TRUE(list != nullptr && !list->empty());
    const AXElement* first = list->front().get<AXElement>();
    ASSERT_NE(first, nullptr);
    // Save is the first child because workedExample adds it first. The checks above keep the test
    // from dereferencing a null pointer if that tree changes.
    AXElement save = *first;
    add(save, {{"AXRole", text("AXImage")}, {"AXTitle", text("icon")}});
    // The icon lies at depth 2, below the limit of 1, and the window has far more than three
    // elements beneath it, so one walk hits both limits and the notice must name them together.
    AXProjection both = project(7, 3, 1);
    EXPECT_NE(both.text.find("(maxElements=3, maxDepth=1)"), std::string::npos) << both.text;
}

// Neither the group, whose only action is AXShowMenu, nor the AXUnknown box gets a line. The
// button inside them is therefore indented once, as if it were a direct child of the window,
// rather than three times.
TEST_F(AXProjectionTest, TransparentAndMeaninglessContainersKeepTheirChildrenLevel) {
    AXElement main = window("W", 7);
    AXElement group = add(main, {{"AXRole", text("AXGroup")}});
    desktop.accessibility.setActionNames(group, {text("AXShowMenu")});
    AXElement box = add(group, {{"AXRole", text("AXUnknown")}});
    AXElement button = add(box, {{"AXRole", text("AXButton")}, {"AXTitle", text("Deep")}});
    desktop.accessibility.setActionNames(button, {text("AXPress")});
    // A disabled button keeps its line but gets no index, even though it offers AXPress, so it
    // cannot be picked as a target.
    AXElement disabled =
        add(main, {{"AXRole", text("AXButton")}, {"AXTitle", text("Off")}, {"AXEnabled", flag(false)}});
    desktop.accessibility.setActionNames(disabled, {text("AXPress")});
    EXPECT_EQ(project(7).text,
              "AX scope=window offsets=UTF-16\n"
              "- AXWindow \"W\"\n"
              "  - [0] AXButton \"Deep\"\n"
              "  - AXButton disabled \"Off\"");
}

// The same rule holds at the top: the skipped root passes its own level on, and the button starts
// at the left margin.
TEST_F(AXProjectionTest, RootGroupWithoutMeaningGetsNoLine) {
    AXElement root = add(std::nullopt, {{"AXRole", text("AXGroup")}});
    desktop.accessibility.setActionNames(root, {text("AXShowMenu")});
    AXElement child = add(root, {{"AXRole", text("AXButton")}, {"AXTitle", text("Top")}});
    desktop.accessibility.setActionNames(child, {text("AXPress")});
    EXPECT_EQ(project(std::nullopt).text, "AX scope=application offsets=UTF-16\n- [0] AXButton \"Top\"");
}

TEST_F(AXProjectionTest, MenusAreOmittedOnceUnlessAsked) {
    window("W", 7);
    AXElement bar = add(std::nullopt, {{"AXRole", text("AXMenuBar")}});
    for (const char* title : {"File", "Edit"}) {
        AXElement item = add(bar, {{"AXRole", text("AXMenuBarItem")}, {"AXTitle", text(title)}});
        desktop.accessibility.setActionNames(item, {text("AXPress")});
        AXElement menu = add(item, {{"AXRole", text("AXMenu")}});
        AXElement entry =
            add(menu, {{"AXRole", text("AXMenuItem")}, {"AXTitle", text(std::string(title) + " item")}});
        desktop.accessibility.setActionNames(entry, {text("AXPress")});
    }
    AXProjection closed = project(7, 100, 10, false);
    // The bar has no line of its own, so its items stand level with the window. Two menus are left
    // out, but the notice is given once.
    EXPECT_EQ(closed.text,
              "AX scope=window offsets=UTF-16\n"
              "- AXWindow \"W\"\n"
              "- [0] AXMenuBarItem \"File\"\n"
              "- [1] AXMenuBarItem \"Edit\"\n"
              "Menu contents omitted; request includeMenus=true to expand.");
    AXProjection open = project(7, 100, 10, true);
    // Indices follow the depth-first walk, so once menus are included the File entry takes index
    // 1, which belonged to Edit in the closed form. An index is valid only for the projection it
    // came from.
    EXPECT_NE(open.text.find("  - [1] AXMenuItem \"File item\""), std::string::npos);
    EXPECT_EQ(open.text.find("Menu contents omitted"), std::string::npos);
    // The closed text has only three element lines, yet a limit of 3 truncates it, because the
    // walk also meets elements that get no line, such as the bar. When both notices apply, the one
    // about menus comes first.
    AXProjection truncated = project(7, 3, 10, false);
    EXPECT_TRUE(
        truncated.text.ends_with("Menu contents omitted; request includeMenus=true to expand.\n"
                                 "Accessibility tree truncated (maxElements=3). Select a narrower window or "
                                 "increase these provider limits before reading again."));
}

TEST_F(AXProjectionTest, WindowScopeRootsAndDialogs) {
    window("Main", 7);
    // Window 9 is known to the window server and to accessibility alike, so it is absent from the
    // text below only because window 7 was requested.
    desktop.windowServer.addWindow(FakeWindowServer::window(9, kPid, "Other", 0, 0, 10, 10));
    window("Other", 9);
    AXElement bar = add(std::nullopt, {{"AXRole", text("AXMenuBar")}});
    add(bar, {{"AXRole", text("AXMenuBarItem")}, {"AXTitle", text("File")}});
    AXElement sheet = add(std::nullopt, {{"AXRole", text("AXSheet")}, {"AXTitle", text("Loose")}});
    (void)sheet;

    // The menu bar and a sheet that belongs to no window are shown beside the requested window,
    // since either may matter to it. The menu notice appears although File has no menu below it
    // here.
    EXPECT_EQ(
        project(7).text,
        "AX scope=window offsets=UTF-16\n- AXWindow \"Main\"\n- AXMenuBarItem \"File\"\n- AXSheet \"Loose\"\n"
        "Menu contents omitted; request includeMenus=true to expand.");

    desktop.windowServer.addWindow(FakeWindowServer::window(11, kPid, "Open", 0, 0, 10, 10));
    AXElement panel = window("Open", 11);
    // This identifier is what marks the window as a file panel; the bar and the loose sheet still
    // exist and are left out because of it.
    desktop.accessibility.setAttribute(panel, "AXIdentifier", text("open-panel"));
    EXPECT_EQ(project(11).text, "AX scope=window offsets=UTF-16\n- AXWindow \"Open\"")
        << "a file panel leaves out the menu bar and loose sheets";
}

TEST_F(AXProjectionTest, AWindowWithoutElementsIsEmptyAndAForeignOneFails) {
    window("Main", 7);
    desktop.windowServer.addWindow(FakeWindowServer::window(12, kPid, "Bare", 0, 0, 10, 10));
    // The window server knows window 12, but no accessibility element carries that number. The
    // result is empty, without even the header, and not a failure.
    AXProjection empty = project(12);
    EXPECT_EQ(empty.text, "");
    EXPECT_TRUE(empty.elements.empty());
    desktop.processes.addProcess(200, "Other", "/usr/bin/other");
    // Window 13 exists but belongs to process 200, while project asks on behalf of kPid, so it is
    // refused instead of returning another application's content.
    desktop.windowServer.addWindow(FakeWindowServer::window(13, 200, "Foreign", 0, 0, 10, 10));
    EXPECT_EQ(failureOf([&] { project(13); }).code(), "WINDOW_UNAVAILABLE");
}

TEST_F(AXProjectionTest, SheetsAttachedToWindowsBecomeRoots) {
    AXElement main = window("Main", 7);
    AXElement sheet = add(main, {{"AXRole", text("AXSheet")}, {"AXTitle", text("Save changes?")}});
    // The sheet carries the window's own number, so it matches the request by itself as well as
    // being a child of the window. The text must still hold it once, indented below the window
    // with its button one level deeper.
    desktop.accessibility.setWindowNumber(sheet, 7);
    AXElement ok = add(sheet, {{"AXRole", text("AXButton")}, {"AXTitle", text("OK")}});
    desktop.accessibility.setActionNames(ok, {text("AXPress")});
    // The sheet is a root of its own (it matches) and is not repeated under the window.
    EXPECT_EQ(project(7).text,
              "AX scope=window offsets=UTF-16\n- AXWindow \"Main\"\n  - AXSheet \"Save changes?\"\n    - [0] "
              "AXButton \"OK\"");
}

TEST_F(AXProjectionTest, InvalidSelectionDropsRangeAndText) {
    AXElement main = window("W", 7);
    // The value is three UTF-16 units long, one for the letter and two for the emoji. The range
    // starts at 1 with length 3 and would end at 4, beyond the text, so the range and the selected
    // text are both dropped. A length of 2 ends exactly at 3 and is valid.
    AXElement field = add(main, {{"AXRole", text("AXTextField")},
                                 {"AXValue", text("h😀")},
                                 {"AXSelectedTextRange", AXAttributeValue{AXRange{1, 3}}},
                                 {"AXSelectedText", text("x")}});
    // Being writable gives the field an index, and the plain window has none, so the field is
    // nodes[0].
    desktop.accessibility.setSettable(field, "AXValue", true);
    AXProjection projection = project(7);
    EXPECT_NE(projection.text.find("selection=unavailable"), std::string::npos);
    EXPECT_EQ(projection.nodes[0]["selectedRange"], JSONValue());
    EXPECT_EQ(projection.nodes[0]["selectedText"], JSONValue());
    desktop.accessibility.setAttribute(field, "AXSelectedTextRange", AXAttributeValue{AXRange{1, 2}});
    EXPECT_NE(project(7).text.find("selection=[1,2]"), std::string::npos) << "the emoji is two UTF-16 units";
}

TEST_F(AXProjectionTest, VanishedElementAndCancellationFailTheWholeProjection) {
    AXElement main = workedExample();
    // The hook breaks the window at the moment its attributes are read, after it has already been
    // found. The error has to surface from project as a whole, as a partial tree would look
    // complete.
    desktop.accessibility.setAccessibilityHook([&](std::string_view call, const AXElement& element) {
        if (call == "copyMultipleAttributeValues" && element == main) {
            desktop.accessibility.setElementError(main, axerror::kInvalidElement);
        }
    });
    NativeFailure gone = failureOf([&] { project(7); });
    EXPECT_EQ(gone.accessibilityError(), -25202);
    // The hook and the error from the first case are removed, so that the second projection can
    // fail only through the cancelled latch.
    desktop.accessibility.setAccessibilityHook(nullptr);
    desktop.accessibility.setElementError(main, axerror::kSuccess);
    desktop.accessibility.setAccessibilityHook([&](std::string_view call, const AXElement&) {
        if (call == "copyActionNames") {
            latch->cancel();
        }
    });
    EXPECT_EQ(failureOf([&] { project(7); }), NativeFailure::helperCancelled());
    // Both projections ended with an exception, and the prefetch scope must have been released on
    // that path too.
    EXPECT_EQ(desktop.accessibility.livePrefetchScopes(), 0u);
}

TEST_F(AXProjectionTest, OnlyIndexedElementsReadTheirFrames) {
    AXElement main = window("W", 7);
    AXElement button = add(main, {{"AXRole", text("AXButton")},
                                  {"AXTitle", text("B")},
                                  {"AXPosition", AXAttributeValue{AXPoint{110, 120}}},
                                  {"AXSize", AXAttributeValue{AXSize{60, 24.5}}}});
    desktop.accessibility.setActionNames(button, {text("AXPress")});
    // The identifier gives the group a line but no index, which makes it the counterpart of the
    // group without meaning that gets no line at all.
    AXElement group = add(main, {{"AXRole", text("AXGroup")}, {"AXIdentifier", text("box")}});
    AXElement label = add(group, {{"AXRole", text("AXStaticText")}, {"AXValue", text("Inner")}});
    // The label's and the group's frames would fail the snapshot if they were read.
    for (const AXElement& unindexed : {group, label}) {
        desktop.accessibility.setAttributeError(unindexed, "AXPosition", axerror::kInvalidElement);
        desktop.accessibility.setAttributeError(unindexed, "AXSize", axerror::kInvalidElement);
    }
    const std::string expected =
        "AX scope=window offsets=UTF-16 bounds=global-points\n"
        "- AXWindow subrole=AXStandardWindow \"W\"\n"
        "  - [0] AXButton \"B\" actions=[\"AXPress\"] bounds=[110.0,120.0,60.0,24.5]\n"
        "  - AXGroup id=\"box\"\n"
        "    - AXStaticText selectionWritable=false = \"Inner\"";
    EXPECT_EQ(project(7, 100, 10, false, true).text, expected) << "by batch";
    // Refusing the batch read on each element forces the attribute-by-attribute path. It must give
    // the same text and must also leave the frames of the group and the label unread, or their
    // errors would fail the projection.
    for (const AXElement& element : {main, button, group, label}) {
        desktop.accessibility.setBatchError(element, axerror::kNotImplemented);
    }
    EXPECT_EQ(project(7, 100, 10, false, true).text, expected) << "one attribute at a time";
}

TEST_F(AXProjectionTest, ACycleIsWalkedOnce) {
    AXElement main = window("W", 7);
    AXElement child = add(main, {{"AXRole", text("AXButton")}, {"AXTitle", text("B")}});
    desktop.accessibility.setActionNames(child, {text("AXPress")});
    // The button lists its own window as a child. Without a record of visited elements the walk
    // would print the two in turn until it reached the depth limit of 10.
    desktop.accessibility.setAttribute(child, "AXChildren",
                                       AXAttributeValue{AXAttributeValue::Array{AXAttributeValue{main}}});
    EXPECT_EQ(project(7).text, "AX scope=window offsets=UTF-16\n- AXWindow \"W\"\n  - [0] AXButton \"B\"");
}

}  // namespace
}  // namespace vek::testing
