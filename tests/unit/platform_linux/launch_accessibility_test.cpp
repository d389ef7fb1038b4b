// What launchApp gives an application so that its tree is on from the start: the table per program, and
// the Exec rewrite that puts a switch after the program without disturbing quoting or field codes.
#include "platform/linux/launch_accessibility.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temporary_directory.h"

namespace vek {
namespace {

TEST(LaunchAccessibility, EveryLaunchGetsTheToolkitSwitchesAndOnlyChromiumItsFlag) {
    struct Case {
        std::string executable;
        bool chromium;
    };
    const Case cases[] = {
        {"/usr/bin/chromium", true},
        {"/usr/bin/google-chrome-stable", true},
        {"/usr/bin/electron", true},
        {"/usr/bin/featherpad", false},
        {"/usr/lib/firefox-esr/firefox-esr", false},
        {"/usr/bin/chromium-launcher-of-something-else", false},
        {"", false},
    };
    for (const Case& c : cases) {
        LaunchAccessibility additions = launchAccessibilityFor(c.executable);
        EXPECT_EQ(additions.arguments.empty(), !c.chromium) << c.executable;
        auto has = [&](const std::string& name, const std::string& value) {
            for (const auto& [n, v] : additions.environment) {
                if (n == name && v == value) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(has("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1")) << c.executable;
        EXPECT_TRUE(has("GNOME_ACCESSIBILITY", "1")) << c.executable;
        EXPECT_EQ(additions.unset, std::vector<std::string>{"NO_AT_BRIDGE"}) << c.executable;
    }
}

// Electron applications and Google Chrome's real binary carry Chromium's sandbox helper beside them.
TEST(LaunchAccessibility, AProgramWithChromiumsSandboxHelperBesideItIsChromium) {
    TemporaryDirectory directory;
    std::ofstream(directory.path() / "chrome-sandbox") << "";
    EXPECT_EQ(launchAccessibilityFor((directory.path() / "some-electron-app").string()).arguments,
              std::vector<std::string>{"--force-renderer-accessibility"});
}

TEST(LaunchAccessibility, ExecGetsTheArgumentsRightAfterItsProgram) {
    const std::vector<std::string> flag = {"--force-renderer-accessibility"};
    struct Case {
        std::string exec;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/usr/bin/chromium %U", "/usr/bin/chromium --force-renderer-accessibility %U"},
        {"chromium", "chromium --force-renderer-accessibility"},
        // env's assignments come before the program; the switch belongs to the program, not to env.
        {"env LANG=C chromium --incognito %U",
         "env LANG=C chromium --force-renderer-accessibility --incognito %U"},
        // quoted words stay one word each, field codes and literal percents stay as they were
        {"\"/opt/My App/app\" --title \"a $b\" --x=%% %F",
         "\"/opt/My App/app\" --force-renderer-accessibility --title \"a \\$b\" --x=%% %F"},
        // already there: unchanged, not doubled
        {"chromium --force-renderer-accessibility %U", "chromium --force-renderer-accessibility %U"},
        // nothing to run
        {"", std::nullopt},
        {"\"unterminated", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(execWithArguments(c.exec, flag), c.expected) << c.exec;
    }
    EXPECT_EQ(execWithArguments("app %U", {}), "app %U");
}

}  // namespace
}  // namespace vek
