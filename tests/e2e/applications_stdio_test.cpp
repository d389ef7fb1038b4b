// Application search, selection and launch through the product, as a controlling program drives it:
// build/vek-native over JSON Lines finds a desktop entry installed in a private XDG data directory,
// selects it (a pending handle with its authorization), launches it and lists its windows; a replaced
// executable and an application that dies while launching are refused with their documented errors.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "e2e/child_process.h"
#include "e2e/e2e_paths.h"
#include "e2e/fixture_app.h"
#include "e2e/stdio_client.h"
#include "e2e/wait_for.h"
#include "e2e/x11_oracle.h"
#include "temporary_directory.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The helper that the first client starts inherits this environment, so the data directory is set up
// before any client exists and stays for the whole program.
class ApplicationsThroughTheClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = new TemporaryDirectory();
        fs::path root = fs::canonical(directory->path());
        fs::create_directories(root / "data" / "applications");
        fs::create_directories(root / "bin");
        fs::copy_file(fixtureAppPath(), root / "bin" / "stdio-fixture");
        fs::copy_file(buildPath("tests/e2e/launch-probe-app"), root / "bin" / "stdio-probe");
        writeFile(root / "data" / "applications" / "org.vek.StdioFixture.desktop",
                  "[Desktop Entry]\nType=Application\nName=Stdio Fixture\nExec=" +
                      (root / "bin" / "stdio-fixture").string() +
                      " --title \"Stdio Launched\" --no-second-window\n");
        writeFile(root / "data" / "applications" / "org.vek.StdioProbe.desktop",
                  "[Desktop Entry]\nType=Application\nName=Stdio Probe\nExec=" +
                      (root / "bin" / "stdio-probe").string() + " " + (root / "exit-now").string() + "\n");
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete directory;
        directory = nullptr;
    }

    void TearDown() override {
        for (int pid : launched) {
            ::kill(pid, SIGKILL);
            // Gone from the window list before the next test selects by name.
            waitFor(
                [&] { return ::kill(pid, 0) != 0 || !fs::exists("/proc/" + std::to_string(pid) + "/exe"); },
                Milliseconds(5000));
        }
    }

    static fs::path root() { return fs::canonical(directory->path()); }

    Json result(const std::optional<Json>& reply) {
        EXPECT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
        return reply && reply->contains("result") ? (*reply)["result"] : Json();
    }
    Json error(const std::optional<Json>& reply) {
        EXPECT_TRUE(reply && reply->contains("error")) << (reply ? reply->dump() : "no reply");
        return reply && reply->contains("error") ? (*reply)["error"] : Json();
    }

    static TemporaryDirectory* directory;
    std::set<int> launched;
};

TemporaryDirectory* ApplicationsThroughTheClient::directory = nullptr;

TEST_F(ApplicationsThroughTheClient, FindSelectLaunchAndListWindows) {
    StdioClient client;
    auto found = result(client.request("findApps", {{"query", "stdio fixture"}, {"maxAppMatches", 5}}));
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["id"], "org.vek.StdioFixture.desktop");
    EXPECT_EQ(found[0]["isRunning"], false);
    EXPECT_FALSE(found[0].contains("pid"));

    auto selected = result(client.request("getApp", {{"selector", "org.vek.StdioFixture.desktop"}}));
    EXPECT_TRUE(selected["pid"].is_null());
    EXPECT_EQ(selected["authorization"]["executablePath"], (root() / "bin" / "stdio-fixture").string());
    EXPECT_EQ(selected["authorization"]["persistable"], false);
    auto handle = selected["appHandle"];

    auto running = result(client.request("launchApp", {{"appHandle", handle}}));
    ASSERT_TRUE(running["pid"].is_number()) << running.dump();
    launched.insert(running["pid"].get<int>());
    EXPECT_EQ(running["appHandle"], handle);
    EXPECT_FALSE(running.contains("authorization"));
    // Toolkits that decide at start-up whether to build a tree were told to (NO_AT_BRIDGE=0 of the test
    // desktop is gone too).
    std::ifstream environ("/proc/" + std::to_string(running["pid"].get<int>()) + "/environ");
    std::ostringstream read;
    read << environ.rdbuf();
    std::string variables = read.str();
    std::replace(variables.begin(), variables.end(), '\0', '\n');
    variables = "\n" + variables;
    EXPECT_NE(variables.find("\nQT_LINUX_ACCESSIBILITY_ALWAYS_ON=1\n"), std::string::npos) << variables;
    EXPECT_NE(variables.find("\nGNOME_ACCESSIBILITY=1\n"), std::string::npos) << variables;
    EXPECT_EQ(variables.find("\nNO_AT_BRIDGE="), std::string::npos) << variables;

    // A launch counts as finished once the application is on the accessibility bus, which GTK joins
    // before it maps its window: wait for the window, not for time.
    Json windows;
    waitFor(
        [&] {
            windows = result(client.request("listWindows", {{"appHandle", handle}}));
            return windows.size() == 1;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    ASSERT_EQ(windows.size(), 1u) << windows.dump();
    EXPECT_EQ(windows[0]["title"], "Stdio Launched");
    EXPECT_EQ(windows[0]["pid"], running["pid"]);
    // The window's owner is named as listApps names its application, not by the process's file name.
    Json listedName;
    for (const auto& application : result(client.request("listApps", Json::object()))) {
        if (application["pid"] == running["pid"]) {
            listedName = application["name"];
        }
    }
    EXPECT_EQ(listedName, "Stdio Fixture");
    EXPECT_EQ(windows[0]["appName"], listedName);

    auto again =
        result(client.request("findApps", {{"query", "org.vek.StdioFixture.desktop"}, {"maxAppMatches", 1}}));
    EXPECT_EQ(again[0]["isRunning"], true);
    EXPECT_EQ(again[0]["pid"], running["pid"]);
}

// The window manager focuses a newly mapped window; launchApp does not activate, so what was in front
// stays there. xprop follows every change of the active window: the launched window may take the focus
// for a moment, after which the window in front before the launch has it again.
TEST_F(ApplicationsThroughTheClient, ALaunchedApplicationLeavesTheFocusWhereItWas) {
    FixtureOptions options;
    options.secondWindow = false;
    FixtureApp inFront(options);
    ASSERT_TRUE(waitFor([&] { return xActiveWindow() == inFront.mainWindow(); }, Milliseconds(10000)));

    ChildOptions spyOptions;
    spyOptions.arguments = {"xprop", "-root", "-spy", "_NET_ACTIVE_WINDOW"};
    ChildProcess spy(spyOptions);
    auto windowOf = [](const std::string& line) -> std::optional<std::uint32_t> {
        std::size_t at = line.find("# 0x");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(std::stoul(line.substr(at + 2), nullptr, 16));
    };
    // xprop prints the value once when it starts; what follows are changes.
    std::optional<std::string> first = spy.readLine(Milliseconds(10000));
    ASSERT_TRUE(first && windowOf(*first) == inFront.mainWindow()) << first.value_or("no output");

    StdioClient client;
    auto handle =
        result(client.request("getApp", {{"selector", "org.vek.StdioFixture.desktop"}}))["appHandle"];
    auto running = result(client.request("launchApp", {{"appHandle", handle}}));
    ASSERT_TRUE(running["pid"].is_number()) << running.dump();
    launched.insert(running["pid"].get<int>());

    // Openbox gives the new window the focus; then the window in front before the launch has it again.
    // Waiting for that change back, not for time, and for the launched window to be listed.
    std::vector<std::optional<std::uint32_t>> seen;
    bool launchedWindowShown = false;
    ASSERT_TRUE(waitFor(
        [&] {
            if (!launchedWindowShown) {
                launchedWindowShown =
                    result(client.request("listWindows", {{"appHandle", handle}})).size() == 1;
            }
            while (std::optional<std::string> line = spy.readLine(Milliseconds(50))) {
                seen.push_back(windowOf(*line));
            }
            bool stolenAndReturned = seen.size() >= 2 && seen.back() == inFront.mainWindow();
            return launchedWindowShown && stolenAndReturned;
        },
        Milliseconds(30000), Milliseconds(10)))
        << "active windows seen after the launch: " << seen.size()
        << (seen.empty() || !seen.back() ? std::string() : ", the last " + std::to_string(*seen.back()));
    EXPECT_EQ(xActiveWindow(), inFront.mainWindow());
}

TEST_F(ApplicationsThroughTheClient, RefusedLaunches) {
    StdioClient client;
    EXPECT_EQ(error(client.request("findApps", {{"query", "  "}, {"maxAppMatches", 5}})),
              Json({{"code", "INVALID_ARGUMENT"}, {"message", "Application query must not be empty"}}));

    // Dies while launching, then launches under the same handle.
    writeFile(root() / "exit-now", "");
    auto handle = result(client.request("getApp", {{"selector", "Stdio Probe"}}))["appHandle"];
    EXPECT_EQ(error(client.request("launchApp", {{"appHandle", handle}})),
              Json({{"code", "APP_UNAVAILABLE"}, {"message", "Application exited during launch"}}));
    fs::remove(root() / "exit-now");
    auto running = result(client.request("launchApp", {{"appHandle", handle}}));
    ASSERT_TRUE(running["pid"].is_number()) << running.dump();
    launched.insert(running["pid"].get<int>());

    // Replaced between selection and launch: refused, and the selection is gone.
    auto pending = result(client.request("getApp", {{"selector", "Stdio Fixture"}}))["appHandle"];
    fs::path executable = root() / "bin" / "stdio-fixture";
    fs::path saved = root() / "bin" / "stdio-fixture.saved";
    fs::rename(executable, saved);
    fs::copy_file(root() / "bin" / "stdio-probe", executable);
    EXPECT_EQ(error(client.request("launchApp", {{"appHandle", pending}})),
              Json({{"code", "STALE_APP"},
                    {"message", "Application executable changed before launch; select it again"}}));
    EXPECT_EQ(error(client.request("launchApp", {{"appHandle", pending}})),
              Json({{"code", "STALE_APP"},
                    {"message", "Pending application selection expired; call getApp again"}}));
    fs::remove(executable);
    fs::rename(saved, executable);
}

}  // namespace
}  // namespace vek::e2e
