// The file chooser that the desktop portal's backend shows for an application (GTK's native chooser with
// GTK_USE_PORTAL=1): a dialog of another process, transient for the application's window. Keys sent to the
// application through build/vek-native reach that chooser while it is up, and the application itself again
// once it has closed.
#include <gtest/gtest.h>
#include <stdlib.h>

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

    openChooser();
    // Control+L opens the chooser's location field; the path and Return then choose the file.
    press("l", {"control"});
    resultOf(client.request("typeText", {{"appHandle", handle}, {"text", file}}));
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
