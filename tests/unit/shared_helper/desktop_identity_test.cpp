/*
 * Checks what makes two desktops count as the same one. DesktopIdentity is read from environment
 * variables, with the display normalised, and text() flattens it into the string that is hashed
 * with a build into the runtime key and with the executable path into a lock name. Desktops that
 * are the same must therefore give identical text, and different ones must not. ScopedEnvironment
 * sets the variables for each test.
 */
#include "shared_helper/desktop_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "shared_helper/runtime_directory.h"
#include "shared_helper/runtime_key.h"
#include "temporary_directory.h"

namespace vek {
namespace {

TEST(DesktopIdentity, DisplaysNamingTheSameServerNormaliseAlike) {
    struct Case {
        const char* given;
        const char* normalised;
    };
    // A unix host, the screen and leading zeros are dropped: ":00.0" loses its screen, then 00
    // becomes 0, giving ":0". Other host names stay, so localhost:10 does not become ":10".
    const Case cases[] = {
        {":1", ":1"},
        {":1.0", ":1"},
        {":1.3", ":1"},
        {"unix:1", ":1"},
        {"unix:1.0", ":1"},
        {":01", ":1"},
        {":0", ":0"},
        {":00.0", ":0"},
        {"host:2.0", "host:2"},
        {"localhost:10", "localhost:10"},
        // Not of the form [host]:number[.screen]: kept as given, so the identity stays stable and no
        // other display is ever assumed.
        {"", ""},
        {":", ":"},
        {"host:", "host:"},
        {":x", ":x"},
        {":1.", ":1."},
        {":1.x", ":1.x"},
        {"1", "1"},
        {":99999999999", ":99999999999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normaliseDisplay(c.given), c.normalised) << c.given;
    }
}

TEST(DesktopIdentity, EveryMemberChangesTheIdentity) {
    ScopedEnvironment display("DISPLAY", ":5.0");
    ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus-a");
    // Set explicitly, so the desktop on which the tests run cannot influence the result.
    ScopedEnvironment accessibility("AT_SPI_BUS_ADDRESS", nullptr);
    ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
    DesktopIdentity base = DesktopIdentity::fromEnvironment();
    EXPECT_EQ(base.display, ":5");
    EXPECT_EQ(base.sessionBus, "unix:path=/run/user/0/bus-a");

    DesktopIdentity sameDisplay = base;
    sameDisplay.display = normaliseDisplay("unix:5");
    EXPECT_EQ(sameDisplay.text(), base.text());

    // Each copy differs from base in one member, so a member left out of text() would show up as
    // an equal text.
    DesktopIdentity otherDisplay = base;
    otherDisplay.display = ":6";
    DesktopIdentity otherBus = base;
    otherBus.sessionBus = "unix:path=/run/user/0/bus-b";
    DesktopIdentity otherAccessibility = base;
    otherAccessibility.accessibilityBus = "unix:path=/tmp/a11y";
    DesktopIdentity otherWayland = base;
    otherWayland.wayland = "wayland-0";
    for (const DesktopIdentity* other : {&otherDisplay, &otherBus, &otherAccessibility, &otherWayland}) {
        EXPECT_NE(other->text(), base.text());
    }

    // A member cannot forge another member's line.
    DesktopIdentity forged;
    // Written raw, this line feed would begin a line of its own reading session-bus=x.
    forged.display = ":1\nsession-bus=x";
    DesktopIdentity honest;
    honest.display = ":1";
    honest.sessionBus = "x";
    EXPECT_NE(forged.text(), honest.text());
}

TEST(DesktopIdentity, SessionBusFallsBackToTheUserSocketOnly) {
    TemporaryDirectory runtime;
    ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // With the bus variable gone, this directory is where a user socket would be looked for.
    ScopedEnvironment runtimeDirectory("XDG_RUNTIME_DIR", runtime.path().string().c_str());
    // No socket there: no session bus (the backend never autolaunches one).
    EXPECT_EQ(DesktopIdentity::fromEnvironment().sessionBus, "");
}

TEST(DesktopIdentity, RuntimeKeyDependsOnBuildAndDesktop) {
    const std::string build(64, 'a');
    DesktopIdentity first{":1", "unix:path=/a", "", ""};
    DesktopIdentity second{":2", "unix:path=/a", "", ""};
    std::string key = runtime_key::forDesktop(build, first.text());
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key, runtime_key::forDesktop(build, first.text()));
    EXPECT_NE(key, runtime_key::forDesktop(build, second.text()));
    EXPECT_NE(key, runtime_key::forDesktop(std::string(64, 'b'), first.text()));
    // Fixes the formula itself. The socket, ready record and version lock are named after the key,
    // so processes that computed it differently would never find each other.
    EXPECT_EQ(key, runtime_key::sha256Hex(build + "\n" + first.text()));
}

TEST(DesktopIdentity, ExecutableLockIsPerDesktop) {
    // The desktop is not captured at construction: executableLockPath() reads the environment at
    // each call, which is why one object can be used for all displays below.
    RuntimeDirectory runtime("/run/x", std::string(64, 'a'), 1.0);
    ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/a");
    std::string onFirst;
    {
        ScopedEnvironment display("DISPLAY", ":1");
        onFirst = runtime.executableLockPath();
    }
    // ":1.0" normalises to ":1", so both spellings must contend for the same lock.
    ScopedEnvironment display("DISPLAY", ":1.0");
    EXPECT_EQ(runtime.executableLockPath(), onFirst);
    ScopedEnvironment other("DISPLAY", ":2");
    EXPECT_NE(runtime.executableLockPath(), onFirst);
}

}  // namespace
}  // namespace vek
