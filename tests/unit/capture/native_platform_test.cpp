/*
 * Checks how NativePlatform turns raw facts from the window server and the process table into
 * session state, window lists and process identities. Each test sets up the fake desktop, calls
 * the platform object built over it and compares the cleaned result or the failure it throws.
 * Missing data is a recurring theme: some of it gets a default, some drops the entry and some
 * makes the answer unknown.
 */
#include "capture/native_platform.h"

#include <gtest/gtest.h>

#include "failure_of.h"
#include "fake_desktop/fake_desktop.h"
#include "protocol/native_failure.h"

namespace vek {
namespace {

using testing::FakeDesktop;
using testing::FakeWindowServer;

class NativePlatformTest : public ::testing::Test {
protected:
    // Must come before native, which is constructed from this desktop's platform.
    FakeDesktop desktop;
    NativePlatform native{desktop.platform()};
};

TEST_F(NativePlatformTest, SessionIsLockedWhenAnyoneSaysSoAndUnlockedOnlyWhenTheDisplayAnswers) {
    struct Case {
        // The first fact says whether the display answers, and the other two are separate lock
        // reports. One positive report is enough for locked; with none, a silent display leaves
        // the state unknown even when both reports say false.
        SessionFacts facts;
        std::optional<bool> expected;
    } cases[] = {
        {{true, true, false}, true},  // a lock wins over an answering display
        {{true, false, true}, true},
        {{false, true, std::nullopt}, true},
        {{true, false, false}, false},
        {{true, std::nullopt, std::nullopt}, false},  // nobody keeps locks: a dedicated desktop
        {{false, std::nullopt, std::nullopt}, std::nullopt},
        {{false, false, false}, std::nullopt},
    };
    for (const auto& c : cases) {
        desktop.windowServer.setSessionFacts(c.facts);
        EXPECT_EQ(native.sessionLocked(), c.expected);
    }
}

TEST_F(NativePlatformTest, RequireUnlockedPassesOnlyAVerifiedUnlockedSession) {
    EXPECT_NO_THROW(NativePlatform::requireUnlocked(false));
    // An unknown state is refused just like a locked one, but under its own code, so a caller can
    // tell the two apart.
    auto unknown = failureOf([] { NativePlatform::requireUnlocked(std::nullopt); });
    EXPECT_EQ(unknown.code(), "SESSION_UNAVAILABLE");
    EXPECT_EQ(unknown.message(), "No unlocked console session could be verified");
    auto locked = failureOf([] { NativePlatform::requireUnlocked(true); });
    EXPECT_EQ(locked.code(), "SESSION_LOCKED");
    EXPECT_EQ(locked.message(), "macOS is locked; unlock it and read fresh state before resuming");
}

TEST_F(NativePlatformTest, DefaultListKeepsLayerZeroWithSpacesAndTheFullListKeepsAllWithout) {
    desktop.processes.addProcess(10, "editor", "/usr/bin/editor");
    desktop.processes.addProcess(11, "panel", "/usr/bin/panel");
    desktop.windowServer.addWindow(FakeWindowServer::window(1, 10, "Document", 10, 20, 300, 200));
    auto dock = FakeWindowServer::window(2, 11, "", 0, 0, 1000, 30);
    dock.layer = windowlayer::kDock;
    desktop.windowServer.addWindow(dock);
    auto other = FakeWindowServer::window(3, 10, "Elsewhere", 0, 0, 50, 50);
    other.isOnScreen = false;
    // Placed behind the others, so it comes last in the front-to-back order that both lists keep.
    desktop.windowServer.addWindow(other, /*inFront=*/false);
    // Only this window is put on another space, so the default list reports it as not on the
    // current one.
    desktop.windowServer.setWindowSpaces(3, std::vector<RawSpaceNumber>{2});

    auto normal = native.windows(false);
    ASSERT_EQ(normal.size(), 2u);
    EXPECT_EQ(normal[0].windowID, 1u);
    EXPECT_EQ(normal[0].appName, "editor");
    EXPECT_EQ(normal[0].title, "Document");
    EXPECT_EQ(normal[0].bounds, (WindowBounds{10, 20, 300, 200}));
    EXPECT_TRUE(normal[0].isOnScreen);
    EXPECT_EQ(normal[0].onCurrentSpace, true);
    EXPECT_EQ(normal[1].windowID, 3u);
    EXPECT_FALSE(normal[1].isOnScreen);
    EXPECT_EQ(normal[1].onCurrentSpace, false);

    auto all = native.windows(true);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].windowID, 2u);  // front to back, the dock included
    for (const auto& window : all) {
        // The full list leaves the space answer empty for each window, so a caller must not read
        // it as "not on this space".
        EXPECT_EQ(window.onCurrentSpace, std::nullopt);
    }
}

TEST_F(NativePlatformTest, EntriesMissingDataAreDefaultedOrSkipped) {
    RawWindowEntry bare;
    // An entry without a layer still shows up in the default list, so a missing layer is treated
    // as layer zero.
    bare.number = 5;
    bare.ownerPID = 50;  // no layer, bounds, names or on-screen flag
    RawWindowEntry partial = bare;
    partial.number = 6;
    // Only the second and third numbers are given; the missing first and last become 0, which
    // makes the expected bounds 0, 4, 8, 0.
    partial.bounds = RawWindowBounds{std::nullopt, 4, 8, std::nullopt};
    RawWindowEntry noNumber = bare;
    noNumber.number.reset();
    RawWindowEntry noOwner = bare;
    noOwner.number = 7;
    noOwner.ownerPID.reset();
    // Each added window goes in front of the earlier ones, so the last one, bare, is listed first
    // and partial second. The entries without a number or an owner are dropped.
    for (auto entry : {noOwner, noNumber, partial, bare}) {
        desktop.windowServer.addWindow(entry);
    }

    auto windows = native.windows(false);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].windowID, 5u);
    EXPECT_EQ(windows[0].title, "");
    EXPECT_EQ(windows[0].appName, "");
    EXPECT_EQ(windows[0].bounds, (WindowBounds{0, 0, 0, 0}));
    EXPECT_FALSE(windows[0].isOnScreen);
    EXPECT_EQ(windows[1].bounds, (WindowBounds{0, 4, 8, 0}));

    desktop.windowServer.setWindowListAvailable(false);
    // An unavailable window list gives an empty result and not a failure, so callers cannot tell
    // it from a desktop without windows.
    EXPECT_TRUE(native.windows(false).empty());
    EXPECT_TRUE(native.windows(true).empty());
}

TEST_F(NativePlatformTest, OwnedWindowFindsAnyLayerAndRefusesGoneOrForeignWindows) {
    desktop.processes.addProcess(10, "editor", "/usr/bin/editor");
    auto palette = FakeWindowServer::window(4, 10, "Palette", 0, 0, 40, 40);
    // The default list would leave this layer out, so finding the window shows that the lookup is
    // not limited to layer zero.
    palette.layer = windowlayer::kOverlay;
    desktop.windowServer.addWindow(palette);
    EXPECT_EQ(native.ownedWindow(10, 4).title, "Palette");

    // The window exists but has another owner, and the message differs from the one for a closed
    // window although the code is the same.
    auto foreign = failureOf([&] { native.ownedWindow(11, 4); });
    EXPECT_EQ(foreign.code(), "WINDOW_UNAVAILABLE");
    EXPECT_EQ(foreign.message(), "Window belongs to another application");

    desktop.windowServer.removeWindow(4);
    auto gone = failureOf([&] { native.ownedWindow(10, 4); });
    EXPECT_EQ(gone.code(), "WINDOW_UNAVAILABLE");
    EXPECT_EQ(gone.message(), "Window closed or is unavailable; refresh getWindows");
}

TEST_F(NativePlatformTest, IdentityHoldsUntilThePidIsReusedOrTheProcessIsGone) {
    auto started = desktop.processes.addProcess(20, "app", "/usr/bin/app");
    auto identity = native.identity(20);
    EXPECT_EQ(identity, (ProcessIdentity{20, started.seconds, started.microseconds}));
    EXPECT_NO_THROW(native.verify(identity));

    // The pid is alive again but belongs to a new process, so the stored start time no longer
    // matches and the failure is STALE_APP. Once the process has exited there is nothing to
    // compare, which gives APP_UNAVAILABLE instead.
    desktop.processes.reusePid(20, "other", "/usr/bin/other");
    auto stale = failureOf([&] { native.verify(identity); });
    EXPECT_EQ(stale.code(), "STALE_APP");
    EXPECT_EQ(stale.message(), "Application process changed; call getApp again");

    desktop.processes.exitProcess(20);
    for (auto failure :
         {failureOf([&] { native.verify(identity); }), failureOf([&] { native.identity(20); })}) {
        EXPECT_EQ(failure.code(), "APP_UNAVAILABLE");
        EXPECT_EQ(failure.message(), "Target application exited or cannot be inspected; select it again");
    }
}

TEST_F(NativePlatformTest, UninspectableProcessIsUnavailable) {
    desktop.processes.addProcess(21, "root-daemon", "/usr/sbin/daemon");
    // Taken while the process can still be inspected, because verify needs an identity from before
    // access was lost.
    auto identity = native.identity(21);
    desktop.processes.setProcessInspectable(21, false);
    EXPECT_EQ(failureOf([&] { native.identity(21); }).code(), "APP_UNAVAILABLE");
    EXPECT_EQ(failureOf([&] { native.verify(identity); }).code(), "APP_UNAVAILABLE");
}

TEST_F(NativePlatformTest, ExecutablePathIsCutAtTheFirstZeroAndDecodedLossily) {
    desktop.processes.addProcess(30, "app", "/usr/bin/app");
    // Pairs the raw path bytes with the expected text. A truncated sequence becomes one U+FFFD
    // while an encoded surrogate becomes three, and the explicit length of 11 keeps the zero byte
    // and the tail in the raw string. An empty path counts as no path.
    struct Case {
        std::optional<std::string> raw;
        std::optional<std::string> expected;
    } cases[] = {
        {std::string("/usr/bin/app"), std::string("/usr/bin/app")},
        {std::string("/opt/caf\xC3\xA9/run"), std::string("/opt/caf\xC3\xA9/run")},
        {std::string("/opt/caf\xE9/run"), std::string("/opt/caf\xEF\xBF\xBD/run")},
        {std::string("/opt/\xE2\x82/x"), std::string("/opt/\xEF\xBF\xBD/x")},  // truncated sequence
        {std::string("/opt/\xED\xA0\x80"),
         std::string("/opt/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},  // surrogate
        {std::string("/bin/a\0tail", 11), std::string("/bin/a")},
        {std::string(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        desktop.processes.setExecutablePath(30, c.raw);
        EXPECT_EQ(native.executablePath(30), c.expected);
    }
    // No process was registered under this pid, so the answer is empty and not a failure.
    EXPECT_EQ(native.executablePath(31), std::nullopt);
}

TEST_F(NativePlatformTest, FrontPIDIsOnlyAPositiveProcessId) {
    // Zero and negative numbers are treated like a missing front process, so callers get either a
    // positive pid or nothing.
    for (auto [raw, expected] :
         std::initializer_list<std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>>{
             {std::nullopt, std::nullopt}, {0, std::nullopt}, {-4, std::nullopt}, {42, 42}}) {
        desktop.windowServer.setFrontProcess(raw);
        EXPECT_EQ(native.frontPID(), expected);
    }
}

}  // namespace
}  // namespace vek
