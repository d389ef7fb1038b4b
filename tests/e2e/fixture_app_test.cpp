// The fixture application as the other end-to-end tests rely on it: its windows where and as it was
// asked, its commands taking effect on the real desktop, and its widgets on the accessibility bus under
// the names and ids its header promises.
#include "e2e/fixture_app.h"

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "e2e/wait_for.h"
#include "e2e/x11_oracle.h"

namespace vek::e2e {
namespace {

// The limit for each wait on a window change or event in this file; the walk over the
// accessibility bus has its own, longer one.
constexpr Milliseconds kSettle(5000);

TEST(FixtureApp, ShowsTwoTitledWindowsWithTheRequestedFrames) {
    FixtureOptions options;
    options.title = "Fixture Alpha";
    options.secondTitle = "Fixture Beta";
    options.geometry = "400x300+50+60";
    options.secondGeometry = "300x200+600+100";
    FixtureApp app(options);
    auto main = xWindowFacts(app.mainWindow());
    // Both optional results are checked here because the lines below dereference them; a missing
    // window ends the test instead of reading an empty value.
    ASSERT_TRUE(main && app.secondWindow());
    auto second = xWindowFacts(*app.secondWindow());
    ASSERT_TRUE(second);

    EXPECT_EQ(main->title, "Fixture Alpha");
    EXPECT_EQ(second->title, "Fixture Beta");
    EXPECT_EQ(main->pid, app.pid());
    EXPECT_EQ(second->pid, app.pid());
    // The position names the frame's corner; the size is the client area's.
    EXPECT_EQ(main->outerX(), 50);
    EXPECT_EQ(main->outerY(), 60);
    EXPECT_EQ(main->clientWidth, 400);
    EXPECT_EQ(main->clientHeight, 300);
    EXPECT_GT(main->frameTop, 0) << "openbox decorates the window";
    EXPECT_EQ(second->outerX(), 600);
    EXPECT_EQ(second->outerY(), 100);
    EXPECT_EQ(main->desktop, xCurrentDesktop());

    // Compared as sets, so the stacking order does not matter. Equality also means that no other
    // managed window may be on the desktop while this test runs.
    auto stacking = xClientStacking();
    EXPECT_EQ(std::set<std::uint32_t>(stacking.begin(), stacking.end()),
              (std::set<std::uint32_t>{app.mainWindow(), *app.secondWindow()}));
}

// The window manager applies changes asynchronously, so each change is polled for with freshly
// read facts. The order matters: the rejected move at the end needs the second window to be closed
// already.
TEST(FixtureApp, CommandsMoveResizeRetitleAndCloseWindows) {
    FixtureOptions options;
    options.geometry = "400x300+40+40";
    options.secondGeometry = "300x200+600+100";
    FixtureApp app(options);
    app.command("move main 220 140");
    EXPECT_TRUE(waitFor(
        [&] {
            auto facts = xWindowFacts(app.mainWindow());
            return facts && facts->outerX() == 220 && facts->outerY() == 140;
        },
        kSettle));
    // Checked against the client area, as the size in a geometry is, while the move above is
    // checked against the frame's corner.
    app.command("resize main 500 380");
    EXPECT_TRUE(waitFor(
        [&] {
            auto facts = xWindowFacts(app.mainWindow());
            return facts && facts->clientWidth == 500 && facts->clientHeight == 380;
        },
        kSettle));
    // Everything after the window's name is the title, including the space.
    app.command("title second Renamed Window");
    EXPECT_TRUE(waitFor(
        [&] {
            auto facts = xWindowFacts(*app.secondWindow());
            return facts && facts->title == "Renamed Window";
        },
        kSettle));
    app.command("close second");
    EXPECT_TRUE(app.waitForEvent("closed", kSettle));
    EXPECT_TRUE(waitFor([&] { return !xWindowFacts(*app.secondWindow()); }, kSettle));
    // A command that cannot be carried out throws: here the target is gone, and below the width is
    // 0.
    EXPECT_THROW(app.command("move second 1 1"), std::runtime_error);
    EXPECT_THROW(app.command("resize main 0 10"), std::runtime_error);
    // Exit status 0 also shows that the two rejected commands left the application running
    // normally.
    EXPECT_EQ(app.quit(), 0);
}

TEST(FixtureApp, OpensItsDialogAsAThirdWindow) {
    FixtureOptions options;
    options.secondWindow = false;
    FixtureApp app(options);
    app.command("dialog");
    ASSERT_TRUE(app.waitForEvent(
        [](const FixtureApp::Event& event) {
            return event["event"] == "dialog" && event["state"] == "opened";
        },
        kSettle));
    // The event comes from the application, the stacking list from the window manager, so the
    // window may be listed only later. Matching the pid as well as the title rules out another
    // process's window.
    EXPECT_TRUE(waitFor(
        [&] {
            for (auto window : xClientStacking()) {
                auto facts = xWindowFacts(window);
                if (facts && facts->title == "Fixture Dialog" && facts->pid == app.pid())
                    return true;
            }
            return false;
        },
        kSettle));
}

// A libatspi walk, independent of the program's own accessibility code.
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Accessible = std::unique_ptr<AtspiAccessible, ObjectUnref>;

// Adds the ids of `node` and its descendants to `ids`, depth first. Nodes at depths 0 to 40 are
// read and deeper ones ignored, which bounds the recursion. Errors are not collected: a failed
// call just yields no id or no children.
void collectIds(AtspiAccessible* node, std::set<std::string>& ids, int depth) {
    if (depth > 40)
        return;
    // The returned string belongs to the caller; the set stores a copy, and g_free accepts null.
    gchar* id = atspi_accessible_get_accessible_id(node, nullptr);
    if (id != nullptr && *id != '\0')
        ids.insert(id);
    g_free(id);
    int count = atspi_accessible_get_child_count(node, nullptr);
    // At most 500 children per node are visited; a count of -1, libatspi's answer on error, skips
    // the loop.
    for (int i = 0; i < count && i < 500; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(node, i, nullptr));
        if (child)
            collectIds(child.get(), ids, depth + 1);
    }
}

TEST(FixtureApp, ExposesItsWidgetsOnTheAccessibilityBus) {
    // Away from the screen's centre, where the pointer starts and would reveal the hover control.
    FixtureOptions options;
    options.geometry = "480x420+0+0";
    FixtureApp app(options);
    // atspi_init returns 0 only for the first initialization in a process and 1 when it was
    // already done, so another test calling it earlier in the same process would fail this line.
    ASSERT_EQ(atspi_init(), 0);
    std::set<std::string> ids;
    // The application registers on the bus shortly after its windows appear.
    EXPECT_TRUE(waitFor(
        [&] {
            Accessible desktop(atspi_get_desktop(0));
            int count = atspi_accessible_get_child_count(desktop.get(), nullptr);
            for (int i = 0; i < count; ++i) {
                Accessible application(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
                if (application && atspi_accessible_get_process_id(application.get(), nullptr) ==
                                       static_cast<guint>(app.pid())) {
                    // Each poll starts again from an empty set, so the checks below see a single
                    // walk and not a mixture of several.
                    ids.clear();
                    collectIds(application.get(), ids, 0);
                    // This id serves as the sign that the widgets are on the bus. If it never
                    // appears, the checks below still run on the last walk and name each missing
                    // id.
                    return ids.count("notes-text") > 0;
                }
            }
            return false;
        },
        Milliseconds(10000), Milliseconds(50)));
    for (const char* id : {"main-window", "second-window", "menu-bar", "edit-menu", "name-entry",
                           "press-button", "dialog-button", "feature-check", "volume-slider", "hover-area",
                           "notes-text", "close-second-button"}) {
        EXPECT_TRUE(ids.count(id)) << id;
    }
    EXPECT_FALSE(ids.count("revealed-button")) << "shown only while the pointer is over the hover area";
}

}  // namespace
}  // namespace vek::e2e
