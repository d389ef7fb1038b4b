// A GTK 4 application (gtk4-demo) started as a user starts it, driven through build/vek-native: its tree
// is there without any switch, its window-relative frames are placed on the screen (checked against
// xwininfo and by clicking at them), typed text and keys arrive, and it has no Edit menu, so paste must
// fail with the clear failure instead of pretending.
#include <gtest/gtest.h>

#include "e2e/real_application.h"
#include "e2e/x11_oracle.h"

namespace vek::e2e {
namespace {

using Json = RealApplication::Json;

std::optional<Json> searchField(const Json& state) {
    return RealApplication::element(state, "AXTextField");
}

class Gtk4DemoTest : public RealApplicationTest {
protected:
    Gtk4DemoTest() : RealApplicationTest({"gtk4-demo"}) {}
};

const Json kLimits = {{"maxElements", 300}, {"maxDepth", 40}};

TEST_F(Gtk4DemoTest, TreeWithoutSwitchesAndAScreenshot) {
    // GTK 4 joins the accessibility bus a second or two after its window shows: a snapshot taken before
    // then is empty, and must say why instead of passing for an empty application.
    Json first = app.state(kLimits);
    if (first["elements"].empty()) {
        EXPECT_TRUE(first.contains("hint")) << first;
    }
    Json state = app.stateUntil(
        [](const Json& s) { return RealApplication::element(s, "AXList", "Demo list").has_value(); },
        kLimits);
    ASSERT_TRUE(RealApplication::element(state, "AXList", "Demo list")) << state["tree"];
    EXPECT_TRUE(searchField(state)) << state["tree"];
    std::uint32_t window = state["windows"][0]["windowId"];

    app.screenshot(window);
}

// GTK 4 reports element frames relative to its window's content; the helper places them on the screen,
// so a coordinate click at an element's centre lands on it. Typed text goes to the demo's search bar, which
// filters the list (GTK 4.8's search entry answers no text over AT-SPI, so the filter is what shows the
// keys arrived). The demo has no Edit menu: paste fails at once with the clear failure.
TEST_F(Gtk4DemoTest, FramesOnTheScreenCoordinateClickKeysAndPaste) {
    Json state = app.stateWithSettled([](const Json& s) -> std::optional<Json> {
        auto row = RealApplication::element(s, "AXGroup", "Clipboard");
        return row && (*row)["bounds"].is_array() && (*row)["bounds"][3] > 0 ? row : std::nullopt;
    });
    auto window = RealApplication::element(state, "AXWindow");
    ASSERT_TRUE(window) << state["tree"];
    const Json& listed = state["windows"][0];
    std::uint32_t windowId = listed["windowId"];
    auto facts = xWindowFacts(windowId);
    ASSERT_TRUE(facts);
    const Json frame =
        Json::array({facts->outerX(), facts->outerY(), facts->outerWidth(), facts->outerHeight()});
    EXPECT_EQ((*window)["bounds"], frame);
    EXPECT_EQ(Json::array({listed["bounds"]["x"], listed["bounds"]["y"], listed["bounds"]["width"],
                           listed["bounds"]["height"]}),
              frame);
    // The list lies inside the window, below the header bar, not at the screen's corner.
    auto list = RealApplication::element(state, "AXList", "Demo list");
    ASSERT_TRUE(list) << state["tree"];
    const Json& box = (*list)["bounds"];
    EXPECT_GT(box[0].get<double>(), facts->clientX) << box;
    EXPECT_GT(box[1].get<double>(), facts->clientY + 20) << box;
    EXPECT_LE(box[0].get<double>() + box[2].get<double>(), facts->clientX + facts->clientWidth) << box;
    EXPECT_LE(box[1].get<double>() + box[3].get<double>(), facts->clientY + facts->clientHeight) << box;

    auto row = RealApplication::element(state, "AXGroup", "Clipboard");
    ASSERT_TRUE(row) << state["tree"];
    std::uint32_t rowWindow = 0;
    auto point = RealApplication::centreInWindow(state, *row, &rowWindow);
    ASSERT_TRUE(point) << (*row)["bounds"] << state["windows"];
    EXPECT_EQ(rowWindow, windowId);
    app.result("click", {{"windowId", rowWindow}, {"x", point->first}, {"y", point->second}});
    // The demo chosen is named in the window's title.
    Json chosen = app.stateUntil([](const Json& s) {
        auto title = RealApplication::element(s, "AXWindow");
        return title && (*title)["title"] == "Clipboard";
    });
    EXPECT_EQ((*RealApplication::element(chosen, "AXWindow"))["title"], "Clipboard");

    auto shows = [](const Json& s, const std::string& title) {
        return RealApplication::element(s, "AXGroup", title).has_value();
    };
    app.result("typeText", {{"text", "Drag-and"}});
    Json filtered =
        app.stateUntil([&](const Json& s) { return shows(s, "Drag-and-Drop") && !shows(s, "Clipboard"); });
    EXPECT_FALSE(shows(filtered, "Clipboard")) << filtered["tree"];
    app.result("pressKey", {{"key", "a"}, {"modifiers", {"control"}}});
    app.result("pressKey", {{"key", "Delete"}});
    Json cleared = app.stateUntil([&](const Json& s) { return shows(s, "Clipboard"); });
    EXPECT_TRUE(shows(cleared, "Clipboard")) << cleared["tree"];

    Json pasted = app.request("paste", RealApplication::pasteParams("Entry"));
    ASSERT_TRUE(pasted.contains("error")) << pasted;
    EXPECT_EQ(pasted["error"]["code"], "UNSUPPORTED") << pasted;
    EXPECT_TRUE(shows(app.state(), "Clipboard"));

    app.screenshot(windowId);
}

TEST_F(Gtk4DemoTest, ClickByElementSelectsADemo) {
    Json state = app.stateUntil(
        [](const Json& s) { return RealApplication::element(s, "AXGroup", "Clipboard").has_value(); });
    auto row = RealApplication::element(state, "AXGroup", "Clipboard");
    ASSERT_TRUE(row) << state["tree"];
    app.result("click", {{"snapshotId", state["snapshotId"]}, {"elementIndex", (*row)["index"]}});
    // The demo shown is named in the window's title.
    Json after = app.stateUntil([](const Json& s) {
        auto window = RealApplication::element(s, "AXWindow");
        return window && (*window)["title"] == "Clipboard";
    });
    auto window = RealApplication::element(after, "AXWindow");
    ASSERT_TRUE(window);
    EXPECT_EQ((*window)["title"], "Clipboard") << after["tree"].get<std::string>().substr(0, 600);
}

}  // namespace
}  // namespace vek::e2e
