// A small Qt 5 window of our own (qt_widgets.py, PyQt5), driven through build/vek-native: Qt lists widgets it
// does not show (hidden outright, or on a tab page not chosen), and names the actions of spin boxes and
// sliders Increase and Decrease, with SetFocus on nearly every widget.
#include <gtest/gtest.h>

#include "e2e/e2e_paths.h"
#include "e2e/real_application.h"

namespace vek::e2e {
namespace {

using Json = RealApplication::Json;

class QtWidgetsTest : public RealApplicationTest {
protected:
    QtWidgetsTest() : RealApplicationTest({"/usr/bin/python3", sourcePath("tests/e2e/apps/qt_widgets.py")}) {}

    static std::optional<Json> spinBox(const Json& state) {
        return RealApplication::element(state, "AXIncrementor", "Copies");
    }
    static std::optional<Json> slider(const Json& state) {
        return RealApplication::element(state, "AXSlider", "Volume");
    }
    static bool shows(const Json& state, const std::string& text) {
        return state["tree"].get<std::string>().find(text) != std::string::npos;
    }
    Json ready() {
        return app.stateUntil([](const Json& s) { return spinBox(s) && slider(s); }, Json::object(),
                              RealApplication::kStartup);
    }
};

TEST_F(QtWidgetsTest, WidgetsQtDoesNotShowAreLeftOutUntilShown) {
    Json state = ready();
    EXPECT_TRUE(shows(state, "AXButton \"Apply\"")) << state["tree"];
    EXPECT_TRUE(shows(state, "AXButton \"On the first page\"")) << state["tree"];
    for (const char* hidden : {"Hidden field", "Hidden group", "Inside the hidden group",
                               "On the second page", "Scroll Left", "Scroll Right"}) {
        EXPECT_FALSE(shows(state, hidden)) << hidden << " in\n" << state["tree"];
    }
    // Among the 80 children of one panel (a list long enough to be asked for states first), every ninth is
    // hidden.
    for (int i = 0; i < 80; ++i) {
        const std::string name = "\"Tool " + std::to_string(i) + "\"";
        EXPECT_EQ(shows(state, name), i % 9 != 8) << name << " in\n" << state["tree"];
    }

    // Choosing the second tab shows its page and hides the first one.
    auto tab = RealApplication::element(state, "AXRadioButton", "Second");
    ASSERT_TRUE(tab) << state["tree"];
    app.result("click", {{"snapshotId", state["snapshotId"]}, {"elementIndex", (*tab)["index"]}});
    Json after = app.stateUntil([](const Json& s) { return shows(s, "On the second page"); });
    EXPECT_TRUE(shows(after, "AXButton \"On the second page\"")) << after["tree"];
    EXPECT_FALSE(shows(after, "On the first page")) << after["tree"];
}

// Within limits far below the panel's 80 children, its children are taken one index at a time instead of
// as a whole list, and the hidden ones are still left out: the tools shown are the first visible ones, in
// order, past at least one hidden one.
TEST_F(QtWidgetsTest, ALongListUnderTightLimitsStillLeavesItsHiddenChildrenOut) {
    ready();
    struct Case {
        int limit;
        bool reachesAHiddenTool;  // 14 ends before the panel's tools, 30 runs past Tool 8
    };
    for (const Case& c : {Case{14, false}, Case{30, true}}) {
        Json state = app.state({{"maxElements", c.limit}});
        std::vector<int> tools;
        for (int i = 0; i < 80; ++i) {
            if (shows(state, "\"Tool " + std::to_string(i) + "\"")) {
                tools.push_back(i);
            }
        }
        std::vector<int> visible;
        for (int i = 0; visible.size() < tools.size(); ++i) {
            if (i % 9 != 8) {
                visible.push_back(i);
            }
        }
        EXPECT_EQ(tools, visible) << state["tree"];
        EXPECT_TRUE(state["truncated"].get<bool>()) << state["tree"];
        if (c.reachesAHiddenTool) {
            ASSERT_FALSE(tools.empty()) << state["tree"];
            EXPECT_GT(tools.back(), 8) << "the walk must pass a hidden tool for the case to mean anything";
        }
    }
}

TEST_F(QtWidgetsTest, IncreaseAndDecreaseAreIncrementAndDecrement) {
    Json state = ready();
    for (const auto& element : {*spinBox(state), *slider(state)}) {
        EXPECT_EQ(element["actions"], Json::array({"AXIncrement", "AXDecrement"})) << element.dump();
    }
    ASSERT_EQ(RealApplication::valueText(spinBox(state)), "5");
    ASSERT_EQ(RealApplication::valueText(slider(state)), "10");

    // Qt steps by a page (10 here) where other toolkits step by one: only the direction is checked.
    auto number = [](const std::optional<Json>& element) {
        return std::stod(RealApplication::valueText(element));
    };
    app.result("performSecondaryAction", {{"snapshotId", state["snapshotId"]},
                                          {"elementIndex", (*spinBox(state))["index"]},
                                          {"action", "increment"}});
    state = app.stateUntil([&](const Json& s) { return spinBox(s) && number(spinBox(s)) > 5; });
    EXPECT_GT(number(spinBox(state)), 5) << state["tree"];
    app.result("performSecondaryAction", {{"snapshotId", state["snapshotId"]},
                                          {"elementIndex", (*slider(state))["index"]},
                                          {"action", "AXDecrement"}});
    state = app.stateUntil([&](const Json& s) { return slider(s) && number(slider(s)) < 10; });
    EXPECT_LT(number(slider(state)), 10) << state["tree"];

    // SetFocus is not listed, so it cannot be asked for either.
    Json refused = app.request("performSecondaryAction", {{"snapshotId", state["snapshotId"]},
                                                          {"elementIndex", (*spinBox(state))["index"]},
                                                          {"action", "SetFocus"}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], "NATIVE_ERROR");
}

}  // namespace
}  // namespace vek::e2e
