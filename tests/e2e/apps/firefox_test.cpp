// Firefox launched as an agent launches it (getApp, then launchApp, which switches the accessibility
// bus's status on before it starts), on the page the browser tests share (form_page.html), driven
// through build/vek-native; every effect is read back from the page's tree. One start serves every case.
// The profile is a fresh one in a temporary directory whose user.js turns off what a first start shows
// (welcome and privacy pages, the default-browser question); the helper adds nothing for Firefox.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/e2e_paths.h"
#include "e2e/real_application.h"
#include "e2e/wait_for.h"
#include "temporary_directory.h"

namespace vek::e2e {
namespace {

using Json = RealApplication::Json;

std::optional<Json> field(const Json& state, const std::string& label) {
    return RealApplication::element(state, "AXTextField", label);
}

bool pageShows(const Json& state, const std::string& text) {
    return state["tree"].get<std::string>().find("AXHeading \"" + text + "\"") != std::string::npos;
}

// Snapshots of the page's top: the browser's frame and the form come first, the long list after them.
const RealApplication::Json kTop = {{"maxElements", 300}};

// The start of a tree, enough to see what a failed expectation met (the whole page runs to 170 kB).
std::string treeStart(const Json& state) {
    return state["tree"].get<std::string>().substr(0, 6000);
}

void writeFirstStartPreferences(const std::filesystem::path& profile) {
    std::filesystem::create_directories(profile);
    std::ofstream(profile / "user.js") << R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.policy.dataSubmissionPolicyBypassNotification", true);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("browser.startup.upgradeDialog.enabled", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("browser.warnOnQuit", false);
user_pref("app.update.auto", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.translations.automaticallyPopup", false);
)";
}

class FirefoxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = new TemporaryDirectory();
        const auto root = directory->path();
        writeFirstStartPreferences(root / "profile");
        installDesktopEntry(root / "data", "vek-test-firefox", "Vek Test Firefox",
                            "firefox-esr --no-remote --profile " + (root / "profile").string() + " file://" +
                                sourcePath("tests/e2e/apps/form_page.html"));
        client = new StdioClient({"--timeout-ms", "60000"});
        app = RealApplication::launch(*client, "vek-test-firefox.desktop").release();
    }
    static void TearDownTestSuite() {
        delete app;
        delete client;
        delete directory;
    }

    // The page once all of its form is in the tree: Firefox fills a page's tree in a few steps (the
    // fields may come before the heading, the buttons' actions last).
    static Json page() {
        Json state = app->stateUntil(
            [](const Json& s) {
                auto button = RealApplication::element(s, "AXButton", "Second");
                return button && button->contains("index") && field(s, "Notes").has_value() &&
                       s["tree"].get<std::string>().find("AXHeading") != std::string::npos;
            },
            kTop, RealApplication::kStartup);
        EXPECT_TRUE(field(state, "Notes")) << treeStart(state);
        return state;
    }

    static TemporaryDirectory* directory;
    static StdioClient* client;
    static RealApplication* app;
};

TemporaryDirectory* FirefoxTest::directory = nullptr;
StdioClient* FirefoxTest::client = nullptr;
RealApplication* FirefoxTest::app = nullptr;

TEST_F(FirefoxTest, WebContentIsInTheTreeAndButtonsTakeElementClicks) {
    Json state = page();
    ASSERT_TRUE(pageShows(state, "Nothing pressed")) << treeStart(state);
    EXPECT_NE(state["tree"].get<std::string>().find("AXWebArea"), std::string::npos);
    EXPECT_FALSE(state.contains("hint"));
    // Firefox's unopened popups (context menus, empty until they open) are hidden and hold nothing: they
    // are not in the tree.
    for (const Json& element : state["elements"]) {
        EXPECT_FALSE(element["role"] == "AXMenuItem" &&
                     (element["title"].is_null() || element["title"] == ""))
            << element.dump();
    }

    auto first = RealApplication::element(state, "AXButton", "First");
    ASSERT_TRUE(first) << treeStart(state);
    app->result("click", {{"snapshotId", state["snapshotId"]}, {"elementIndex", (*first)["index"]}});
    state = app->stateUntil([](const Json& s) { return pageShows(s, "First pressed"); }, kTop);
    EXPECT_TRUE(pageShows(state, "First pressed")) << treeStart(state);

    // The window that holds the button, from the bounds of a snapshot taken after the page settled.
    first = RealApplication::element(state, "AXButton", "First");
    ASSERT_TRUE(first);
    std::uint32_t window = 0;
    ASSERT_TRUE(RealApplication::centreInWindow(state, *first, &window))
        << first->dump() << state["windows"].dump();
    app->screenshot(window);
}

TEST_F(FirefoxTest, ButtonsTakeCoordinateClicks) {
    page();
    Json state = app->stateWithSettled(
        [](const Json& s) { return RealApplication::element(s, "AXButton", "Second"); }, kTop);
    auto second = RealApplication::element(state, "AXButton", "Second");
    ASSERT_TRUE(second) << treeStart(state);
    std::uint32_t window = 0;
    auto point = RealApplication::centreInWindow(state, *second, &window);
    ASSERT_TRUE(point);
    app->result("click", {{"windowId", window}, {"x", point->first}, {"y", point->second}});
    state = app->stateUntil([](const Json& s) { return pageShows(s, "Second pressed"); }, kTop);
    EXPECT_TRUE(pageShows(state, "Second pressed")) << treeStart(state);
}

// Web fields take typed text and keys and a selection. Firefox offers an editable-text interface on them
// but writing through it changes nothing while it answers success: setValue says so instead of passing
// the success on.
TEST_F(FirefoxTest, FieldsTakeTypingKeysSelectionAndValues) {
    Json state = page();
    auto name = field(state, "Name");
    ASSERT_TRUE(name) << treeStart(state);
    app->result("click", {{"snapshotId", state["snapshotId"]}, {"elementIndex", (*name)["index"]}});
    app->result("typeText", {{"text", "Grüße 12"}});
    app->result("pressKey", {{"key", "BackSpace"}});
    state = app->stateWithValue([](const Json& s) { return field(s, "Name"); }, "Grüße 1", kTop);

    // Firefox applies a selection a moment after the call that asked for it returned; the helper gives it
    // that moment before it reads the selection back.
    app->result("selectText", {{"snapshotId", state["snapshotId"]},
                               {"elementIndex", (*field(state, "Name"))["index"]},
                               {"text", "üß"}});
    state = app->stateUntil(
        [](const Json& s) {
            auto e = field(s, "Name");
            return e && (*e)["selectedText"] == "üß";
        },
        kTop);
    EXPECT_EQ((*field(state, "Name"))["selectedRange"], Json::array({2, 2})) << treeStart(state);

    auto notes = field(state, "Notes");
    ASSERT_TRUE(notes);
    EXPECT_EQ((*notes)["valueWritable"], true);
    Json refused = app->request("setValue", {{"snapshotId", state["snapshotId"]},
                                             {"elementIndex", (*notes)["index"]},
                                             {"value", "set through the tree"}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["message"], "Accessibility set AXValue failed with error -25200");
    EXPECT_EQ(RealApplication::valueText(field(app->state(kTop), "Notes")), "");
}

// Firefox fills its menus only when they open: the menu bar's Edit menu is empty in the tree until then,
// so there is no Paste command to find and paste fails clearly. Its menu titles are pressable (Firefox
// gives their actions' key bindings as their names in the bulk read; they are read one by one).
TEST_F(FirefoxTest, PasteFindsNoCommandAndTheMenuBarIsPressable) {
    Json state = page();
    app->result("click",
                {{"snapshotId", state["snapshotId"]}, {"elementIndex", (*field(state, "Notes"))["index"]}});
    Json pasted = app->request("paste", RealApplication::pasteParams("pasted"));
    ASSERT_TRUE(pasted.contains("error")) << pasted.dump();
    EXPECT_EQ(pasted["error"]["code"], "UNSUPPORTED");

    auto edit = RealApplication::element(state, "AXMenuBarItem", "Edit");
    ASSERT_TRUE(edit) << treeStart(state);
    EXPECT_EQ((*edit)["actions"], Json::array({"AXPress"})) << treeStart(state);
}

// The page's list of 3000 items is far larger than a snapshot's limits: the walk stops at them and
// answers well within the request's deadline.
TEST_F(FirefoxTest, ALongPageIsBoundedByTheLimits) {
    Json whole = app->stateUntil(
        [](const Json& s) { return s["tree"].get<std::string>().find("Row 3000") != std::string::npos; },
        {{"maxElements", 10000}, {"maxDepth", 100}});
    EXPECT_NE(whole["tree"].get<std::string>().find("Row 3000"), std::string::npos);
    const Json cases[] = {
        {{"maxElements", 400}, {"maxDepth", 60}},
        {{"maxElements", 10000}, {"maxDepth", 6}},
    };
    for (const Json& limits : cases) {
        Json state = app->result("getState", limits);
        EXPECT_EQ(state["truncated"], true) << limits;
        EXPECT_NE(state["tree"].get<std::string>().find("truncated"), std::string::npos) << limits;
    }
}

}  // namespace
}  // namespace vek::e2e
