// Pointer and keyboard input on a real desktop: the input subsystem (pointer gestures, key presses, typed
// text) over the XTest backend, against the fixture application. Effects are read back from the
// application's own event lines, widget positions from libatspi, and the X server's key and button state
// directly, so nothing here trusts the program's own reading of the desktop.
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>
#include <thread>

#include "capture/native_platform.h"
#include "e2e/fixture_app.h"
#include "e2e/wait_for.h"
#include "failure_of.h"
#include "input/keyboard_input.h"
#include "input/pid_event_poster.h"
#include "input/window_pointer_input.h"
#include "platform/linux/proc_process_table.h"
#include "platform/linux/session_locks.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_event_service.h"
#include "platform/linux/x11_window_server.h"
#include "protocol/native_failure.h"

namespace vek::e2e {
namespace {

// Limit for waits that are expected to succeed. Waits that expect silence pass 200 or 300 ms
// instead, because those have to run out in full before they prove anything.
constexpr Milliseconds kSettle(10000);

// unique_ptr skips its deleter for a null pointer, so g_object_unref is not reached when libatspi
// returned no object.
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Accessible = std::unique_ptr<AtspiAccessible, ObjectUnref>;

// Depth-first search that tests a node before its children. The result carries its own reference
// and is null when the id is not found. Depth 40 and 500 children per node bound the walk, so a
// huge or cyclic tree still ends.
Accessible findById(AtspiAccessible* node, const std::string& id, int depth) {
    if (depth > 40) {
        return nullptr;
    }
    gchar* own = atspi_accessible_get_accessible_id(node, nullptr);
    // Comparing a std::string with a null char pointer is undefined, so null is ruled out first.
    // g_free below accepts null.
    bool match = own != nullptr && id == own;
    g_free(own);
    if (match) {
        // The node is only borrowed here. In a recursive call the caller's child handle drops its
        // reference on return, so the extra one taken here keeps the result alive.
        return Accessible(static_cast<AtspiAccessible*>(g_object_ref(node)));
    }
    // libatspi reports -1 on an error, which makes the loop run zero times and the node count as
    // childless.
    int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count && i < 500; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(node, i, nullptr));
        if (child) {
            if (auto found = findById(child.get(), id, depth + 1)) {
                return found;
            }
        }
    }
    return nullptr;
}

// The screen frame of the fixture's widget with this accessible id, once the application shows it on the
// accessibility bus.
std::optional<AtspiRect> widgetFrame(pid_t pid, const std::string& id) {
    // Each attempt starts again from the desktop and keeps nothing from the one before. An empty
    // result means "not ready yet" and leads to another try, until the limit passes and the caller
    // gets nullopt.
    return waitForValue(
        [&]() -> std::optional<AtspiRect> {
            Accessible desktop(atspi_get_desktop(0));
            int count = atspi_accessible_get_child_count(desktop.get(), nullptr);
            for (int i = 0; i < count; ++i) {
                Accessible application(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
                if (!application ||
                    atspi_accessible_get_process_id(application.get(), nullptr) != static_cast<guint>(pid)) {
                    continue;
                }
                Accessible widget = findById(application.get(), id, 0);
                if (!widget) {
                    // The process was found but not the widget, so this attempt ends without
                    // looking at other applications.
                    return std::nullopt;
                }
                AtspiComponent* component = atspi_accessible_get_component_iface(widget.get());
                if (!component) {
                    return std::nullopt;
                }
                // Screen coordinates, so that centreOf can subtract the window's screen origin.
                // The rectangle is heap memory owned by the caller, hence the copy before g_free.
                AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
                g_object_unref(component);
                if (!rect) {
                    return std::nullopt;
                }
                AtspiRect copy = *rect;
                g_free(rect);
                // A widget without a laid-out size has no usable centre, so this counts as not
                // ready.
                if (copy.width <= 0 || copy.height <= 0) {
                    return std::nullopt;
                }
                return copy;
            }
            return std::nullopt;
        },
        kSettle, Milliseconds(50));
}

// No key and no button is down in the X server.
::testing::AssertionResult nothingHeld(xcb_connection_t* c, xcb_window_t root) {
    std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> keys(
        xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr), &std::free);
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr), &std::free);
    if (!keys || !pointer) {
        return ::testing::AssertionFailure() << "the X server did not answer";
    }
    // The keymap is 32 bytes of 8 bits, one bit per keycode: bit b of byte i is keycode 8 * i + b.
    // Byte 4 with value 32 (bit 5) therefore means keycode 37 is down.
    for (int i = 0; i < 32; ++i) {
        if (keys->keys[i] != 0) {
            return ::testing::AssertionFailure()
                   << "a key is down: byte " << i << " = " << int(keys->keys[i]);
        }
    }
    // The reply's mask also carries modifier bits such as Caps Lock, so only the bits of buttons 1
    // to 3 are tested.
    std::uint16_t buttons = XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 | XCB_KEY_BUT_MASK_BUTTON_3;
    if (pointer->mask & buttons) {
        return ::testing::AssertionFailure() << "a button is down: mask " << pointer->mask;
    }
    return ::testing::AssertionSuccess();
}

// Pointer and keyboard share one poster, which posts through the event service on `display`.
// Checks go through the separate `connection`. GoogleTest builds a new fixture object for each
// test, so the cancel counter starts disarmed.
class InputBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(atspi_init(), 0);          // 1: already initialised by an earlier test
        connection = X11Connection::open();  // the test's own view of the display
        events = std::make_unique<X11EventService>(display, windowServer);
        poster = std::make_shared<PIDEventPoster>(*events);
        // The callback reads cancelAfterChecks at the time of each call, so a test can arm it
        // after SetUp.
        pointer = std::make_unique<WindowPointerInput>(poster, [this] { check(); });
        keyboard = std::make_unique<KeyboardInput>(poster, 0.0005, [this] { check(); });
    }

    void check() {
        // With a value of N, N calls pass and the next one throws: 3 counts down through 2, 1 and
        // 0, then reaches -1 and throws. The counter is then negative, so later calls pass until a
        // test sets it again.
        if (cancelAfterChecks >= 0 && --cancelAfterChecks < 0) {
            throw NativeFailure::helperCancelled();
        }
    }

    // The bounds are a snapshot taken now. If the window moves afterwards the route keeps the old
    // position, which the closed-or-moved test relies on.
    WindowRoute routeOf(const FixtureApp& app, std::uint32_t window) {
        NativePlatform native(windowServer, processes);
        WindowInfo info = native.ownedWindow(app.pid(), window);
        return WindowRoute{native.identity(app.pid()), window, info.bounds};
    }

    // Converts the widget's screen frame to a window-local point. A frame at x 100 with width 60
    // in a window at x 20 gives 100 + 30 - 20 = 110. It throws when no frame appears in time,
    // since ASSERT macros cannot be used in a function that returns a value.
    WindowPoint centreOf(const FixtureApp& app, const WindowRoute& route, const std::string& id) {
        auto frame = widgetFrame(app.pid(), id);
        if (!frame) {
            throw std::runtime_error("no frame for " + id);
        }
        return {frame->x + frame->width / 2.0 - route.bounds.x,
                frame->y + frame->height / 2.0 - route.bounds.y};
    }

    // Compares the whole text, so the partial contents reported while typing is under way do not
    // satisfy it.
    std::optional<FixtureApp::Event> changedTo(FixtureApp& app, const std::string& id,
                                               const std::string& text) {
        return app.waitForEvent(
            [&](const FixtureApp::Event& e) {
                return e["event"] == "changed" && e["id"] == id && e["text"] == text;
            },
            kSettle);
    }

    // Members are built in declaration order and destroyed in reverse. windowServer is constructed
    // from the three members above it, and the poster from the event service, so this order has to
    // stay.
    ProcProcessTable processes;
    SessionLocks locks;
    X11Display display;
    X11WindowServer windowServer{processes, locks, display};
    std::shared_ptr<X11Connection> connection;
    std::unique_ptr<X11EventService> events;
    std::shared_ptr<PIDEventPoster> poster;
    std::unique_ptr<WindowPointerInput> pointer;
    std::unique_ptr<KeyboardInput> keyboard;
    // Negative means no cancellation.
    int cancelAfterChecks = -1;
};

FixtureOptions mainOnly(const std::string& geometry, const std::string& title = "Vek Fixture") {
    FixtureOptions options;
    options.geometry = geometry;
    options.secondWindow = false;
    options.title = title;
    return options;
}

TEST_F(InputBackendTest, TypesUnicodeTextExactlyAndUndoesItsKeyBindings) {
    FixtureApp app(mainOnly("480x420+20+20"));
    // Has to be read before typing starts, as the baseline for the spare keycodes compared below.
    auto before = X11KeyboardMap::read(connection->get());
    ASSERT_TRUE(before);
    const std::string text = "Grüße, señor! Ünïcödé ✓ 😀 <tab>\"q\"";
    keyboard->typeText(text, app.pid());
    EXPECT_TRUE(changedTo(app, "name-entry", text)) << "the entry never showed the typed text";
    auto after = X11KeyboardMap::read(connection->get());
    ASSERT_TRUE(after);
    EXPECT_EQ(before->spareKeycodes(), after->spareKeycodes()) << "a temporary key binding was left behind";
    EXPECT_TRUE(nothingHeld(connection->get(), connection->root()));

    // Ctrl+A selects the whole entry, so a single Delete empties it.
    keyboard->pressKey("a", {"ctrl"}, app.pid());
    keyboard->pressKey("Delete", {}, app.pid());
    EXPECT_TRUE(changedTo(app, "name-entry", ""));
}

TEST_F(InputBackendTest, ClicksDragsAndScrollsWhereTheWidgetsAre) {
    FixtureApp app(mainOnly("480x420+20+20"));
    WindowRoute route = routeOf(app, app.mainWindow());
    pointer->click(route, centreOf(app, route, "press-button"), "left", 1, {});
    EXPECT_TRUE(app.waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "clicked" && e["id"] == "press-button"; },
        kSettle));
    pointer->click(route, centreOf(app, route, "feature-check"), "left", 1, {"shift"});
    EXPECT_TRUE(app.waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "toggled" && e["active"] == true; }, kSettle));

    auto slider = widgetFrame(app.pid(), "volume-slider");
    ASSERT_TRUE(slider);
    WindowPoint from = centreOf(app, route, "volume-slider");
    // Ends 2 pixels inside the slider's right edge at the height of its centre. A slider at x 50
    // with width 300 in a window at x 20 gives 50 + 300 - 2 - 20 = 328.
    WindowPoint to{slider->x + slider->width - 2.0 - route.bounds.x, from.y};
    pointer->drag(route, from, to, 100, 10, "left", {});
    EXPECT_TRUE(app.waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "value" && e["value"].get<double>() > 90; },
        kSettle));
    EXPECT_TRUE(nothingHeld(connection->get(), connection->root()));
}

TEST_F(InputBackendTest, CoveredWindowIsBroughtInFrontBeforeTheClick) {
    FixtureApp back(mainOnly("480x420+20+20", "Back"));
    FixtureApp front(mainOnly("480x420+40+40", "Front"));
    // The two windows overlap at (200, 200), so the window found there tells which is on top.
    // Without this wait the click could come before Front covers Back, and nothing would need
    // raising.
    ASSERT_TRUE(
        waitFor([&] { return windowServer.windowNumberAt(200, 200) == front.mainWindow(); }, kSettle));
    WindowRoute route = routeOf(back, back.mainWindow());
    pointer->click(route, centreOf(back, route, "press-button"), "left", 1, {});
    EXPECT_TRUE(back.waitForEvent(
        [](const FixtureApp::Event& e) { return e["event"] == "clicked" && e["id"] == "press-button"; },
        kSettle));
    // Back has already reported its click, so a short wait is enough to catch a stray one on
    // Front.
    EXPECT_FALSE(front.waitForEvent("clicked", Milliseconds(200)));
}

// The window a click was planned for is gone from the point by the time the click is posted: closed, or
// moved away. The click is refused and the window now under the point gets nothing.
TEST_F(InputBackendTest, WindowClosedOrMovedAfterPlanningGetsNoClickAndNeitherDoesTheOneBelow) {
    // Both windows start at (20, 20) and are 480 wide. A left edge at x 700 takes the target clear
    // of the planned point.
    const std::pair<const char*, const char*> cases[] = {{"closed", "close main"},
                                                         {"moved", "move main 700 560"}};
    for (const auto& [name, command] : cases) {
        SCOPED_TRACE(name);
        FixtureApp below(mainOnly("480x420+20+20", "Below"));
        FixtureApp target(mainOnly("480x420+20+20", "Target"));
        ASSERT_TRUE(
            waitFor([&] { return windowServer.windowNumberAt(200, 200) == target.mainWindow(); }, kSettle));
        // Route and point are taken before the command on purpose, so that the click below works
        // from outdated bounds.
        WindowRoute route = routeOf(target, target.mainWindow());
        WindowPoint point = centreOf(target, route, "press-button");
        target.command(command);
        // Waits until the lower window is the one at this position, so the click meets the changed
        // desktop and does not race the close or move.
        ASSERT_TRUE(
            waitFor([&] { return windowServer.windowNumberAt(200, 200) == below.mainWindow(); }, kSettle));
        NativeFailure failure = failureOf([&] { pointer->click(route, point, "left", 1, {}); });
        EXPECT_EQ(failure.code(), "FOREGROUND_REQUIRED") << failure.message();
        EXPECT_FALSE(below.waitForEvent("clicked", Milliseconds(300)));
        EXPECT_TRUE(nothingHeld(connection->get(), connection->root()));
    }
}

TEST_F(InputBackendTest, CancelledTypingLeavesNoKeyDown) {
    FixtureApp app(mainOnly("480x420+20+20"));
    // Seven checks pass and the eighth throws from within typeText, so the typing is cut off
    // partway.
    cancelAfterChecks = 7;
    EXPECT_THROW(keyboard->typeText("abcdefghijklmnopé", app.pid()), NativeFailure);
    EXPECT_TRUE(nothingHeld(connection->get(), connection->root()));
    // The previous throw left the counter negative, so it has to be armed again. The fourth check
    // now throws during a chord of three modifiers and a key, and any of them still down would
    // show in the keymap.
    cancelAfterChecks = 3;
    EXPECT_THROW(keyboard->pressKey("a", {"ctrl", "shift", "alt"}, app.pid()), NativeFailure);
    EXPECT_TRUE(nothingHeld(connection->get(), connection->root()));
}

}  // namespace
}  // namespace vek::e2e
