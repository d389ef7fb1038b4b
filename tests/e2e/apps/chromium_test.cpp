// Chromium launched as an agent launches it (getApp, then launchApp, which switches its tree on and adds
// --force-renderer-accessibility), on a page of our own (form_page.html), driven through build/vek-native;
// every effect is read back from the page's tree. One start serves every case. As root (tests run as
// root here) Chromium starts only with --no-sandbox: the test's own desktop entry carries it, the helper
// never adds it.
#include <gtest/gtest.h>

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

std::string fieldValue(const Json& state, const std::string& label) {
    auto found = field(state, label);
    return found && (*found)["value"].is_string() ? (*found)["value"].get<std::string>() : "<none>";
}

bool pageShows(const Json& state, const std::string& text) {
    return state["tree"].get<std::string>().find("AXHeading \"" + text + "\"") != std::string::npos;
}

class ChromiumTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = new TemporaryDirectory();
        const auto root = directory->path();
        installDesktopEntry(root / "data", "vek-test-chromium", "Vek Test Chromium",
                            "chromium --no-sandbox --no-first-run --no-default-browser-check "
                            "--password-store=basic --user-data-dir=" +
                                (root / "profile").string() + " file://" +
                                sourcePath("tests/e2e/apps/form_page.html"));
        client = new StdioClient({"--timeout-ms", "60000"});
        app = RealApplication::launch(*client, "vek-test-chromium.desktop").release();
    }
    static void TearDownTestSuite() {
        delete app;
        delete client;
        delete directory;
    }

    // The page once its form is in the tree (the browser's own frame comes first).
    static Json page() {
        return app->stateUntil([](const Json& s) { return field(s, "Notes").has_value(); }, Json::object(),
                               RealApplication::kStartup);
    }

    static TemporaryDirectory* directory;
    static StdioClient* client;
    static RealApplication* app;
};

TemporaryDirectory* ChromiumTest::directory = nullptr;
StdioClient* ChromiumTest::client = nullptr;
RealApplication* ChromiumTest::app = nullptr;

TEST_F(ChromiumTest, WebContentIsInTheTreeAndButtonsTakeElementClicks) {
    Json state = page();
    ASSERT_TRUE(pageShows(state, "Nothing pressed")) << state["tree"];
    EXPECT_NE(state["tree"].get<std::string>().find("AXWebArea"), std::string::npos);
    EXPECT_FALSE(state.contains("hint"));

    auto first = RealApplication::element(state, "AXButton", "First");
    ASSERT_TRUE(first) << state["tree"];
    app->result("click", {{"snapshotId", state["snapshotId"]}, {"elementIndex", (*first)["index"]}});
    state = app->stateUntil([](const Json& s) { return pageShows(s, "First pressed"); });
    EXPECT_TRUE(pageShows(state, "First pressed")) << state["tree"];

    std::uint32_t window = 0;
    ASSERT_TRUE(RealApplication::centreInWindow(state, *first, &window));
    Json shot = app->result("screenshot", {{"windowId", window}});
    auto size = pngSize(shot["data"]);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, shot["bounds"]["width"].get<std::uint32_t>());
    EXPECT_EQ(size->second, shot["bounds"]["height"].get<std::uint32_t>());
}

TEST_F(ChromiumTest, ButtonsTakeCoordinateClicks) {
    Json state = page();
    auto second = RealApplication::element(state, "AXButton", "Second");
    ASSERT_TRUE(second) << state["tree"];
    std::uint32_t window = 0;
    auto point = RealApplication::centreInWindow(state, *second, &window);
    ASSERT_TRUE(point);
    app->result("click", {{"windowId", window}, {"x", point->first}, {"y", point->second}});
    state = app->stateUntil([](const Json& s) { return pageShows(s, "Second pressed"); });
    EXPECT_TRUE(pageShows(state, "Second pressed")) << state["tree"];
}

// Web fields take typed text, keys and a selection; their value cannot be written through the tree
// (Chromium offers no editable-text interface) and there is no Paste command in its tree, so both fail
// clearly instead of pretending.
TEST_F(ChromiumTest, FieldsTakeTypingKeysAndSelectionButNoValueOrPaste) {
    Json state = page();
    auto name = field(state, "Name");
    ASSERT_TRUE(name) << state["tree"];
    std::uint32_t window = 0;
    auto point = RealApplication::centreInWindow(state, *name, &window);
    ASSERT_TRUE(point);
    app->result("click", {{"windowId", window}, {"x", point->first}, {"y", point->second}});
    app->result("typeText", {{"text", "Grüße 12"}});
    app->result("pressKey", {{"key", "BackSpace"}});
    state = app->stateUntil([](const Json& s) { return fieldValue(s, "Name") == "Grüße 1"; });
    ASSERT_EQ(fieldValue(state, "Name"), "Grüße 1") << state["tree"];

    // Chromium applies a selection a moment after it was asked for; the read-back right after the
    // request may still see the old one (SELECTION_CHANGED). An agent reads again and retries, as here.
    waitFor(
        [&] {
            Json fresh = app->state();
            Json reply = app->request("selectText", {{"snapshotId", fresh["snapshotId"]},
                                                     {"elementIndex", (*field(fresh, "Name"))["index"]},
                                                     {"text", "üß"}});
            return reply.contains("result") || reply["error"]["code"] != "SELECTION_CHANGED";
        },
        RealApplication::kSettle, Milliseconds(500));
    state = app->stateUntil([](const Json& s) {
        auto e = field(s, "Name");
        return e && (*e)["selectedText"] == "üß";
    });
    EXPECT_EQ((*field(state, "Name"))["selectedRange"], Json::array({2, 2}));

    auto notes = field(state, "Notes");
    ASSERT_TRUE(notes);
    EXPECT_EQ((*notes)["valueWritable"], false);
    Json refused = app->request(
        "setValue",
        {{"snapshotId", state["snapshotId"]}, {"elementIndex", (*notes)["index"]}, {"value", "x"}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["message"], "Accessibility set AXValue failed with error -25205");

    Json pasted = app->request("paste", {{"text", "pasted"},
                                         {"maxClipboardBytes", 1 << 20},
                                         {"pasteReadTimeoutMs", 5000},
                                         {"maxElements", 1500},
                                         {"maxDepth", 60}});
    ASSERT_TRUE(pasted.contains("error")) << pasted.dump();
    EXPECT_EQ(pasted["error"]["code"], "UNSUPPORTED");
}

// The page's list of 3000 items is far larger than a snapshot's limits: the walk stops at them and
// answers well within the request's deadline.
TEST_F(ChromiumTest, ALongPageIsBoundedByTheLimits) {
    page();
    struct Case {
        Json limits;
    };
    const Case cases[] = {
        {{{"maxElements", 400}, {"maxDepth", 60}}},
        {{{"maxElements", 10000}, {"maxDepth", 6}}},
    };
    for (const Case& c : cases) {
        Json state = app->result("getState", c.limits);
        EXPECT_EQ(state["truncated"], true) << c.limits;
        EXPECT_NE(state["tree"].get<std::string>().find("truncated"), std::string::npos) << c.limits;
    }
    Json whole = app->result("getState", {{"maxElements", 10000}, {"maxDepth", 100}});
    EXPECT_NE(whole["tree"].get<std::string>().find("Row 3000"), std::string::npos);
}

}  // namespace
}  // namespace vek::e2e
