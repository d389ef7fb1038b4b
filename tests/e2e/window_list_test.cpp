// The Linux window server and process table on a real desktop, seen through build/platform_probe (the
// backend's view as JSON lines) and compared with what xwininfo and xprop report for the fixture's
// windows: pid, title, outer frame, layer, desktop, stacking order, front process and process identity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/e2e_paths.h"
#include "e2e/fixture_app.h"
#include "e2e/wait_for.h"
#include "e2e/x11_oracle.h"

namespace vek::e2e {
namespace {

using Json = nlohmann::json;
// Upper bound for each poll below. Most polls start a new probe process per try, so one try costs
// far more than a function call.
constexpr Milliseconds kSettle(5000);

// Each call starts a new process and reads its output to the end, one JSON value per line, so the
// result is a snapshot and two calls may see different desktops. A line that is not JSON throws
// out of the running test.
std::vector<Json> probe(const std::vector<std::string>& arguments = {}) {
    ChildOptions options;
    options.arguments = {buildPath("platform_probe")};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.pipeStdin = false;
    ChildProcess child(std::move(options));
    std::vector<Json> lines;
    while (auto line = child.readLine(Milliseconds(10000)))
        lines.push_back(Json::parse(*line));
    // A bad exit status marks the test as failed but does not stop it; the lines read so far are
    // still returned.
    EXPECT_EQ(child.wait(Milliseconds(10000)), 0) << "platform_probe failed";
    return lines;
}

// Returns a copy of the first match, or nothing. The lines are const, and the const operator[] of
// the JSON library needs the key to exist, so each line must carry "kind".
std::optional<Json> probeLine(const std::vector<Json>& lines, const std::string& kind) {
    for (const auto& line : lines) {
        if (line["kind"] == kind)
            return line;
    }
    return std::nullopt;
}

// Runs its own probe on every call, which makes it fit for polling. Where several facts must come
// from the same moment, take them from one probe() result instead.
std::optional<Json> listedWindow(std::uint32_t window) {
    for (const auto& line : probe()) {
        if (line["kind"] == "window" && line["windowId"] == window)
            return line;
    }
    return std::nullopt;
}

// The probe's bounds equal the frame that xwininfo and _NET_FRAME_EXTENTS give, and that frame is the
// expected one.
::testing::AssertionResult framesAgree(const Json& listed, const XWindowFacts& facts) {
    const auto& bounds = listed["bounds"];
    // A window may be listed without usable bounds; checking first turns that into a readable
    // failure instead of an invalid lookup by key.
    if (!bounds.is_object())
        return ::testing::AssertionFailure() << "no bounds: " << listed.dump();
    if (bounds["x"] != facts.outerX() || bounds["y"] != facts.outerY() ||
        bounds["width"] != facts.outerWidth() || bounds["height"] != facts.outerHeight()) {
        return ::testing::AssertionFailure()
               << "listed " << bounds.dump() << ", xwininfo and frame extents give " << facts.outerX() << ","
               << facts.outerY() << " " << facts.outerWidth() << "x" << facts.outerHeight();
    }
    return ::testing::AssertionSuccess();
}

// A missing window or missing bounds count as "not yet" rather than as an error, so a poll can go
// on until the window has settled.
bool boundsAre(const std::optional<Json>& listed, int x, int y, int width, int height) {
    if (!listed || !(*listed)["bounds"].is_object())
        return false;
    const auto& bounds = (*listed)["bounds"];
    return bounds["x"] == x && bounds["y"] == y && bounds["width"] == width && bounds["height"] == height;
}

// Geometry is width x height + x + y of the content. The main window's content ends at x = 60 +
// 420 = 480 and the second starts at 640, so they stay apart unless the frames fill the gap of 160
// pixels.
FixtureOptions placedFixture() {
    FixtureOptions options;
    options.title = "List Main";
    options.secondTitle = "List Second";
    options.geometry = "420x300+60+50";
    options.secondGeometry = "300x200+640+90";
    return options;
}

TEST(WindowList, ShowsTheFixtureWindowsAsTheWindowManagerSeesThem) {
    FixtureApp app(placedFixture());
    // The window manager focuses a new window a moment after it is mapped; the front process is compared
    // below, so the probe must not run while nothing is active yet.
    ASSERT_TRUE(waitFor(
        [&] {
            // Either window will do, as both belong to the fixture and the front process is
            // compared by pid.
            auto active = xActiveWindow();
            return active && (*active == app.mainWindow() || *active == *app.secondWindow());
        },
        kSettle));
    // This one snapshot serves the window facts, the stacking order, the front process and the
    // session, so these are not compared across different probe runs.
    auto lines = probe();
    for (auto window : {app.mainWindow(), *app.secondWindow()}) {
        SCOPED_TRACE(window);
        auto facts = xWindowFacts(window);
        ASSERT_TRUE(facts);
        std::optional<Json> listed;
        for (const auto& line : lines) {
            if (line["kind"] == "window" && line["windowId"] == window)
                listed = line;
        }
        ASSERT_TRUE(listed) << "window missing from the list";
        EXPECT_EQ((*listed)["pid"], app.pid());
        EXPECT_EQ((*listed)["appName"], "vek-fixture-app");
        EXPECT_EQ((*listed)["title"], facts->title);
        EXPECT_EQ((*listed)["layer"], 0);
        EXPECT_EQ((*listed)["isOnScreen"], true);
        EXPECT_EQ((*listed)["onCurrentSpace"], true);
        // The X side counts desktops from 0 and the probe's spaces count from 1, so desktop 0 must
        // be listed as [1].
        EXPECT_EQ((*listed)["spaces"], Json::array({*facts->desktop + 1}));
        EXPECT_TRUE(framesAgree(*listed, *facts));
    }
    // And that frame is where the application asked for it, with the size it asked for inside.
    auto main = xWindowFacts(app.mainWindow());
    // The position is that of the outer frame while the requested size is that of the content, so
    // the frame widths are added. With side borders of 1 pixel each, 420 would become 422.
    EXPECT_TRUE(boundsAre(listedWindow(app.mainWindow()), 60, 50, 420 + main->frameLeft + main->frameRight,
                          300 + main->frameTop + main->frameBottom));
    EXPECT_EQ((*listedWindow(*app.secondWindow()))["title"], "List Second");

    // Front to back is the window manager's stacking order reversed.
    std::vector<std::uint32_t> listedOrder;
    for (const auto& line : lines) {
        if (line["kind"] == "window")
            listedOrder.push_back(line["windowId"].get<std::uint32_t>());
    }
    // The whole lists are compared, so a window that only one side reports fails here too, not
    // just a wrong order.
    auto stacking = xClientStacking();
    EXPECT_EQ(listedOrder, std::vector<std::uint32_t>(stacking.rbegin(), stacking.rend()));

    auto active = xActiveWindow();
    ASSERT_TRUE(active);
    EXPECT_EQ((*probeLine(lines, "front"))["pid"], xWindowFacts(*active)->pid);
    auto session = probeLine(lines, "session");
    EXPECT_EQ((*session)["locked"], false) << "a testbed has no screen locker";
    EXPECT_EQ((*session)["displayReachable"], true);
}

TEST(WindowList, SeesMovedAndResizedWindows) {
    FixtureApp app(placedFixture());
    auto before = xWindowFacts(app.mainWindow());
    ASSERT_TRUE(before);
    app.command("move main 200 160");
    // The outer size is taken before the move, so the wait below also proves that moving leaves
    // the size alone.
    int width = before->outerWidth();
    int height = before->outerHeight();
    EXPECT_TRUE(
        waitFor([&] { return boundsAre(listedWindow(app.mainWindow()), 200, 160, width, height); }, kSettle))
        << listedWindow(app.mainWindow())->dump();

    app.command("resize main 520 360");
    // The resize command sets the content size, so the expected outer size adds the frame extents
    // measured at the start. The position must stay at 200,160.
    int grownWidth = 520 + before->frameLeft + before->frameRight;
    int grownHeight = 360 + before->frameTop + before->frameBottom;
    EXPECT_TRUE(
        waitFor([&] { return boundsAre(listedWindow(app.mainWindow()), 200, 160, grownWidth, grownHeight); },
                kSettle))
        << listedWindow(app.mainWindow())->dump();
    EXPECT_TRUE(framesAgree(*listedWindow(app.mainWindow()), *xWindowFacts(app.mainWindow())));
}

TEST(WindowList, DropsAClosedWindowAndKeepsTheOther) {
    FixtureApp app(placedFixture());
    // Without this check the wait for the window to vanish would succeed at once if it had never
    // been listed.
    ASSERT_TRUE(listedWindow(*app.secondWindow()));
    app.command("close second");
    EXPECT_TRUE(waitFor([&] { return !listedWindow(*app.secondWindow()); }, kSettle));
    EXPECT_TRUE(listedWindow(app.mainWindow()));

    // Kept because the process is gone after quit(). The search below goes by pid, not window id,
    // so it covers every window the fixture had.
    auto pid = app.pid();
    ASSERT_EQ(app.quit(), 0);
    EXPECT_TRUE(waitFor(
        [&] {
            auto lines = probe();
            return std::none_of(lines.begin(), lines.end(), [&](const Json& line) {
                return line["kind"] == "window" && line["pid"] == pid;
            });
        },
        kSettle));
}

TEST(WindowList, NamesTheWindowADialogBelongsTo) {
    FixtureApp app(placedFixture());
    app.command("dialog");
    // The test has no id for the dialog, so it looks for the title in fresh probes until one lists
    // it.
    std::optional<Json> dialog = waitForValue(
        [&]() -> std::optional<Json> {
            for (const auto& line : probe()) {
                if (line["kind"] == "window" && line["title"] == "Fixture Dialog")
                    return line;
            }
            return std::nullopt;
        },
        kSettle);
    ASSERT_TRUE(dialog);
    EXPECT_EQ((*dialog)["transientFor"], app.mainWindow());
    // A JSON null equals nullptr, which is how a window without an owner reads here.
    EXPECT_EQ((*listedWindow(app.mainWindow()))["transientFor"], nullptr);
}

TEST(WindowList, PlacesWindowsOnTheirDesktops) {
    FixtureApp app(placedFixture());
    // The command counts desktops from 0, so desktop 2 appears as space 3 in the probe and as 2 in
    // the X facts below.
    app.command("desktop second 2");
    EXPECT_TRUE(waitFor(
        [&] {
            auto listed = listedWindow(*app.secondWindow());
            return listed && (*listed)["spaces"] == Json::array({3});
        },
        kSettle))
        << listedWindow(*app.secondWindow())->dump();
    auto away = listedWindow(*app.secondWindow());
    EXPECT_EQ((*away)["onCurrentSpace"], false);
    EXPECT_EQ((*away)["isOnScreen"], false);
    EXPECT_EQ(xWindowFacts(*app.secondWindow())->desktop, 2);

    app.command("stick main");
    // 0xFFFFFFFF is the window manager convention for "on all desktops". Waiting for it on the X
    // side first lets a single probe afterwards be enough.
    EXPECT_TRUE(waitFor([&] { return xWindowFacts(app.mainWindow())->desktop == 0xFFFFFFFF; }, kSettle));
    auto everywhere = listedWindow(app.mainWindow());
    ASSERT_TRUE(everywhere);
    EXPECT_EQ((*everywhere)["onCurrentSpace"], true);
    EXPECT_EQ((*everywhere)["spaces"], Json::array({1, 2, 3, 4})) << "openbox starts with four desktops";
}

// The start time as the kernel keeps it (clock ticks after boot), for a plausibility check that does not
// share the backend's arithmetic.
std::optional<double> startSecondsAfterEpoch(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);  // one line; the name in parentheses may hold spaces, never a line feed
    // The name may itself contain a closing parenthesis, as in "12 (a) b) S 1", so only the last
    // one marks its end.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // Skips the parenthesis and the space after it, so the first word read is field 3, the process
    // state.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Counting starts at 3 to match the kernel's field numbers, so the loop stops with field 22,
    // the start time in ticks, left in the string.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    std::ifstream system("/proc/stat");
    std::string key;
    double bootTime = 0;
    while (system >> key) {
        if (key == "btime")
            system >> bootTime;
    }
    // Boot time is in seconds since the epoch. With a boot time of 1000, 250 ticks and 100 ticks
    // per second, the result is 1002.5.
    return bootTime + std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Gives a JSON null when no identity line came back; contains() is false on null, so callers can
// assert on it directly.
Json identityOf(pid_t pid) {
    auto lines = probe({"--pid", std::to_string(pid)});
    auto identity = probeLine(lines, "identity");
    return identity ? *identity : Json();
}

TEST(ProcessIdentity, TellsAReusedPidApartByItsStartTime) {
    if (!testbedIsolated())
        GTEST_SKIP() << "needs the testbed's own PID namespace to reuse a pid on purpose";
    ChildOptions sleeper;
    sleeper.arguments = {"sleep", "60"};
    sleeper.pipeStdin = false;
    sleeper.captureStdout = false;

    auto first = std::make_unique<ChildProcess>(sleeper);
    pid_t pid = first->pid();
    auto firstIdentity = identityOf(pid);
    ASSERT_TRUE(firstIdentity.contains("startedSeconds")) << firstIdentity.dump();
    EXPECT_EQ(identityOf(pid), firstIdentity) << "the same process run keeps its identity";
    auto expected = startSecondsAfterEpoch(pid);
    ASSERT_TRUE(expected);
    double reported = firstIdentity["startedSeconds"].get<double>() +
                      firstIdentity["startedMicroseconds"].get<double>() / 1e6;
    // The kernel gives the boot time in whole seconds, so the two values may differ by a fraction
    // of a second.
    EXPECT_NEAR(reported, *expected, 1.0);
    EXPECT_EQ(firstIdentity["executablePath"], "/usr/bin/sleep");
    // Ends the first run so that its pid becomes free; both the error expected next and the reuse
    // below depend on that.
    first.reset();

    EXPECT_EQ(identityOf(pid)["error"]["code"], "APP_UNAVAILABLE");

    // Start times count clock ticks (10 ms): the next run of the pid must start in a later tick.
    std::this_thread::sleep_for(Milliseconds(30));
    std::unique_ptr<ChildProcess> second;
    // A candidate that got another pid is destroyed at the end of its round, and the number is set
    // again before the next try.
    for (int attempt = 0; attempt < 20 && !second; ++attempt) {
        // The next process of this namespace gets last pid + 1; something else may fork in between.
        std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
        // The temporary stream above is closed at the end of its statement, so the number is
        // written before this fork. For pid 57 it writes 56.
        auto candidate = std::make_unique<ChildProcess>(sleeper);
        if (candidate->pid() == pid)
            second = std::move(candidate);
    }
    ASSERT_TRUE(second) << "could not get pid " << pid << " again";
    auto secondIdentity = identityOf(pid);
    ASSERT_TRUE(secondIdentity.contains("startedSeconds")) << secondIdentity.dump();
    // Compared as a pair because both runs may start within the same second and then differ only
    // in the microseconds.
    EXPECT_NE(std::make_pair(secondIdentity["startedSeconds"], secondIdentity["startedMicroseconds"]),
              std::make_pair(firstIdentity["startedSeconds"], firstIdentity["startedMicroseconds"]));
}

}  // namespace
}  // namespace vek::e2e
