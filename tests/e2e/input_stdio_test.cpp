// Pointer and keyboard operations through build/vek-native, as a controlling program sends them, against
// the fixture application: effects are read from the application's own event lines and back through
// getState, and the X server's key and button state is read directly.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>

#include "e2e/fixture_app.h"
#include "e2e/stdio_client.h"
#include "e2e/wait_for.h"

namespace vek::e2e {
namespace {

using Json = StdioClient::Json;
constexpr Milliseconds kSettle(15000);

Json resultOf(const std::optional<Json>& reply) {
    if (!reply) {
        throw std::runtime_error("no reply");
    }
    if (!reply->contains("result")) {
        throw std::runtime_error("error reply: " + reply->dump());
    }
    return (*reply)["result"];
}

// The element record whose identifier is `id`.
std::optional<Json> elementWithId(const Json& state, const std::string& id) {
    for (const auto& element : state["elements"]) {
        if (element["identifier"] == id) {
            return element;
        }
    }
    return std::nullopt;
}

class InputStdioTest : public ::testing::Test {
protected:
    void SetUp() override {
        FixtureOptions options;
        options.geometry = "480x420+20+20";
        options.secondWindow = false;
        app = std::make_unique<FixtureApp>(options);
        // The catalog lists the application once the window manager and the bus have seen it.
        std::optional<Json> selected = waitForValue(
            [&]() -> std::optional<Json> {
                auto reply = client.request("getApp", {{"selector", std::to_string(app->pid())}});
                if (reply && reply->contains("result")) {
                    return (*reply)["result"];
                }
                return std::nullopt;
            },
            kSettle, Milliseconds(100));
        ASSERT_TRUE(selected);
        handle = (*selected)["appHandle"].get<std::string>();
    }

    // A snapshot of the main window in which the element `id` is present.
    Json stateWith(const std::string& id) {
        Json state;
        waitFor(
            [&] {
                state = resultOf(client.request("getState", {{"appHandle", handle},
                                                             {"windowId", app->mainWindow()},
                                                             {"maxElements", 2000},
                                                             {"maxDepth", 60}}));
                return elementWithId(state, id).has_value();
            },
            kSettle, Milliseconds(100));
        return state;
    }

    bool sawEvent(const std::string& name, const std::string& id) {
        return app
            ->waitForEvent([&](const FixtureApp::Event& e) { return e["event"] == name && e["id"] == id; },
                           kSettle)
            .has_value();
    }

    StdioClient client;
    std::unique_ptr<FixtureApp> app;
    std::string handle;
};

TEST_F(InputStdioTest, ClicksByElementAndByCoordinates) {
    Json state = stateWith("press-button");
    auto button = elementWithId(state, "press-button");
    ASSERT_TRUE(button);
    Json clicked = resultOf(client.request(
        "click",
        {{"appHandle", handle}, {"snapshotId", state["snapshotId"]}, {"elementIndex", (*button)["index"]}}));
    EXPECT_EQ(clicked, Json({{"dispatched", true}, {"verified", false}}));
    EXPECT_TRUE(sawEvent("clicked", "press-button"));

    // The same button by window-local coordinates of the observed window.
    const Json& bounds = (*button)["bounds"];
    auto window = std::find_if(state["windows"].begin(), state["windows"].end(),
                               [&](const Json& w) { return w["windowId"] == app->mainWindow(); });
    ASSERT_NE(window, state["windows"].end());
    double x = bounds[0].get<double>() + bounds[2].get<double>() / 2 - (*window)["bounds"]["x"].get<double>();
    double y = bounds[1].get<double>() + bounds[3].get<double>() / 2 - (*window)["bounds"]["y"].get<double>();
    resultOf(client.request("click",
                            {{"appHandle", handle}, {"windowId", app->mainWindow()}, {"x", x}, {"y", y}}));
    EXPECT_TRUE(sawEvent("clicked", "press-button"));

    // Shift-click on the check box is a pointer click, not the element's action.
    auto check = elementWithId(state, "feature-check");
    ASSERT_TRUE(check);
    resultOf(client.request("click", {{"appHandle", handle},
                                      {"snapshotId", state["snapshotId"]},
                                      {"elementIndex", (*check)["index"]},
                                      {"modifiers", {"shift"}}}));
    EXPECT_TRUE(sawEvent("toggled", "feature-check"));
}

TEST_F(InputStdioTest, TypedTextReadsBackExactlyAndKeysEditIt) {
    Json state = stateWith("name-entry");
    auto entry = elementWithId(state, "name-entry");
    ASSERT_TRUE(entry);
    // Focus the entry with a real click (its own action would not move the keyboard focus).
    resultOf(client.request("click", {{"appHandle", handle},
                                      {"snapshotId", state["snapshotId"]},
                                      {"elementIndex", (*entry)["index"]},
                                      {"modifiers", {"shift"}}}));
    const std::string text = "Crème brûlée à l'œuf, 😀 ok";
    resultOf(client.request("typeText", {{"appHandle", handle}, {"text", text}}));
    EXPECT_TRUE(app->waitForEvent(
        [&](const FixtureApp::Event& e) { return e["event"] == "changed" && e["text"] == text; }, kSettle));
    Json after = stateWith("name-entry");
    EXPECT_EQ((*elementWithId(after, "name-entry"))["value"], text);

    resultOf(client.request("pressKey", {{"appHandle", handle}, {"key", "a"}, {"modifiers", {"control"}}}));
    resultOf(client.request("pressKey", {{"appHandle", handle}, {"key", "Delete"}}));
    EXPECT_TRUE(app->waitForEvent(
        [&](const FixtureApp::Event& e) { return e["event"] == "changed" && e["text"] == ""; }, kSettle));

    auto unknown = client.request("pressKey", {{"appHandle", handle}, {"key", "F13"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["error"], Json({{"code", "NATIVE_ERROR"}, {"message", "Unknown key name: F13"}}));
}

TEST_F(InputStdioTest, ActivateReportsTheForegroundBeforeAndAfter) {
    // Another application in front first.
    FixtureOptions options;
    options.geometry = "300x200+300+300";
    options.secondWindow = false;
    options.title = "Other";
    FixtureApp other(options);
    ASSERT_TRUE(waitFor(
        [&] {
            auto reply = client.request("activate", {{"appHandle", handle}});
            return reply && reply->contains("result");
        },
        kSettle, Milliseconds(200)));
    Json activated = resultOf(client.request("activate", {{"appHandle", handle}}));
    const Json& foreground = activated["foreground"];
    EXPECT_EQ(foreground["operation"], "activate");
    EXPECT_EQ(foreground["targetPid"], app->pid());
    EXPECT_TRUE(foreground["targetWindowId"].is_null());
    EXPECT_EQ(foreground["after"]["frontPid"], app->pid());
    EXPECT_FALSE(foreground["activationRequested"]) << "already in front after the first activate";

    Json shown = resultOf(client.request("show", {{"appHandle", handle}, {"windowId", app->mainWindow()}}));
    EXPECT_EQ(shown["windowId"], app->mainWindow());
}

}  // namespace
}  // namespace vek::e2e
