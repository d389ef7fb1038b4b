// Accessibility snapshots through the product, as a controlling program reads them: build/vek-native over
// JSON Lines selects the fixture application (and a stock one) and reads getState on the real
// accessibility bus; bounds are checked against xwininfo, the password field's secret must never appear.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "e2e/child_process.h"
#include "e2e/e2e_paths.h"
#include "e2e/fixture_app.h"
#include "e2e/stdio_client.h"
#include "e2e/wait_for.h"
#include "e2e/x11_oracle.h"

namespace vek::e2e {
namespace {

using Json = nlohmann::json;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

bool hasLine(const std::string& tree, const std::string& part) {
    return tree.find(part) != std::string::npos;
}

class GetStateTest : public ::testing::Test {
protected:
    Json result(const std::optional<Json>& reply) {
        EXPECT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
        return reply && reply->contains("result") ? (*reply)["result"] : Json();
    }
    std::string select(std::int64_t pid) {
        return result(client.request("getApp", {{"selector", std::to_string(pid)}}))["appHandle"];
    }
    // The handle of the application `pid` once it shows a window: getApp can find a process before the
    // window manager has mapped anything of it.
    std::optional<std::string> handleOnceItShowsAWindow(std::int64_t pid) {
        std::optional<std::string> handle;
        bool shown = waitFor(
            [&] {
                auto reply = client.request("getApp", {{"selector", std::to_string(pid)}});
                if (!reply || !reply->contains("result")) {
                    return false;
                }
                handle = (*reply)["result"]["appHandle"];
                auto windows = client.request("listWindows", {{"appHandle", *handle}});
                return windows && windows->contains("result") && !(*windows)["result"].empty();
            },
            Milliseconds(30000));
        return shown ? handle : std::nullopt;
    }
    Json state(const std::string& handle, Json extra) {
        Json params = {{"appHandle", handle}, {"maxElements", 2000}, {"maxDepth", 60}};
        if (extra.is_object()) {
            params.update(extra);
        }
        return result(client.request("getState", params, Milliseconds(60000)));
    }

    StdioClient client;
};

TEST_F(GetStateTest, WindowSnapshotOfTheFixture) {
    FixtureApp app;
    std::string handle = select(app.pid());
    Json snapshot = state(handle, {{"windowId", app.mainWindow()}, {"details", true}});
    const std::string tree = snapshot["tree"];
    std::vector<std::string> text = lines(tree);
    ASSERT_GE(text.size(), 5u) << tree;
    EXPECT_EQ(text[0], "AX scope=window offsets=UTF-16 bounds=global-points");
    EXPECT_EQ(snapshot["windowId"], app.mainWindow());
    EXPECT_EQ(snapshot["pid"], app.pid());
    EXPECT_EQ(snapshot["truncated"], false);
    EXPECT_EQ(snapshot["windows"].size(), 2u);
    EXPECT_TRUE(hasLine(tree, "- [0] AXWindow subrole=AXStandardWindow")) << tree;
    EXPECT_TRUE(hasLine(tree, "AXButton \"Press Me\" id=\"press-button\" actions=[\"AXPress\"]")) << tree;
    EXPECT_TRUE(hasLine(tree, "AXCheckBox valueWritable=false \"Enable Feature\" = \"0\"")) << tree;
    EXPECT_TRUE(hasLine(tree, "AXTextField subrole=AXSecureTextField")) << tree;
    EXPECT_FALSE(hasLine(tree, "Second")) << "window scope shows only its window";

    // Indices are consecutive from 0 and name the element objects in order.
    const Json& elements = snapshot["elements"];
    ASSERT_FALSE(elements.empty());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        EXPECT_EQ(elements[i]["index"], i);
        EXPECT_EQ(elements[i].size(), 14u);
        EXPECT_TRUE(hasLine(tree, "[" + std::to_string(i) + "] ")) << i;
    }
    // The window element's frame is the window server's outer frame, as xwininfo sees it.
    auto facts = xWindowFacts(app.mainWindow());
    ASSERT_TRUE(facts);
    EXPECT_EQ(elements[0]["role"], "AXWindow");
    EXPECT_EQ(elements[0]["bounds"],
              Json::array({facts->outerX(), facts->outerY(), facts->outerWidth(), facts->outerHeight()}));
    // A button's frame lies inside its window's client area.
    for (const Json& element : elements) {
        if (element["role"] == "AXButton" && element["title"] == "Press Me") {
            EXPECT_GE(element["bounds"][0].get<double>(), facts->clientX);
            EXPECT_GE(element["bounds"][1].get<double>(), facts->clientY);
        }
        if (element["identifier"] == "secret-entry") {
            EXPECT_TRUE(element["value"].is_null());
            EXPECT_TRUE(element["selectedText"].is_null());
        }
    }
    EXPECT_EQ(snapshot.dump().find("hunter2"), std::string::npos)
        << "the password never leaves the application";
    EXPECT_NE(snapshot["focusedWindowId"], nullptr);
}

TEST_F(GetStateTest, ScopesLimitsAndMenus) {
    FixtureApp app;
    std::string handle = select(app.pid());

    Json whole = state(handle, {});
    const std::string tree = whole["tree"];
    EXPECT_TRUE(tree.starts_with("AX scope=application offsets=UTF-16\n")) << tree;
    EXPECT_TRUE(whole["windowId"].is_null());
    EXPECT_TRUE(hasLine(tree, "\"The second window\"")) << tree;
    EXPECT_TRUE(hasLine(tree, "Menu contents omitted; request includeMenus=true to expand.")) << tree;
    EXPECT_FALSE(hasLine(tree, "\"Paste\""));
    EXPECT_TRUE(hasLine(tree, "AXMenuBarItem \"Edit\"")) << tree;

    Json menus = state(handle, {{"includeMenus", true}, {"windowId", app.mainWindow()}});
    EXPECT_TRUE(hasLine(menus["tree"], "AXMenuItem \"Paste\"")) << menus["tree"];
    EXPECT_FALSE(hasLine(menus["tree"], "Menu contents omitted"));

    Json one = state(handle, {{"maxElements", 1}});
    EXPECT_EQ(one["truncated"], true);
    EXPECT_LE(one["elements"].size(), 1u);
    EXPECT_TRUE(lines(one["tree"]).back().starts_with("Accessibility tree truncated (maxElements=1). "))
        << one["tree"];

    Json shallow = state(handle, {{"maxDepth", 1}});
    EXPECT_EQ(shallow["truncated"], true);
    EXPECT_TRUE(hasLine(shallow["tree"], "(maxDepth=1)")) << shallow["tree"];

    // A new snapshot of a scope has a new id.
    Json again = state(handle, {});
    EXPECT_NE(again["snapshotId"], whole["snapshotId"]);

    Json bad = *client.request("getState", {{"appHandle", handle}, {"maxElements", 10001}, {"maxDepth", 5}});
    EXPECT_EQ(bad["error"]["code"], "INVALID_ARGUMENT");
    EXPECT_EQ(bad["error"]["message"], "maxElements must be an integer in 1...10000");
}

// The index of the element with this identifier in a snapshot.
std::optional<std::int64_t> indexOf(const Json& snapshot, const std::string& identifier) {
    for (const Json& element : snapshot["elements"]) {
        if (element["identifier"] == identifier) {
            return element["index"].get<std::int64_t>();
        }
    }
    return std::nullopt;
}

TEST_F(GetStateTest, SnapshotsExpire) {
    FixtureApp app;
    ASSERT_TRUE(app.secondWindow());
    std::string handle = select(app.pid());
    auto press = [&](const Json& snapshot, std::int64_t index) {
        return *client.request("performSecondaryAction", {{"appHandle", handle},
                                                          {"snapshotId", snapshot["snapshotId"]},
                                                          {"elementIndex", index},
                                                          {"action", "press"}});
    };
    const Json expired = {{"code", "STALE_SNAPSHOT"}, {"message", "Snapshot expired; read fresh getAXState"}};

    // A second getState of the same scope expires the first: its indexes no longer act.
    Json first = state(handle, {});
    Json second = state(handle, {});
    std::optional<std::int64_t> button = indexOf(second, "press-button");
    ASSERT_TRUE(button) << second["tree"];
    ASSERT_EQ(indexOf(first, "press-button"), button);
    EXPECT_EQ(press(first, *button)["error"], expired);

    // A window snapshot lives until listWindows no longer sees its window; the application's stays.
    Json window = state(handle, {{"windowId", *app.secondWindow()}});
    ASSERT_FALSE(window["elements"].empty()) << window["tree"];
    app.command("close second");
    ASSERT_TRUE(waitFor(
        [&] {
            auto windows = client.request("listWindows", {{"appHandle", handle}});
            return windows && windows->contains("result") && (*windows)["result"].size() == 1;
        },
        Milliseconds(20000)));
    EXPECT_EQ(press(window, 0)["error"], expired);
    Json pressed = press(second, *button);
    EXPECT_TRUE(pressed.contains("result")) << pressed.dump();
}

TEST_F(GetStateTest, AStockApplication) {
    ChildOptions options;
    options.arguments = {"gtk3-widget-factory"};
    options.captureStdout = false;
    ChildProcess factory(options);
    std::optional<std::string> handle = handleOnceItShowsAWindow(factory.pid());
    ASSERT_TRUE(handle);
    // The window can be up before the application has put its widgets on the accessibility bus.
    Json snapshot;
    std::string tree;
    ASSERT_TRUE(waitFor(
        [&] {
            auto reply = client.request(
                "getState",
                {{"appHandle", *handle}, {"maxElements", 2000}, {"maxDepth", 60}, {"details", true}},
                Milliseconds(60000));
            if (!reply || !reply->contains("result")) {
                return false;
            }
            snapshot = (*reply)["result"];
            tree = snapshot.value("tree", "");
            return hasLine(tree, "AXRadioButton valueWritable=false \"Page 1\"") &&
                   snapshot["elements"].size() > 20u;
        },
        Milliseconds(30000)))
        << tree;
    Json window = snapshot["windows"][0];
    EXPECT_EQ(snapshot["elements"][0]["bounds"],
              Json::array({window["bounds"]["x"], window["bounds"]["y"], window["bounds"]["width"],
                           window["bounds"]["height"]}));
    EXPECT_FALSE(snapshot.contains("hint")) << snapshot["hint"];
}

// An X client that never joins the accessibility bus shows a window and nothing else: the snapshot says
// so instead of passing for an application with an empty window.
TEST_F(GetStateTest, AnApplicationWithoutATreeGetsTheHint) {
    ChildOptions options;
    options.arguments = {buildPath("tests/e2e/launch-probe-app"), "/nonexistent/marker"};
    options.captureStdout = false;
    ChildProcess probe(options);
    std::optional<std::string> handle = handleOnceItShowsAWindow(probe.pid());
    ASSERT_TRUE(handle);
    Json snapshot = state(*handle, Json::object());
    EXPECT_TRUE(snapshot["elements"].empty()) << snapshot["tree"];
    ASSERT_TRUE(snapshot.contains("hint")) << snapshot.dump();
    EXPECT_NE(snapshot["hint"].get<std::string>().find("exposes no accessibility tree"), std::string::npos)
        << snapshot["hint"];
    // Coordinates still work on it: the snapshot recorded the window's bounds.
    EXPECT_EQ(snapshot["windows"].size(), 1u);
}

}  // namespace
}  // namespace vek::e2e
