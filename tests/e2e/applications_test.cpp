// Application discovery, selection and launch on a real desktop: the Linux workspace (XDG desktop entries
// through GIO, running applications from the window list), dpkg provenance, the X11 window server and
// /proc, driven through the worker and the main-thread launch exactly as the coordinator drives them.
// Accessibility, input, pasteboard and capture are not involved and come from the fake desktop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "capture/native_platform.h"
#include "e2e/child_process.h"
#include "e2e/e2e_paths.h"
#include "e2e/fixture_app.h"
#include "e2e/wait_for.h"
#include "failure_of.h"
#include "fake_desktop/fake_desktop.h"
#include "platform/linux/dpkg_provenance.h"
#include "platform/linux/linux_workspace.h"
#include "platform/linux/proc_process_table.h"
#include "platform/linux/session_locks.h"
#include "platform/linux/x11_window_server.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/native_request.h"
#include "protocol/request_parameters.h"
#include "shared_helper/runtime_key.h"
#include "temporary_directory.h"
#include "worker/application_authorization.h"
#include "worker/application_discovery.h"
#include "worker/ax_worker.h"
#include "worker_calls.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
using testing::parametersFor;

JSONValue resultOf(const DriverOutcome& outcome) {
    if (!outcome.resultValue()) {
        throw std::runtime_error("the worker answered with a plan where a result was expected");
    }
    return *outcome.resultValue();
}

std::string quoted(const std::string& text) {
    return encodeWire(JSONValue(text));
}

class ApplicationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(directory.path());
        applications = root / "data" / "applications";
        fs::create_directories(applications);
        fs::create_directories(root / "bin");
        fixtureCopy = root / "bin" / "vek-fixture-copy";
        fs::copy_file(fixtureAppPath(), fixtureCopy);
        fs::permissions(fixtureCopy, fs::perms::owner_all);
        writeFile(applications / "org.vek.Fixture.desktop",
                  "[Desktop Entry]\nType=Application\nName=Vek Fixture App\nName[de]=Vek Vorrichtung\nExec=" +
                      fixtureCopy.string() + " --title \"Launched Fixture\" %U\n");
        probe = root / "bin" / "launch-probe-app";
        fs::copy_file(buildPath("tests/e2e/launch-probe-app"), probe);
        fs::permissions(probe, fs::perms::owner_all);
        marker = root / "exit-now";
        writeFile(applications / "org.vek.Probe.desktop",
                  "[Desktop Entry]\nType=Application\nName=Launch Probe\nExec=" + probe.string() + " " +
                      marker.string() + "\n");
        worker = std::make_shared<AXWorker>(platform, latch, 1.0f, 0.01);
    }

    void TearDown() override {
        onWorker([&] { worker->shutdown(); });
        for (auto pid : launched) {
            ::kill(pid, SIGKILL);  // detached into sessions of their own: nobody else stops them
        }
    }

    template <class F>
    auto onWorker(F function) -> decltype(function()) {
        return testing::onWorker(*worker, std::move(function));
    }

    JSONValue findApps(const std::string& query, int limit = 10) {
        auto catalog = ApplicationCatalog::snapshot(workspace);
        return ApplicationDiscovery(workspace).findApps(
            parametersFor("findApps", R"({"query":)" + quoted(query) + R"(,"maxAppMatches":)" +
                                          std::to_string(limit) + "}"),
            &catalog, *latch);
    }

    JSONValue getApp(const std::string& selector) {
        auto request = parametersFor("getApp", R"({"selector":)" + quoted(selector) + "}");
        auto catalog = ApplicationCatalog::snapshot(workspace);
        auto installed = ApplicationDiscovery(workspace).resolveInstalled(request, &catalog, *latch);
        auto outcome =
            onWorker([&] { return worker->execute("getApp", request, &catalog, installed.get(), nullptr); });
        return resultOf(outcome);
    }

    JSONValue execute(const std::string& method, const std::string& handle) {
        auto request = parametersFor(method, R"({"appHandle":)" + quoted(handle) + "}");
        ApplicationCatalogSnapshot empty;
        auto outcome = onWorker([&] { return worker->execute(method, request, &empty, nullptr, nullptr); });
        if (outcome.kind() != DriverOutcome::Kind::launch) {
            return resultOf(outcome);
        }
        // What the coordinator does with a launch plan: launch on the application queue, then finish on
        // the worker.
        ApplicationLaunch plan = *outcome.applicationLaunch();
        ApplicationDiscovery discovery(workspace);
        NativePlatform native(platform);
        LaunchedProcess launchedProcess = discovery.launch(plan.application, *latch, native);
        launched.insert(launchedProcess.pid);
        launched.insert(launchedProcess.session);
        return onWorker([&] { return worker->finishLaunch(plan, launchedProcess); });
    }

    // listWindows of the fixture application once both its windows are mapped (the second one comes a
    // moment after the first); a failed expectation, and what was listed, when they never were.
    JSONValue bothWindows(const std::string& handle) {
        JSONValue listed;
        EXPECT_TRUE(waitFor(
            [&] {
                listed = execute("listWindows", handle);
                return listed.array()->size() == 2;
            },
            Milliseconds(10000)))
            << encodeWire(listed);
        return listed;
    }

    TemporaryDirectory directory;
    fs::path root;
    fs::path applications;
    fs::path fixtureCopy;
    fs::path probe;
    fs::path marker;
    ScopedEnvironment dataHome{"XDG_DATA_HOME", (fs::canonical(directory.path()) / "data").c_str()};
    ProcProcessTable processes;
    SessionLocks locks;
    X11Display display;
    AccessibilityBus accessibilityBus;
    X11WindowServer windows{processes, locks, display};
    LinuxWorkspace workspace{windows, display, accessibilityBus};
    DpkgProvenance provenance;
    testing::FakeDesktop fake;
    Platform platform{fake.accessibility, fake.events, fake.pasteboard, windows,
                      processes,          workspace,   provenance,      fake.screenCapture};
    std::shared_ptr<CancellationLatch> latch = std::make_shared<CancellationLatch>();
    std::shared_ptr<AXWorker> worker;
    std::set<std::int32_t> launched;
};

TEST_F(ApplicationsTest, AnInstalledEntryIsFoundByNameIdAndPath) {
    std::string path = (applications / "org.vek.Fixture.desktop").string();
    for (const std::string& query :
         {std::string("vek fixture app"), std::string("org.vek.Fixture.desktop"), path}) {
        auto found = findApps(query);
        ASSERT_EQ(found.array()->size(), 1u) << query << ": " << encodeWire(found);
        const auto& entry = (*found.array())[0];
        EXPECT_EQ(entry["id"], JSONValue("org.vek.Fixture.desktop"));
        EXPECT_EQ(entry["displayName"], JSONValue("Vek Fixture App"));
        EXPECT_EQ(entry["path"], JSONValue(path));
        EXPECT_EQ(entry["isRunning"], JSONValue(false));
    }
    EXPECT_EQ(failureOf([&] { findApps("  "); }),
              NativeFailure("INVALID_ARGUMENT", "Application query must not be empty"));
    EXPECT_EQ(findApps("no such application anywhere").array()->size(), 0u);
}

TEST_F(ApplicationsTest, GetAppGivesAPendingHandleThatLaunchAppTurnsIntoARunningOne) {
    auto selected = getApp("Vek Fixture App");
    EXPECT_EQ(selected["pid"], JSONValue(nullptr));
    EXPECT_EQ(selected["bundleId"], JSONValue("org.vek.Fixture.desktop"));
    std::string digest = ApplicationAuthorization::fileDigest(fixtureCopy.string());
    EXPECT_EQ(selected["authorization"],
              JSONValue(JSONValue::Object{
                  {"id", runtime_key::sha256Hex(fixtureCopy.string() + "\nexecutable:" + digest)},
                  {"name", "Vek Fixture App"},
                  {"executablePath", fixtureCopy.string()},
                  {"persistable", false}}));
    std::string handle = *selected["appHandle"].string();
    EXPECT_EQ(getApp("org.vek.Fixture.desktop")["appHandle"], JSONValue(handle));

    auto running = execute("launchApp", handle);
    EXPECT_EQ(running["appHandle"], JSONValue(handle));
    EXPECT_EQ(running["name"], JSONValue("Vek Fixture App"));
    EXPECT_EQ(running.object()->count("authorization"), 0u);
    ASSERT_TRUE(running["pid"].number());
    auto pid = static_cast<std::int32_t>(*running["pid"].number());

    JSONValue listed = bothWindows(handle);
    std::set<std::string> titles;
    for (const auto& window : *listed.array()) {
        EXPECT_EQ(window["pid"], JSONValue(pid));
        titles.insert(*window["title"].string());
    }
    EXPECT_EQ(titles, (std::set<std::string>{"Launched Fixture", "Vek Fixture Second"}));

    // Now it runs: the search says so, and selecting it by name finds the same process and handle.
    auto found = findApps("org.vek.Fixture.desktop");
    EXPECT_EQ((*found.array())[0]["isRunning"], JSONValue(true));
    EXPECT_EQ((*found.array())[0]["pid"], JSONValue(pid));
    auto again = getApp("Vek Fixture App");
    EXPECT_EQ(again["appHandle"], JSONValue(handle));
    EXPECT_EQ(again["pid"], JSONValue(pid));
    EXPECT_EQ(again["authorization"]["executablePath"], JSONValue(fixtureCopy.string()));
}

TEST_F(ApplicationsTest, ReplacingTheExecutableAfterSelectionRefusesTheLaunchAndForgetsTheHandle) {
    std::string handle = *getApp("Vek Fixture App")["appHandle"].string();
    fs::remove(fixtureCopy);
    fs::copy_file(probe, fixtureCopy);
    EXPECT_EQ(failureOf([&] { execute("launchApp", handle); }),
              NativeFailure("STALE_APP", "Application executable changed before launch; select it again"));
    EXPECT_EQ(failureOf([&] { execute("launchApp", handle); }),
              NativeFailure("STALE_APP", "Pending application selection expired; call getApp again"));
    EXPECT_TRUE(launched.empty());
}

// Many applications start through a wrapper script: one that execs the program, one that runs it as a
// child and waits for it, one that starts it and exits at once, one whose program joins the accessibility
// bus and leaves without a window before it runs again (LibreOffice does so on a fresh profile). Each
// launch ends with a running handle for the process that owns the windows.
TEST_F(ApplicationsTest, AnApplicationStartedThroughAWrapperScriptLaunchesToItsRealProcess) {
    struct Case {
        std::string name;
        std::string body;  // runs the fixture as "$program"
        bool sameProcess;  // the script's own process becomes the application
    };
    const Case cases[] = {
        {"Exec Wrapper", "exec \"$program\" --title \"Exec Wrapper\"\n", true},
        {"Waiting Wrapper", "\"$program\" --title \"Waiting Wrapper\"\nstatus=$?\nexit $status\n", false},
        {"Leaving Wrapper", "\"$program\" --title \"Leaving Wrapper\" &\nexit 0\n", false},
        {"Restarting Wrapper",
         "\"$program\" --leave-without-window 1000\n\"$program\" --title \"Restarting Wrapper\"\n", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::path script = root / "bin" / (test.name.substr(0, test.name.find(' ')) + "-wrapper.sh");
        writeFile(script, "#!/bin/sh\nprogram=" + fixtureCopy.string() + "\n" + test.body);
        fs::permissions(script, fs::perms::owner_all);
        writeFile(
            applications / ("org.vek." + test.name.substr(0, test.name.find(' ')) + ".desktop"),
            "[Desktop Entry]\nType=Application\nName=" + test.name + "\nExec=" + script.string() + " %U\n");

        auto selected = getApp(test.name);
        EXPECT_EQ(selected["authorization"]["executablePath"], JSONValue(script.string()));
        std::string handle = *selected["appHandle"].string();
        auto running = execute("launchApp", handle);
        ASSERT_TRUE(running["pid"].number()) << encodeWire(running);
        auto pid = static_cast<std::int32_t>(*running["pid"].number());
        EXPECT_EQ(running["appHandle"], JSONValue(handle));
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fixtureCopy);

        JSONValue listed = bothWindows(handle);
        for (const auto& window : *listed.array()) {
            EXPECT_EQ(window["pid"], JSONValue(pid));
        }
        // The launch's session is led by the process it started: the script, which became the program
        // only when it exec'd.
        auto session = processes.sessionID(pid);
        ASSERT_TRUE(session);
        EXPECT_EQ(*session == pid, test.sameProcess);
    }
}

// The script approved at selection is what the launch checks: a script changed on disk afterwards (here
// to start another program) is refused before anything starts.
TEST_F(ApplicationsTest, AWrapperScriptChangedAfterSelectionIsRefused) {
    fs::path script = root / "bin" / "changing-wrapper.sh";
    writeFile(script, "#!/bin/sh\nexec " + fixtureCopy.string() + " --title Changing\n");
    fs::permissions(script, fs::perms::owner_all);
    writeFile(applications / "org.vek.Changing.desktop",
              "[Desktop Entry]\nType=Application\nName=Changing Wrapper\nExec=" + script.string() + "\n");
    std::string handle = *getApp("Changing Wrapper")["appHandle"].string();
    writeFile(script, "#!/bin/sh\nexec " + probe.string() + " " + marker.string() + "\n");
    EXPECT_EQ(failureOf([&] { execute("launchApp", handle); }),
              NativeFailure("STALE_APP", "Application executable changed before launch; select it again"));
    EXPECT_TRUE(launched.empty());
}

TEST_F(ApplicationsTest, AnApplicationThatExitsWhileLaunchingCanBeLaunchedAgain) {
    std::string handle = *getApp("Launch Probe")["appHandle"].string();
    writeFile(marker, "");
    EXPECT_EQ(failureOf([&] { execute("launchApp", handle); }),
              NativeFailure("APP_UNAVAILABLE", "Application exited during launch"));
    fs::remove(marker);
    auto running = execute("launchApp", handle);
    EXPECT_EQ(running["appHandle"], JSONValue(handle));
    auto listed = execute("listWindows", handle);
    ASSERT_EQ(listed.array()->size(), 1u) << encodeWire(listed);
    EXPECT_EQ((*listed.array())[0]["title"], JSONValue("Launch Probe"));
}

// The catalog names running applications after the installed entries it keeps; an entry added while the
// helper runs is read at the next catalog (its directory changed), one edited in place within the
// catalog's ten-second rescan.
TEST_F(ApplicationsTest, TheCatalogSeesEntriesAddedOrEditedWhileItRuns) {
    FixtureOptions options;
    options.secondWindow = false;
    FixtureApp running(options);
    auto nameInCatalog = [&]() -> std::optional<std::string> {
        auto catalog = ApplicationCatalog::snapshot(workspace);
        auto application = catalog.application(running.pid());
        return application ? application->name : std::nullopt;
    };
    ASSERT_TRUE(waitFor([&] { return nameInCatalog().has_value(); }, Milliseconds(10000)));
    ASSERT_NE(nameInCatalog(), "Rescanned Fixture");

    // Named by its desktop id, which matches the fixture's WM_CLASS instance ("vek-fixture-app"); the Exec
    // starts something else, so only the window class can tie the entry to the process.
    fs::path entry = applications / "vek-fixture-app.desktop";
    writeFile(entry, "[Desktop Entry]\nType=Application\nName=Rescanned Fixture\nExec=/bin/true\n");
    EXPECT_TRUE(waitFor([&] { return nameInCatalog() == "Rescanned Fixture"; }, Milliseconds(5000)))
        << nameInCatalog().value_or("unnamed");

    // In place: the directory does not change, so only the catalog's own rescan can notice.
    {
        std::ofstream file(entry, std::ios::binary | std::ios::in | std::ios::out);
        file << "[Desktop Entry]\nType=Application\nName=Rescanned Fixturf\nExec=/bin/true\n";
    }
    EXPECT_TRUE(waitFor([&] { return nameInCatalog() == "Rescanned Fixturf"; }, Milliseconds(25000),
                        Milliseconds(200)))
        << nameInCatalog().value_or("unnamed");
}

TEST_F(ApplicationsTest, AStockApplicationStartedElsewhereIsListedAndSelectable) {
    if (!fs::exists("/usr/bin/gtk3-widget-factory")) {
        GTEST_SKIP() << "gtk-3-examples is not installed";
    }
    ChildOptions options;
    options.arguments = {"gtk3-widget-factory"};
    options.pipeStdin = false;
    options.captureStdout = false;
    ChildProcess factory(std::move(options));

    auto listed = waitForValue(
        [&]() -> std::optional<JSONValue> {
            auto catalog =
                std::make_shared<ApplicationCatalogSnapshot>(ApplicationCatalog::snapshot(workspace));
            ApplicationCatalogSnapshot copy = *catalog;
            auto request = parametersFor("listApps", "{}");
            auto outcome =
                onWorker([&] { return worker->execute("listApps", request, &copy, nullptr, nullptr); });
            JSONValue apps = resultOf(outcome);
            for (const auto& application : *apps.array()) {
                if (application["pid"] == JSONValue(factory.pid())) {
                    return application;
                }
            }
            return std::nullopt;
        },
        Milliseconds(15000));
    ASSERT_TRUE(listed) << "gtk3-widget-factory never appeared in listApps";
    EXPECT_EQ((*listed)["name"], JSONValue("Widget Factory"));
    EXPECT_EQ((*listed)["bundleId"], JSONValue("gtk3-widget-factory.desktop"));

    auto selected = getApp("widget factory");
    EXPECT_EQ(selected["pid"], JSONValue(factory.pid()));
    EXPECT_EQ(selected["bundleId"], JSONValue("gtk3-widget-factory.desktop"));
    std::string executable = fs::canonical("/usr/bin/gtk3-widget-factory").string();
    auto owners = provenance.owners(executable);
    if (!owners.empty()) {
        // Packaged and unmodified: a persistable identity that names the package, the same for every run.
        EXPECT_EQ(selected["authorization"]["persistable"], JSONValue(true));
        EXPECT_EQ(selected["authorization"]["id"],
                  JSONValue(runtime_key::sha256Hex(executable + "\npackage \"gtk-3-examples\"")));
    }
    auto windowsListed = execute("listWindows", *selected["appHandle"].string());
    ASSERT_GE(windowsListed.array()->size(), 1u);
    EXPECT_EQ((*windowsListed.array())[0]["pid"], JSONValue(factory.pid()));
}

}  // namespace
}  // namespace vek::e2e
