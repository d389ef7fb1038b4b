// The test desktop that every end-to-end test runs on (scripts/testbed): what it offers the command, and
// how it passes on exit statuses and input and cleans up. Runs inside a testbed itself; the life-cycle
// cases start further testbeds inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/e2e_paths.h"
#include "e2e/wait_for.h"
#include "e2e/x11_oracle.h"

namespace vek::e2e {
namespace {

struct Output {
    int status = -1;
    std::string text;
};

Output runCapturing(std::vector<std::string> arguments, std::string input = {},
                    std::vector<std::pair<std::string, std::string>> environment = {}) {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    ChildProcess child(std::move(options));
    child.write(input);
    child.closeStdin();
    Output output;
    while (auto line = child.readLine(Milliseconds(20000)))
        output.text += *line + "\n";
    output.status = child.wait(Milliseconds(20000)).value_or(-1);
    return output;
}

std::string busCall(const std::vector<std::string>& call) {
    std::vector<std::string> arguments = {"dbus-send", "--session", "--print-reply=literal",
                                          "--reply-timeout=5000"};
    arguments.insert(arguments.end(), call.begin(), call.end());
    auto output = runCapturing(arguments);
    EXPECT_EQ(output.status, 0) << "dbus-send " << call.back();
    return output.text;
}

TEST(Testbed, ProvidesADisplayManagedByOpenbox) {
    ASSERT_TRUE(onTestbed()) << "run this program through scripts/testbed";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    auto check = runCapturing({"xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"});
    ASSERT_EQ(check.status, 0);
    auto id = check.text.substr(check.text.find("0x"));
    auto name = runCapturing({"xprop", "-notype", "-id", id.substr(0, id.find('\n')), "_NET_WM_NAME"});
    EXPECT_NE(name.text.find("\"Openbox\""), std::string::npos) << name.text;
    EXPECT_TRUE(xClientStacking().empty()) << "a fresh desktop shows no windows";
    EXPECT_EQ(xCurrentDesktop(), 0);
}

TEST(Testbed, AccessibilityBusAnswersAndCanBeSwitchedOn) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    auto address = busCall({"--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
    EXPECT_NE(address.find("unix:"), std::string::npos) << address;
    // The product switches toolkits' accessibility on through this property; it must be writable here.
    busCall({"--dest=org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
             "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true"});
    auto enabled = busCall({"--dest=org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Get",
                            "string:org.a11y.Status", "string:IsEnabled"});
    EXPECT_NE(enabled.find("true"), std::string::npos) << enabled;
}

TEST(Testbed, GivesTheSharedHelperAPrivateEmptyRuntimeDirectory) {
    if (!testbedIsolated())
        GTEST_SKIP() << "this testbed could not make namespaces";
    std::string directory = "/tmp/qor-vek-" + std::to_string(getuid());
    struct stat info {};
    ASSERT_EQ(lstat(directory.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, getuid());
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    bool mounted = false;
    while (std::getline(mounts, line))
        mounted = mounted || line.find(" " + directory + " ") != std::string::npos;
    EXPECT_TRUE(mounted) << directory << " is not a mount of its own";
}

TEST(Testbed, PassesOnExitStatusAndStandardInput) {
    struct Case {
        const char* script;
        const char* input;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {"exit 7", "", 7, ""},
        {"kill -TERM $$", "", 143, ""},
        {"cat", "line one\nline two\n", 0, "line one\nline two\n"},
        {"test -n \"$DISPLAY\" && test -n \"$DBUS_SESSION_BUS_ADDRESS\" && echo ok", "", 0, "ok\n"},
    };
    for (const auto& c : cases) {
        auto result = runCapturing({testbedPath(), "sh", "-c", c.script}, c.input);
        EXPECT_EQ(result.status, c.status) << c.script;
        EXPECT_EQ(result.text, c.output) << c.script;
    }
    EXPECT_EQ(runCapturing({testbedPath(), "/nonexistent/program"}).status, 127);
}

TEST(Testbed, RunsBesideAnotherTestbedOnItsOwnDisplay) {
    // Both print their display, then wait until the other has printed too, so that they overlap.
    auto script = "echo $DISPLAY; read line";
    ChildOptions options;
    options.arguments = {testbedPath(), "sh", "-c", script};
    ChildProcess first(options);
    ChildProcess second(options);
    auto firstDisplay = first.readLine(Milliseconds(20000));
    auto secondDisplay = second.readLine(Milliseconds(20000));
    ASSERT_TRUE(firstDisplay && secondDisplay);
    EXPECT_NE(*firstDisplay, *secondDisplay);
    EXPECT_NE(*firstDisplay, std::getenv("DISPLAY"));
    first.writeLine("done");
    second.writeLine("done");
    EXPECT_EQ(first.wait(Milliseconds(20000)), 0);
    EXPECT_EQ(second.wait(Milliseconds(20000)), 0);
}

TEST(Testbed, StopsItsDesktopWhenInterrupted) {
    ChildOptions options;
    options.arguments = {testbedPath(), "sh", "-c", "echo ${XDG_RUNTIME_DIR%/runtime}; exec sleep 60"};
    ChildProcess testbed(options);
    auto work = testbed.readLine(Milliseconds(20000));
    ASSERT_TRUE(work);
    ASSERT_TRUE(std::filesystem::exists(*work));
    // Only the testbed itself is signalled (not its group): it must pass the stop on to what it runs.
    ASSERT_EQ(kill(testbed.pid(), SIGTERM), 0);
    EXPECT_EQ(testbed.wait(Milliseconds(10000)), 143);
    EXPECT_FALSE(std::filesystem::exists(*work)) << "the desktop's files were left behind";
}

TEST(Testbed, WorksWithoutNamespaces) {
    // Any value of the internal switch other than the one the namespace stage passes on makes the
    // script skip that stage, as on a machine where unshare is not allowed.
    auto result = runCapturing(
        {testbedPath(), "sh", "-c", "echo $VEK_TESTBED_ISOLATED; xprop -root >/dev/null && echo x"}, "",
        {{"VEK_TESTBED_INSIDE", "1"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, "0\nx\n");
}

}  // namespace
}  // namespace vek::e2e
