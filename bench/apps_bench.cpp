// Application discovery and the catalog.
//
//   FindApps/{cold,warm}/<query>: findApps over 20,000 generated desktop entries in one XDG data directory,
//   through the Linux workspace (GIO key-file parsing, the executable on PATH, links resolved) and
//   ApplicationDiscovery with its index (matching, sorting), as the helper runs it. Cold: a new index each
//   time (every entry read); warm: the helper's index after a first search (nothing changed on disk, so
//   only matching runs). "rare" matches one entry, "none" matches nothing (and then asks the identifier
//   lookup), "common" matches 2,000.
//   GIO/AppInfoGetAll/{cold,warm}: the peer, a plain GIO enumeration of the same entries
//   (g_app_info_get_all). Cold runs in a fresh process each time (GIO keeps what it read for the life of
//   the process); warm repeats it in one process.
//   ReadDesktopEntry: one entry read, the unit cost of the walk.
//   CatalogSnapshot/Linux: the running-application catalog of the Linux workspace with 50 top-level windows
//   of 50 live processes (a scripted window list; WM_CLASS and the accessibility bus are not reachable
//   without a desktop), naming each process from /proc and the installed entries.
//   CatalogSnapshot/Fake: the same catalog rules over the fake desktop's 50 running applications.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "offline_linux_desktop.h"
#include "platform/linux/desktop_entry.h"
#include "platform/linux/linux_workspace.h"
#include "protocol/cancellation_latch.h"
#include "temporary_directory.h"
#include "worker/application_discovery.h"
#include "worker/application_index.h"
#if VEK_BENCH_FAKE_DESKTOP
#include "fake_desktop/fake_desktop.h"
#endif

namespace vek {
namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 20000;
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

void FindApps(benchmark::State& state, bool warm, const char* query, std::int64_t limit) {
    generated();
    unsetenv("DISPLAY");
    testing::ScriptedWindowServer windows;
    X11Display display;
    AccessibilityBus bus;
    LinuxWorkspace workspace(windows, display, bus);
    CancellationLatch latch;
    auto index = std::make_shared<ApplicationIndex>(workspace);
    if (warm) {
        ApplicationDiscovery(workspace, index).applications(query, false, limit, latch);
    }
    std::size_t found = 0;
    for (auto _ : state) {
        ApplicationDiscovery discovery(workspace,
                                       warm ? index : std::make_shared<ApplicationIndex>(workspace));
        auto result = discovery.applications(query, false, limit, latch);
        found = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["found"] = static_cast<double>(found);
    state.counters["entries/s"] = benchmark::Counter(
        static_cast<double>(kEntries) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(FindApps, cold_rare, false, "application 19999", 1000)
    ->Name("FindApps/cold/rare")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FindApps, warm_rare, true, "application 19999", 1000)
    ->Name("FindApps/warm/rare")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FindApps, warm_none, true, "no such thing", 1000)
    ->Name("FindApps/warm/none")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FindApps, warm_common, true, "common editor", 5000)
    ->Name("FindApps/warm/common")
    ->Unit(benchmark::kMillisecond);

// One g_app_info_get_all in this process, in nanoseconds, and the number of applications it gave.
std::pair<std::int64_t, std::size_t> gioEnumeration() {
    auto start = std::chrono::steady_clock::now();
    GList* all = g_app_info_get_all();
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::size_t count = g_list_length(all);
    g_list_free_full(all, g_object_unref);
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), count};
}

const char* selfPath = nullptr;
constexpr const char* gioColdOption = "--gio-cold-once";

void GioAppInfoGetAllCold(benchmark::State& state) {
    generated();
    std::size_t count = 0;
    for (auto _ : state) {
        // A fresh process each time: this bench run itself may have filled GIO's caches already.
        std::string command = std::string(selfPath) + " " + gioColdOption;
        FILE* child = popen(command.c_str(), "r");
        long long nanoseconds = 0;
        unsigned long long found = 0;
        if (child == nullptr || std::fscanf(child, "%lld %llu", &nanoseconds, &found) != 2) {
            state.SkipWithError("the GIO child gave no figure");
        }
        if (child != nullptr) {
            pclose(child);
        }
        count = found;
        state.SetIterationTime(static_cast<double>(nanoseconds) / 1e9);
    }
    state.counters["found"] = static_cast<double>(count);
}
BENCHMARK(GioAppInfoGetAllCold)
    ->Name("GIO/AppInfoGetAll/cold")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void GioAppInfoGetAllWarm(benchmark::State& state) {
    generated();
    gioEnumeration();
    std::size_t count = 0;
    for (auto _ : state) {
        count = gioEnumeration().second;
    }
    state.counters["found"] = static_cast<double>(count);
}
BENCHMARK(GioAppInfoGetAllWarm)->Name("GIO/AppInfoGetAll/warm")->Unit(benchmark::kMillisecond);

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
    testing::ScriptedWindowServer windows;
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

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], vek::gioColdOption) == 0) {
        auto [nanoseconds, count] = vek::gioEnumeration();
        std::printf("%lld %zu\n", static_cast<long long>(nanoseconds), count);
        return 0;
    }
    vek::selfPath = "/proc/self/exe";
    static std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    vek::selfPath = self.c_str();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
