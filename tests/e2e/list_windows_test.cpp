// The window list through the product, as a controlling program sees it: build/vek-native over JSON
// Lines selects the fixture application by pid and lists its windows, checked against xwininfo and
// _NET_FRAME_EXTENTS, then sees one of them close.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "e2e/fixture_app.h"
#include "e2e/stdio_client.h"
#include "e2e/wait_for.h"
#include "e2e/x11_oracle.h"

namespace vek::e2e {
namespace {

using Json = nlohmann::json;

// The windows are placed apart so neither covers the other: the first starts at x 30 and is 400
// wide, the second starts at x 620. The test checks the 30 again as an absolute position.
FixtureOptions placedFixture() {
    FixtureOptions options;
    options.title = "Listed Main";
    options.secondTitle = "Listed Second";
    options.geometry = "400x300+30+40";
    options.secondGeometry = "280x180+620+60";
    return options;
}

// Returns a pointer into `windows`, so the array must outlive it, or nullptr when no entry
// matches. An entry without a windowId compares as null and never equals a number.
const Json* windowWithId(const Json& windows, std::uint32_t id) {
    for (const auto& window : windows) {
        if (window.value("windowId", Json()) == id)
            return &window;
    }
    return nullptr;
}

TEST(ListWindows, ListsTheSelectedApplicationsWindowsAsTheWindowManagerPlacedThem) {
    FixtureApp app(placedFixture());
    StdioClient client;

    auto apps = client.request("listApps");
    ASSERT_TRUE(apps && apps->contains("result")) << (apps ? apps->dump() : "no reply");
    bool listed = false;
    // A missing pid falls back to null, which is unequal to the fixture's pid, so such an entry
    // doesn't stop the search.
    for (const auto& entry : (*apps)["result"])
        listed = listed || entry.value("pid", Json()) == app.pid();
    EXPECT_TRUE(listed) << "listApps lacks the fixture: " << apps->dump();

    auto selected = client.request("getApp", {{"selector", std::to_string(app.pid())}});
    ASSERT_TRUE(selected && selected->contains("result")) << (selected ? selected->dump() : "no reply");
    EXPECT_EQ((*selected)["result"]["pid"], app.pid());
    auto handle = (*selected)["result"]["appHandle"];
    ASSERT_TRUE(handle.is_string());

    auto reply = client.request("listWindows", {{"appHandle", handle}});
    ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
    const auto& windows = (*reply)["result"];
    // An exact count, so a window of another process or an extra internal one fails the test here.
    ASSERT_EQ(windows.size(), 2u) << windows.dump();
    for (auto id : {app.mainWindow(), *app.secondWindow()}) {
        SCOPED_TRACE(id);
        const Json* window = windowWithId(windows, id);
        ASSERT_NE(window, nullptr);
        auto facts = xWindowFacts(id);
        ASSERT_TRUE(facts);
        EXPECT_EQ((*window)["pid"], app.pid());
        EXPECT_EQ((*window)["title"], facts->title);
        // The expected bounds are the outer ones, window manager frame included. Whole objects are
        // compared, so a missing or additional key fails too.
        EXPECT_EQ((*window)["bounds"], Json({{"x", facts->outerX()},
                                             {"y", facts->outerY()},
                                             {"width", facts->outerWidth()},
                                             {"height", facts->outerHeight()}}));
        EXPECT_EQ((*window)["isOnScreen"], true);
        EXPECT_EQ((*window)["onCurrentSpace"], true);
    }
    // The loop compares two readings of the desktop; this ties them to the requested +30. The
    // loop's ASSERT_NE has already ended the test if the window was missing, so the pointer can be
    // dereferenced.
    EXPECT_EQ((*windowWithId(windows, app.mainWindow()))["bounds"]["x"], 30);

    app.command("close second");
    // The window goes away some time after the command, so the list is polled with the same handle
    // until only the main window is left.
    EXPECT_TRUE(waitFor(
        [&] {
            auto again = client.request("listWindows", {{"appHandle", handle}});
            return again && again->contains("result") && (*again)["result"].size() == 1 &&
                   windowWithId((*again)["result"], app.mainWindow()) != nullptr;
        },
        Milliseconds(5000), Milliseconds(50)));

    // The process must have ended before the handle is used again, hence ASSERT rather than
    // EXPECT.
    ASSERT_EQ(app.quit(), 0);
    auto gone = client.request("listWindows", {{"appHandle", handle}});
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->contains("error"))
        << "a handle of an ended process answers with an error: " << gone->dump();
    EXPECT_EQ(client.finish(), 0);
}

}  // namespace
}  // namespace vek::e2e
