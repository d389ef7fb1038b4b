// Pointer and keyboard operations through build/vek-native, as a controlling program sends them, against
// the fixture application: effects are read from the application's own event lines and back through
// getState, and the X server's key and button state is read directly.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>

#include "e2e/child_process.h"
#include "e2e/fixture_app.h"
#include "e2e/fixture_session.h"
#include "e2e/stdio_client.h"
#include "e2e/wait_for.h"
#include "e2e/x11_oracle.h"

namespace vek::e2e {
namespace {

using Json = StdioClient::Json;

struct WindowPointJson {
    double x;
    double y;
};

// The window-local point at `fraction` of the element's width and half its height, in the snapshot's
// record of the window `windowId`.
WindowPointJson localPoint(const Json& state, const Json& element, std::uint32_t windowId,
                           double fraction = 0.5) {
    auto window = std::find_if(state["windows"].begin(), state["windows"].end(),
                               [&](const Json& w) { return w["windowId"] == windowId; });
    if (window == state["windows"].end()) {
        throw std::runtime_error("the snapshot has no record of window " + std::to_string(windowId));
    }
    const Json& bounds = element["bounds"];
    return {
        bounds[0].get<double>() + bounds[2].get<double>() * fraction - (*window)["bounds"]["x"].get<double>(),
        bounds[1].get<double>() + bounds[3].get<double>() / 2 - (*window)["bounds"]["y"].get<double>()};
}

FixtureOptions fixtureAt(const std::string& geometry, const std::string& title = "Vek Fixture") {
    FixtureOptions options;
    options.geometry = geometry;
    options.secondWindow = false;
    options.title = title;
    // Enough lines that the notes area can scroll.
    options.extraArguments = {"--notes-lines", "200"};
    return options;
}

class InputStdioTest : public FixtureSession {
protected:
    void SetUp() override {
        parkPointer();
        open(fixtureAt("480x420+20+20"));
    }

    // Puts the pointer in the screen's far corner, outside every window the tests open, and returns once the
    // server has moved it (xdotool's read of the location is a round trip after the move). A window mapped
    // under the pointer would otherwise see it enter without any gesture of ours (a hover area revealing
    // itself), as when a test runs again on the same desktop.
    static void parkPointer() {
        ChildOptions options;
        options.arguments = {"xdotool", "mousemove", "1279", "1023", "getmouselocation"};
        options.pipeStdin = false;
        ChildProcess xdotool(options);
        ASSERT_EQ(xdotool.wait(kSettle), 0);
    }

    // The failure of a request that must fail.
    Json errorOf(std::string_view method, const Json& params) {
        return e2e::errorOf(client.request(method, params));
    }
};

TEST_F(InputStdioTest, ClicksByElementAndByCoordinates) {
    Json state = stateWith("press-button");
    auto button = elementWithId(state, "press-button");
    ASSERT_TRUE(button);
    Json clicked = resultOf(client.request(
        "click",
        {{"appHandle", handle}, {"snapshotId", state["snapshotId"]}, {"elementIndex", (*button)["index"]}}));
    EXPECT_EQ(clicked, Json({{"dispatched", true}, {"verified", false}}));
    EXPECT_TRUE(event("clicked", "press-button"));

    // The same button by window-local coordinates of the observed window.
    WindowPointJson centre = localPoint(state, *button, app->mainWindow());
    resultOf(client.request(
        "click", {{"appHandle", handle}, {"windowId", app->mainWindow()}, {"x", centre.x}, {"y", centre.y}}));
    EXPECT_TRUE(event("clicked", "press-button"));

    // Shift-click on the check box is a pointer click, not the element's action.
    auto check = elementWithId(state, "feature-check");
    ASSERT_TRUE(check);
    resultOf(client.request("click", {{"appHandle", handle},
                                      {"snapshotId", state["snapshotId"]},
                                      {"elementIndex", (*check)["index"]},
                                      {"modifiers", {"shift"}}}));
    EXPECT_TRUE(event("toggled", "feature-check"));
}

TEST_F(InputStdioTest, TypedTextReadsBackExactlyAndKeysEditIt) {
    Json state = stateWith("name-entry");
    auto entry = elementWithId(state, "name-entry");
    ASSERT_TRUE(entry);
    // The entry has no press action, so a plain click is a real pointer click: it takes the keyboard focus.
    resultOf(client.request(
        "click",
        {{"appHandle", handle}, {"snapshotId", state["snapshotId"]}, {"elementIndex", (*entry)["index"]}}));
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

// A plain click is the one the window manager's click-to-focus binding holds (the pointer stays frozen until
// the window manager passes the press on), and typing with temporary key bindings keeps the window manager
// busy with their mapping notices for a while. Keys are never held, so a key typed right after the click
// must still reach the widget the click focused, not the one focused before.
TEST_F(InputStdioTest, PlainClickRightAfterTypingFocusesWhereItClicked) {
    int round = 0;
    for (const std::string target : {"notes-text", "name-entry", "notes-text"}) {
        // Characters that no key of the US map produces, so each text rebinds keys.
        resultOf(client.request("typeText", {{"appHandle", handle}, {"text", "ßüñ"}}));
        Json state = stateWith(target);
        auto element = elementWithId(state, target);
        ASSERT_TRUE(element);
        resultOf(client.request("click", {{"appHandle", handle},
                                          {"snapshotId", state["snapshotId"]},
                                          {"elementIndex", (*element)["index"]}}));
        const std::string marker = "Q" + std::to_string(++round);
        resultOf(client.request("typeText", {{"appHandle", handle}, {"text", marker}}));
        auto changed = app->waitForEvent(
            [&](const FixtureApp::Event& e) {
                return e["event"] == "changed" &&
                       e["text"].get<std::string>().find(marker) != std::string::npos;
            },
            kSettle);
        ASSERT_TRUE(changed) << marker;
        EXPECT_EQ((*changed)["id"], target) << marker;
    }
}

TEST_F(InputStdioTest, ActivateReportsTheForegroundBeforeAndAfter) {
    // Another application in front first.
    FixtureOptions options;
    options.geometry = "300x200+300+300";
    options.secondWindow = false;
    options.title = "Other";
    FixtureApp other(options);
    // The window manager focuses a new window once it maps it; until then it could take the front back
    // from us after our first activate.
    ASSERT_TRUE(waitFor([&] { return xActiveWindow() == other.mainWindow(); }, kSettle, Milliseconds(50)));
    // An activate answers once the window manager has acted or after 2 s; a loaded machine can take
    // longer, so ours is asked again until its observation shows us in front.
    ASSERT_TRUE(waitFor(
        [&] {
            auto reply = client.request("activate", {{"appHandle", handle}});
            return reply && reply->contains("result") &&
                   (*reply)["result"]["foreground"]["after"]["frontPid"] == app->pid();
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

namespace vek::e2e {
namespace {

TEST_F(InputStdioTest, DoubleClickSelectsAWordAndRightClickOpensTheContextMenu) {
    Json state = stateWith("name-entry");
    auto entry = elementWithId(state, "name-entry");
    ASSERT_TRUE(entry);
    // The field has the keyboard focus from the start, so no click of ours precedes the double click within
    // GTK's double-click time.
    resultOf(client.request("typeText", {{"appHandle", handle}, {"text", "alpha beta gamma"}}));
    ASSERT_TRUE(app->waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "changed" && e["text"] == "alpha beta gamma"; },
        kSettle));

    // A few points into the field is inside its first word, whatever the field's width. (No getState right
    // before the double click: the application can still be answering the snapshot's reads for a moment,
    // and GTK counts a second click that it reads late as a new single click.)
    WindowPointJson first = localPoint(state, *entry, app->mainWindow(), 0);
    Json doubled = resultOf(client.request("click", {{"appHandle", handle},
                                                     {"windowId", app->mainWindow()},
                                                     {"x", first.x + 20},
                                                     {"y", first.y},
                                                     {"clickCount", 2}}));
    EXPECT_EQ(doubled, Json({{"dispatched", true}, {"verified", false}}));
    EXPECT_TRUE(app->waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "selected" && e["text"] == "alpha"; }, kSettle))
        << "the double click did not select the word under it; events: " << [&] {
               std::string out;
               for (const auto& e : app->events())
                   if (e["event"] != "changed")
                       out += e.dump() + "\n";
               return out;
           }();

    // A double click is left-button only, and is refused before anything is posted.
    EXPECT_EQ(errorOf("click", {{"appHandle", handle},
                                {"snapshotId", state["snapshotId"]},
                                {"elementIndex", (*entry)["index"]},
                                {"mouseButton", "right"},
                                {"clickCount", 2}}),
              Json({{"code", "INVALID_ARGUMENT"}, {"message", "Unsupported mouse button or click count"}}));

    // The field has no menu action, so a right click on it is a pointer click at its centre.
    resultOf(client.request("click", {{"appHandle", handle},
                                      {"snapshotId", state["snapshotId"]},
                                      {"elementIndex", (*entry)["index"]},
                                      {"mouseButton", "right"}}));
    EXPECT_TRUE(event("menu", "name-entry")) << "the right click did not open the field's context menu";
}

TEST_F(InputStdioTest, ScrollMovesTheNotesAndDragMovesTheSlider) {
    Json state = stateWith("notes-text");
    auto notes = elementWithId(state, "notes-text");
    ASSERT_TRUE(notes);
    WindowPointJson inside = localPoint(state, *notes, app->mainWindow());
    Json base = {{"appHandle", handle}, {"windowId", app->mainWindow()}, {"x", inside.x}, {"y", inside.y}};

    // Neither delta given reads both as 0, which is refused.
    EXPECT_EQ(errorOf("scroll", base),
              Json({{"code", "INVALID_ARGUMENT"},
                    {"message", "Scroll requires nonzero line deltas within -10...10"}}));
    Json down = base;
    down["deltaLinesY"] = -4;
    EXPECT_EQ(resultOf(client.request("scroll", down)), Json({{"dispatched", true}, {"verified", false}}));
    auto scrolled = app->waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "scrolled" && e["value"].get<double>() > 0; },
        kSettle);
    ASSERT_TRUE(scrolled) << "a negative vertical delta did not scroll the notes down";
    Json up = base;
    up["deltaLinesY"] = 10;
    resultOf(client.request("scroll", up));
    EXPECT_TRUE(app->waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "scrolled" && e["value"].get<double>() == 0; },
        kSettle))
        << "a positive vertical delta did not scroll the notes back to the top";

    auto slider = elementWithId(state, "volume-slider");
    ASSERT_TRUE(slider);
    WindowPointJson from = localPoint(state, *slider, app->mainWindow());
    WindowPointJson to = localPoint(state, *slider, app->mainWindow(), 1);
    Json drag = {{"appHandle", handle}, {"windowId", app->mainWindow()},
                 {"fromX", from.x},     {"fromY", from.y},
                 {"toX", to.x - 2},     {"toY", to.y},
                 {"durationMs", 120},   {"steps", 12}};
    EXPECT_EQ(resultOf(client.request("drag", drag)), Json({{"dispatched", true}, {"verified", false}}));
    EXPECT_TRUE(app->waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "value" && e["value"].get<double>() > 90; },
        kSettle))
        << "the drag did not move the slider to its end";
    drag["steps"] = 241;
    EXPECT_EQ(errorOf("drag", drag),
              Json({{"code", "INVALID_ARGUMENT"}, {"message", "steps must be an integer in 1...240"}}));
}

TEST_F(InputStdioTest, ClickUnderAWindowThatStaysOnTopIsRefused) {
    Json state = stateWith("press-button");
    auto button = elementWithId(state, "press-button");
    ASSERT_TRUE(button);
    WindowPointJson point = localPoint(state, *button, app->mainWindow());
    // A window kept above normal windows, over the whole of ours: activating ours cannot uncover it.
    FixtureOptions options = fixtureAt("480x420+20+20", "Cover");
    options.extraArguments.push_back("--above");
    FixtureApp cover(options);
    ASSERT_TRUE(
        waitFor([&] { return !xClientStacking().empty() && xClientStacking().back() == cover.mainWindow(); },
                kSettle));

    Json error = errorOf(
        "click", {{"appHandle", handle}, {"windowId", app->mainWindow()}, {"x", point.x}, {"y", point.y}});
    EXPECT_EQ(error["code"], "FOREGROUND_REQUIRED");
    EXPECT_NE(error["message"].get<std::string>().find(std::to_string(cover.mainWindow())), std::string::npos)
        << error.dump();
    // The refusal came before anything was posted: the reply is out, and neither application was clicked.
    EXPECT_FALSE(cover.waitForEvent("clicked", Milliseconds(300)));
    EXPECT_FALSE(app->waitForEvent("clicked", Milliseconds(300)));
}

TEST_F(InputStdioTest, SystemPointerHoverNeedsTheTargetInFront) {
    // The hover area is a plain group, not an element of the snapshot: it is the row between the slider
    // and the notes.
    Json state = stateWith("notes-text");
    auto slider = elementWithId(state, "volume-slider");
    auto notes = elementWithId(state, "notes-text");
    ASSERT_TRUE(slider && notes);
    WindowPointJson point = localPoint(state, *notes, app->mainWindow(), 0.1);
    point.y = (localPoint(state, *slider, app->mainWindow()).y + (*slider)["bounds"][3].get<double>() / 2 +
               localPoint(state, *notes, app->mainWindow()).y - (*notes)["bounds"][3].get<double>() / 2) /
              2;
    Json hover = {{"appHandle", handle}, {"windowId", app->mainWindow()}, {"x", point.x}, {"y", point.y}};
    FixtureApp other(fixtureAt("300x200+600+300", "Other"));
    ASSERT_TRUE(waitFor([&] { return xActiveWindow() == other.mainWindow(); }, kSettle));

    Json error = errorOf("hover", hover);
    EXPECT_EQ(error["code"], "FOREGROUND_REQUIRED");
    const std::string message = error["message"].get<std::string>();
    EXPECT_NE(message.find("requires foreground PID " + std::to_string(app->pid())), std::string::npos)
        << message;
    EXPECT_NE(message.find("observed foreground PID " + std::to_string(other.pid())), std::string::npos)
        << message;
    EXPECT_FALSE(app->waitForEvent("revealed", Milliseconds(300))) << "the pointer moved although refused";

    resultOf(client.request("activate", {{"appHandle", handle}}));
    ASSERT_TRUE(waitFor([&] { return xActiveWindow() == app->mainWindow(); }, kSettle, Milliseconds(20)));
    Json moved = resultOf(client.request("hover", hover));
    EXPECT_EQ(moved, Json({{"dispatched", true},
                           {"verified", false},
                           {"hoverRoute", "system-pointer"},
                           {"systemPointerMoved", true}}));
    EXPECT_TRUE(app->waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "revealed" && e["shown"] == true; }, kSettle));
}

}  // namespace
}  // namespace vek::e2e
