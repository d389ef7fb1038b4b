// LibreOffice Calc (its GTK 3 front end, libreoffice-gtk3) on a new sheet, launched as an agent launches
// it (getApp, then launchApp of an entry that runs the `libreoffice` wrapper script with a fresh profile in
// a temporary directory), driven through build/vek-native; every effect is read back through the tree (the
// sheet's cells, the Name Box, the Bold toggle). One start serves every case.
// The sheet manages 2^31-1 descendant cells: the snapshot shows the cells in view and the rest of the
// window after them, within the limits.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/real_application.h"
#include "e2e/wait_for.h"
#include "temporary_directory.h"

namespace vek::e2e {
namespace {

using Json = RealApplication::Json;

// The Name Box: the text field whose value is a cell's name ("A1").
std::optional<Json> nameBox(const Json& state) {
    static const std::regex cellName("[A-Z]+[0-9]+");
    for (const Json& element : state["elements"]) {
        if (element["role"] == "AXTextField" && element["value"].is_string() &&
            std::regex_match(element["value"].get<std::string>(), cellName)) {
            return element;
        }
    }
    return std::nullopt;
}

bool hasLine(const Json& state, const std::string& line) {
    return state["tree"].get<std::string>().find(line) != std::string::npos;
}

std::size_t cellLines(const Json& state) {
    const std::string tree = state["tree"];
    std::size_t count = 0;
    for (std::size_t at = tree.find("AXCell"); at != std::string::npos; at = tree.find("AXCell", at + 1)) {
        ++count;
    }
    return count;
}

class CalcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = new TemporaryDirectory();
        const auto root = directory->path();
        // The script (package libreoffice-common) starts the program (libreoffice-core): the launch is
        // accepted because both come from one source package.
        installDesktopEntry(root / "data", "vek-test-calc", "Vek Test Calc",
                            "libreoffice --calc --norestore --nologo -env:UserInstallation=file://" +
                                (root / "profile").string());
        client = new StdioClient({"--timeout-ms", "60000"});
        app = RealApplication::launch(*client, "vek-test-calc.desktop").release();
    }
    static void TearDownTestSuite() {
        delete app;
        delete client;
        delete directory;
    }

    // The sheet once its cells, the Name Box and a laid-out toolbar are in the tree (the toolbars move
    // once after the window shows).
    static Json sheet() {
        return app->stateWithSettled([](const Json& s) -> std::optional<Json> {
            if (!hasLine(s, "AXCell") || !nameBox(s)) {
                return std::nullopt;
            }
            return RealApplication::element(s, "AXCheckBox", "Bold");
        });
    }

    // Moves the cell cursor to `cell` through the Name Box, clicked by element. LibreOffice hands the focus
    // on a moment after the click, so the keys wait until the tree shows the box focused (sent earlier, they
    // went to the sheet and the focus came afterwards). A click selects the box's text only when the focus
    // arrives after the button press has placed the caret (the order varies from run to run), so the text
    // is selected as a user would make sure of.
    static void goTo(const std::string& cell) {
        Json state = sheet();
        auto box = nameBox(state);
        ASSERT_TRUE(box) << state["tree"];
        app->result("click", {{"snapshotId", state["snapshotId"]}, {"elementIndex", (*box)["index"]}});
        auto boxFocused = [](const Json& s) {
            auto found = nameBox(s);
            return found && hasLine(s, "[" + (*found)["index"].dump() + "] AXTextField focused");
        };
        state = app->stateUntil(boxFocused);
        ASSERT_TRUE(boxFocused(state)) << state["tree"];
        app->result("pressKey", {{"key", "a"}, {"modifiers", {"control"}}});
        app->result("typeText", {{"text", cell}});
        app->result("pressKey", {{"key", "Return"}});
        const std::string focused = "AXCell focused \"" + cell + "\"";
        state = app->stateUntil([&](const Json& s) { return hasLine(s, focused); });
        ASSERT_TRUE(hasLine(state, focused)) << state["tree"];
    }

    // Types `text` into `cell` and confirms it with Return.
    static void typeInto(const std::string& cell, const std::string& text) {
        ASSERT_NO_FATAL_FAILURE(goTo(cell));
        app->result("typeText", {{"text", text}});
        app->result("pressKey", {{"key", "Return"}});
    }

    static TemporaryDirectory* directory;
    static StdioClient* client;
    static RealApplication* app;
};

TemporaryDirectory* CalcTest::directory = nullptr;
StdioClient* CalcTest::client = nullptr;
RealApplication* CalcTest::app = nullptr;

// The sheet shows the cells in view (row by row from A1), and the toolbars and Name Box after it still
// fit the limits; tight limits cut the walk and it answers all the same.
TEST_F(CalcTest, TheSheetShowsTheCellsInViewWithinTheLimits) {
    Json state = sheet();
    EXPECT_EQ(state["truncated"], false) << state["tree"];
    EXPECT_FALSE(state.contains("hint"));
    EXPECT_TRUE(hasLine(state, "\"Sheet Sheet1\"")) << state["tree"];
    for (const char* cell : {"\"A1\"", "\"B1\"", "\"A2\"", "\"C10\""}) {
        EXPECT_TRUE(hasLine(state, std::string("AXCell ") + cell) ||
                    hasLine(state, std::string("focused ") + cell))
            << cell;
    }
    // Row 1 goes no further than the window: the 16,384 columns of a row are not walked.
    EXPECT_FALSE(hasLine(state, "AXCell \"AZ1\""));
    EXPECT_LT(cellLines(state), 2001u);
    EXPECT_TRUE(hasLine(state, "AXToolbar \"Formula Tool Bar\"")) << state["tree"];
    EXPECT_EQ(RealApplication::valueText(nameBox(state)).empty(), false);

    Json cut = app->result("getState", {{"maxElements", 100}, {"maxDepth", 60}});
    EXPECT_EQ(cut["truncated"], true);
    Json shallow = app->result("getState", {{"maxElements", 1500}, {"maxDepth", 4}});
    EXPECT_EQ(shallow["truncated"], true);
    EXPECT_FALSE(hasLine(shallow, "AXCell"));
}

// Typing goes into the cell the Name Box went to; the cell's text is its value in the tree, and Return
// moves on to the cell below.
TEST_F(CalcTest, NameBoxClickTypingAndReturnFillACell) {
    ASSERT_NO_FATAL_FAILURE(typeInto("C5", "Grüße 42"));
    Json state = app->stateUntil([](const Json& s) { return hasLine(s, "AXCell \"C5\" = \"Grüße 42\""); });
    EXPECT_TRUE(hasLine(state, "AXCell \"C5\" = \"Grüße 42\"")) << state["tree"];
    EXPECT_EQ(RealApplication::valueText(nameBox(state)), "C6");
    EXPECT_TRUE(hasLine(state, "AXCell focused \"C6\"")) << state["tree"];

    ASSERT_NO_FATAL_FAILURE(typeInto("D2", "=6*7"));
    state = app->stateUntil([](const Json& s) { return hasLine(s, "AXCell \"D2\" = \"42\""); });
    EXPECT_TRUE(hasLine(state, "AXCell \"D2\" = \"42\"")) << state["tree"];
}

TEST_F(CalcTest, ACoordinateClickPressesAToolbarToggle) {
    Json state = sheet();
    auto bold = RealApplication::element(state, "AXCheckBox", "Bold");
    ASSERT_TRUE(bold) << state["tree"];
    const std::string before = RealApplication::valueText(bold);
    const std::string after = before == "1" ? "0" : "1";
    std::uint32_t window = 0;
    auto point = RealApplication::centreInWindow(state, *bold, &window);
    ASSERT_TRUE(point);
    app->result("click", {{"windowId", window}, {"x", point->first}, {"y", point->second}});
    app->stateWithValue([](const Json& s) { return RealApplication::element(s, "AXCheckBox", "Bold"); },
                        after);
    app->screenshot(window);
}

// The Name Box's text is written and selected through the tree.
TEST_F(CalcTest, TheNameBoxTakesAValueAndASelection) {
    Json state = sheet();
    ASSERT_TRUE(nameBox(state)) << state["tree"];
    app->result("setValue", {{"snapshotId", state["snapshotId"]},
                             {"elementIndex", (*nameBox(state))["index"]},
                             {"value", "B12"}});
    state = app->stateWithValue(nameBox, "B12");
    app->result(
        "selectText",
        {{"snapshotId", state["snapshotId"]}, {"elementIndex", (*nameBox(state))["index"]}, {"text", "12"}});
    state = app->stateUntil([](const Json& s) {
        auto box = nameBox(s);
        return box && (*box)["selectedText"] == "12";
    });
    EXPECT_EQ((*nameBox(state))["selectedRange"], Json::array({1, 2}));
}

// Off: LibreOffice's menu items have no actions, so no key bindings, until their menu was opened once: on a
// fresh start nothing marks Edit > Paste as the Paste command and paste answers UNSUPPORTED; after the
// earlier cases of this suite it was found and pressed, and the reply said so: dispatched true, verified
// false (Calc never asked for the text: its own Paste button was still disabled, it had not yet taken
// note of the new clipboard owner). Which of the two happens depends on what opened the menu before, so
// the case waits for a fix that finds the command either way and gives Calc time to see the clipboard.
TEST_F(CalcTest, DISABLED_PasteFillsTheCurrentCell) {
    ASSERT_NO_FATAL_FAILURE(goTo("E3"));
    app->result("paste", RealApplication::pasteParams("pasted"));
    Json state = app->stateUntil([](const Json& s) { return hasLine(s, "AXCell \"E3\" = \"pasted\""); });
    EXPECT_TRUE(hasLine(state, "AXCell \"E3\" = \"pasted\"")) << state["tree"];
}

}  // namespace
}  // namespace vek::e2e
