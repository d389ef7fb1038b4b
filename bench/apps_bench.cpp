// Application discovery and the catalog.
//
//   FindApps/<query>: findApps over 2000 generated desktop entries in one XDG data directory, through the
//   Linux workspace (GIO key-file parsing, the executable on PATH, links resolved) and ApplicationDiscovery
//   (the directory walk, matching, sorting), as the coordinator runs it. "rare" matches one entry, "none"
//   matches nothing (and then asks the identifier lookup), "common" matches 200.
//   ReadDesktopEntry: one entry read, the unit cost of the walk.
//   CatalogSnapshot/Linux: the running-application catalog of the Linux workspace with 50 top-level windows
//   of 50 live processes (a scripted window list; WM_CLASS and the accessibility bus are not reachable
//   without a desktop), naming each process from /proc and the installed entries.
//   CatalogSnapshot/Fake: the same catalog rules over the fake desktop's 50 running applications.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/linux/desktop_entry.h"
#include "platform/linux/linux_workspace.h"
#include "protocol/cancellation_latch.h"
#include "temporary_directory.h"
#include "worker/application_discovery.h"
#if VEK_BENCH_FAKE_DESKTOP
#include "fake_desktop/fake_desktop.h"
#endif

namespace vek {
namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 2000;
constexpr int kWindows = 50;

// One generated data directory for the whole run, with XDG_DATA_HOME pointing at it and no system
// directories, so the walk sees exactly the generated entries.
class GeneratedApplications {
public:
    GeneratedApplications() {
        applications_ = fs::canonical(directory_.path()) / "applications";
        for (int i = 0; i < kEntries; ++i) {
            // A tenth in subdirectories, as vendors install them; Name[de] as most stock entries carry
            // translations.
            fs::path path = i % 10 == 0
                                ? applications_ / ("vendor" + std::to_string(i % 7)) /
                                      ("tool" + std::to_string(i) + ".desktop")
                                : applications_ / ("org.example.App" + std::to_string(i) + ".desktop");
            fs::create_directories(path.parent_path());
            std::string name = (i % 10 == 3 ? "Common Editor " : "Application ") + std::to_string(i);
            writeFile(path, "[Desktop Entry]\nType=Application\nName=" + name + "\nName[de]=Anwendung " +
                                std::to_string(i) +
                                "\nComment=Generated entry\nExec=/bin/true %U\nIcon=app\n"
                                "Categories=Utility;\n");
        }
        setenv("XDG_DATA_HOME", (fs::canonical(directory_.path())).c_str(), 1);
        setenv("XDG_DATA_DIRS", (fs::canonical(directory_.path()) / "none").c_str(), 1);
    }

    fs::path entry(int i) const {
        return applications_ / ("org.example.App" + std::to_string(i) + ".desktop");
    }

private:
    TemporaryDirectory directory_;
    fs::path applications_;
};

GeneratedApplications& generated() {
    static GeneratedApplications instance;
    return instance;
}

// A window server that lists one normal window per given process, and nothing else.
class ScriptedWindows final : public WindowServer {
public:
    std::vector<RawWindowEntry> entries;
    std::optional<std::vector<RawWindowEntry>> windowList() override { return entries; }
    SessionFacts sessionFacts() override { return {}; }
    std::optional<std::vector<RawSpaceNumber>> spacesOfWindow(std::uint32_t) override { return std::nullopt; }
    std::optional<std::string> displayOfWindow(std::uint32_t) override { return std::nullopt; }
    std::optional<std::uint64_t> currentSpaceOfDisplay(const std::string&) override { return std::nullopt; }
    std::optional<std::int32_t> frontProcessPID() override { return std::nullopt; }
    std::optional<std::uint32_t> windowNumberAt(double, double) override { return std::nullopt; }
    bool activateWindow(std::uint32_t) override { return false; }
};

void FindApps(benchmark::State& state, const char* query, std::int64_t limit) {
    generated();
    unsetenv("DISPLAY");
    ScriptedWindows windows;
    X11Display display;
    AccessibilityBus bus;
    LinuxWorkspace workspace(windows, display, bus);
    ApplicationDiscovery discovery(workspace);
    CancellationLatch latch;
    std::size_t found = 0;
    for (auto _ : state) {
        auto result = discovery.applications(query, false, limit, latch);
        found = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["found"] = static_cast<double>(found);
    state.counters["entries/s"] = benchmark::Counter(
        static_cast<double>(kEntries) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(FindApps, rare, "application 1999", 1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FindApps, none, "no such thing", 1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FindApps, common, "common editor", 1000)->Unit(benchmark::kMillisecond);

void ReadDesktopEntry(benchmark::State& state) {
    auto roots = xdgApplicationDirectories();
    std::string path = generated().entry(1).string();
    for (auto _ : state) {
        benchmark::DoNotOptimize(readDesktopEntry(path, roots));
    }
}
BENCHMARK(ReadDesktopEntry)->Unit(benchmark::kMicrosecond);

void CatalogSnapshotLinux(benchmark::State& state) {
    generated();
    unsetenv("DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("AT_SPI_BUS_ADDRESS");
    std::vector<pid_t> children;
    ScriptedWindows windows;
    X11Display display;
    AccessibilityBus bus;
    for (int i = 0; i < kWindows; ++i) {
        pid_t child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        children.push_back(child);
        RawWindowEntry entry;
        entry.number = 0x1000000u + static_cast<std::uint32_t>(i);
        entry.ownerPID = child;
        entry.layer = windowlayer::kNormal;
        windows.entries.push_back(entry);
    }
    LinuxWorkspace workspace(windows, display, bus);
    std::size_t listed = 0;
    for (auto _ : state) {
        auto catalog = ApplicationCatalog::snapshot(workspace);
        listed = catalog.applications.size();
        benchmark::DoNotOptimize(catalog);
    }
    state.counters["applications"] = static_cast<double>(listed);
    for (pid_t child : children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}
BENCHMARK(CatalogSnapshotLinux)->Name("CatalogSnapshot/Linux")->Unit(benchmark::kMicrosecond);

#if VEK_BENCH_FAKE_DESKTOP
void CatalogSnapshotFake(benchmark::State& state) {
    testing::FakeDesktop desktop;
    for (int i = 0; i < kWindows; ++i) {
        RunningApplication application;
        application.pid = 1000 + i;
        application.localizedName = "Application " + std::to_string(i);
        application.bundleIdentifier = "org.example.App" + std::to_string(i) + ".desktop";
        application.bundlePath = "/usr/share/applications/org.example.App" + std::to_string(i) + ".desktop";
        application.executablePath = "/usr/bin/app" + std::to_string(i);
        application.activationPolicy = ActivationPolicy::regular;
        desktop.workspace.addRunningApplication(application);
        desktop.windowServer.addWindow(testing::FakeWindowServer::window(static_cast<std::uint32_t>(100 + i),
                                                                         1000 + i, "Window", 0, 0, 640, 480));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ApplicationCatalog::snapshot(desktop.workspace));
    }
}
BENCHMARK(CatalogSnapshotFake)->Name("CatalogSnapshot/Fake")->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
