// A Qt 5 application (FeatherPad) started as a user starts it, driven through build/vek-native: its tree
// is there without any switch on its command line, and every operation's effect is read back through
// the tree (the editor's text and selection, the tab bar) or the image's size.
#include <gtest/gtest.h>

#include "e2e/real_application.h"
#include "e2e/wait_for.h"
#include "e2e/xclip.h"

namespace vek::e2e {
namespace {

using Json = RealApplication::Json;

// The editor: the first text area of the main window (the hidden search and replace fields come later).
std::optional<Json> editor(const Json& state) {
    return RealApplication::element(state, "AXTextArea");
}

class FeatherPadTest : public RealApplicationTest {
protected:
    FeatherPadTest() : RealApplicationTest({"featherpad", "--standalone"}) {}

    Json editorIs(const std::string& text) { return app.stateWithValue(editor, text); }
};

TEST_F(FeatherPadTest, TreeWithoutSwitchesAndTheEditorsOperations) {
    Json state = app.stateUntil([](const Json& s) { return editor(s).has_value(); });
    const std::string tree = state["tree"];
    EXPECT_NE(tree.find("AXMenuBarItem \"Edit\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("AXButton \"New\""), std::string::npos) << tree;
    // Widgets Qt keeps but does not show: the jump bar, the replacement dock, the editor's scroll bars.
    for (const char* hidden : {"Go to line", "Replacement", "AXScrollBar"}) {
        EXPECT_EQ(tree.find(hidden), std::string::npos) << hidden << " in\n" << tree;
    }
    auto text = editor(state);
    ASSERT_TRUE(text) << tree;
    EXPECT_EQ((*text)["valueWritable"], true);

    // Focus by element, then type, then select all and delete with keys.
    app.result("click", {{"snapshotId", state["snapshotId"]}, {"elementIndex", (*text)["index"]}});
    const std::string typed = "Grüße from vek, 1 + 1 = 2";
    app.result("typeText", {{"text", typed}});
    editorIs(typed);
    app.result("pressKey", {{"key", "a"}, {"modifiers", {"control"}}});
    Json selected = app.stateUntil([&](const Json& s) {
        auto e = editor(s);
        return e && (*e)["selectedText"] == typed;
    });
    EXPECT_EQ((*editor(selected))["selectedText"], typed);
    app.result("pressKey", {{"key", "Delete"}});
    editorIs("");

    // The tree writes the text itself, and selects part of it.
    state = app.state();
    app.result("setValue", {{"snapshotId", state["snapshotId"]},
                            {"elementIndex", (*editor(state))["index"]},
                            {"value", "set through the tree"}});
    state = editorIs("set through the tree");
    app.result("selectText", {{"snapshotId", state["snapshotId"]},
                              {"elementIndex", (*editor(state))["index"]},
                              {"text", "through"}});
    Json part = app.stateUntil([](const Json& s) {
        auto e = editor(s);
        return e && (*e)["selectedText"] == "through";
    });
    EXPECT_EQ((*editor(part))["selectedRange"], Json::array({4, 7}));
}

// Paste goes through Qt's own Edit > Paste, whose Press action has the key binding "Ctrl+V" (Qt gives it only
// through GetKeyBinding, not in GetActions); "Paste Date and Time" (Ctrl+Shift+V) must not count as a second
// Paste. The user's clipboard reads back afterwards.
TEST_F(FeatherPadTest, PasteThroughTheEditMenu) {
    auto user = xclipOwns("the user's own text");
    ASSERT_TRUE(waitFor([] { return xclipRead("UTF8_STRING") == "the user's own text"; },
                        RealApplication::kSettle, Milliseconds(20)));
    Json state = app.stateUntil([](const Json& s) { return editor(s).has_value(); });
    app.result("click", {{"snapshotId", state["snapshotId"]}, {"elementIndex", (*editor(state))["index"]}});
    app.result("paste", RealApplication::pasteParams("pasted through the clipboard"));
    editorIs("pasted through the clipboard");
    EXPECT_EQ(xclipRead("UTF8_STRING"), "the user's own text");
}

// A pointer click on the toolbar's New button. Qt read the press, the release and the pointer's move
// back in one go about one run in two and then opened no tab: the pointer goes back only once the
// application has read the click.
TEST_F(FeatherPadTest, ClickByCoordinatesOpensATabAndTheWindowIsCaptured) {
    // Qt lays the window out again after it first shows it.
    Json state =
        app.stateWithSettled([](const Json& s) { return RealApplication::element(s, "AXButton", "New"); });
    auto button = RealApplication::element(state, "AXButton", "New");
    ASSERT_TRUE(button) << state["tree"];
    std::uint32_t window = 0;
    auto point = RealApplication::centreInWindow(state, *button, &window);
    ASSERT_TRUE(point);
    auto tabs = [](const Json& s) {
        int count = 0;
        for (const Json& element : s["elements"]) {
            count += element["role"] == "AXRadioButton" && element["title"] == "Untitled";
        }
        return count;
    };
    EXPECT_EQ(tabs(state), 1);
    app.result("click", {{"windowId", window}, {"x", point->first}, {"y", point->second}});
    Json after = app.stateUntil([&](const Json& s) { return tabs(s) == 2; });
    EXPECT_EQ(tabs(after), 2) << after["tree"];

    Json shot = app.screenshot(window);
    EXPECT_GT(shot["bounds"]["width"].get<std::uint32_t>(), 100u);
}

}  // namespace
}  // namespace vek::e2e
