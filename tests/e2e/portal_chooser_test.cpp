// The file chooser that the desktop portal's backend shows for an application (GTK's native chooser with
// GTK_USE_PORTAL=1): a dialog of another process, transient for the application's window. Keys sent to the
// application through build/vek-native reach that chooser while it is up, and the application itself again
// once it has closed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "e2e/fixture_app.h"
#include "e2e/fixture_session.h"
#include "e2e/wait_for.h"
#include "e2e/x11_oracle.h"
#include "temporary_directory.h"

namespace vek::e2e {
namespace {

class PortalChooserTest : public FixtureSession {
protected:
    void SetUp() override {
        // The fixture inherits it: its native chooser then asks the portal on the session bus.
        ::setenv("GTK_USE_PORTAL", "1", 1);
        FixtureOptions options;
        options.geometry = "480x420+20+20";
        options.secondWindow = false;
        open(options);
    }

    // Opens the fixture's chooser and waits until the window manager has focused it: the active window is
    // then one of another process.
    std::uint32_t openChooser() {
        app->command("choose");
        std::optional<std::uint32_t> chooser = waitForValue(
            [&]() -> std::optional<std::uint32_t> {
                std::optional<std::uint32_t> active = xActiveWindow();
                if (!active) {
                    return std::nullopt;
                }
                std::optional<XWindowFacts> facts = xWindowFacts(*active);
                if (!facts || facts->pid == app->pid() || facts->title != "Fixture Chooser") {
                    return std::nullopt;
                }
                return active;
            },
            kSettle, Milliseconds(50));
        if (!chooser) {
            throw std::runtime_error(
                "the portal's chooser did not come up (is xdg-desktop-portal-gtk installed?)");
        }
        return *chooser;
    }

    void press(const std::string& key, const Json& modifiers = Json::array()) {
        resultOf(client.request("pressKey", {{"appHandle", handle}, {"key", key}, {"modifiers", modifiers}}));
    }
};

TEST_F(PortalChooserTest, TypedPathOpensTheFileInTheChooser) {
    TemporaryDirectory folder;
    const std::string file = (folder.path() / "chosen by keys.txt").string();
    std::ofstream(file) << "picked\n";

    std::uint32_t chooser = openChooser();
    // The chooser's own tree (its process selected by pid) shows what its location field holds.
    std::optional<XWindowFacts> facts = xWindowFacts(chooser);
    ASSERT_TRUE(facts && facts->pid);
    std::string portal =
        resultOf(client.request("getApp", {{"selector", std::to_string(*facts->pid)}}))["appHandle"];
    auto fieldHolds = [&](const std::string& text) {
        Json state = resultOf(
            client.request("getState", {{"appHandle", portal}, {"maxElements", 2000}, {"maxDepth", 60}}));
        return std::any_of(state["elements"].begin(), state["elements"].end(), [&](const Json& element) {
            return element["role"] == "AXTextField" && element["value"] == text;
        });
    };

    // Control+L opens the chooser's location field; the path and Return then choose the file. The field
    // completes what it is given while it looks folders up in the background, and a completion landing
    // between two typed keys can swallow some of them (seen under load); the path is then typed again.
    press("l", {"control"});
    bool typed = waitFor(
        [&] {
            press("a", {"control"});
            resultOf(client.request("typeText", {{"appHandle", handle}, {"text", file}}));
            return waitFor([&] { return fieldHolds(file); }, Milliseconds(2000), Milliseconds(100));
        },
        kSettle);
    ASSERT_TRUE(typed) << "the location field never held the typed path";
    // The chooser looks the typed location up in the background and ignores Return until it has; a busy
    // desktop makes that slow, so Return is pressed again until the application reports its file.
    std::optional<FixtureApp::Event> chosen;
    waitFor(
        [&] {
            press("Return");
            chosen = app->waitForEvent([](const FixtureApp::Event& e) { return e["event"] == "chosen"; },
                                       Milliseconds(1000));
            return chosen.has_value();
        },
        kSettle);
    ASSERT_TRUE(chosen) << "the chooser reported no file";
    EXPECT_EQ((*chosen)["file"], file);
}

// Another application took the focus while the chooser was up: the keys bring the chooser back first.
TEST_F(PortalChooserTest, ChooserIsFocusedAgainWhenAnotherApplicationTookTheFocus) {
    openChooser();
    FixtureOptions elsewhere;
    elsewhere.title = "Elsewhere";
    elsewhere.geometry = "300x200+700+500";
    elsewhere.secondWindow = false;
    FixtureApp other(elsewhere);
    ASSERT_TRUE(waitFor([&] { return xActiveWindow() == other.mainWindow(); }, kSettle))
        << "the window manager did not focus the new application";

    press("Escape");
    EXPECT_TRUE(app->waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "chooser" && e["state"] == "cancel"; },
        kSettle));
}

TEST_F(PortalChooserTest, KeysGoToTheApplicationOnceTheChooserIsGone) {
    Json state = stateWith("name-entry");
    auto entry = elementWithId(state, "name-entry");
    ASSERT_TRUE(entry);
    // A plain click on the entry (it has no press action) gives it the keyboard focus.
    resultOf(client.request(
        "click",
        {{"appHandle", handle}, {"snapshotId", state["snapshotId"]}, {"elementIndex", (*entry)["index"]}}));

    // Escape closes the chooser without a choice: it went to the chooser, not to the entry.
    std::uint32_t chooser = openChooser();
    press("Escape");
    EXPECT_TRUE(app->waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "chooser" && e["state"] == "cancel"; },
        kSettle));
    ASSERT_TRUE(waitFor([&] { return !xWindowFacts(chooser).has_value(); }, kSettle));

    resultOf(client.request("typeText", {{"appHandle", handle}, {"text", "back"}}));
    EXPECT_TRUE(app->waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "changed" && e["text"] == "back"; }, kSettle));
}

}  // namespace
}  // namespace vek::e2e
